// SPDX-License-Identifier: Apache-2.0
// The slots of bounded_queue: a fixed-capacity ring in one allocation made
// at construction, where each position's item is written and read outside
// any lock, by the one pusher and the one popper that claimed the position.
//
// The queue hands out positions 0, 1, 2, ... to pushers and to poppers (in
// order, under its mutex); position p lives in slot p % capacity, on lap
// p / capacity. A slot's `turn` word says whose turn it is:
//   (lap << 2)       free for the push of that lap
//   (lap << 2) | 2   holding that lap's item, for its pop
// and bit 0 says that the claimant waiting for its turn may be asleep on
// the word. A push waits for its free turn (the pop of the previous lap may
// still be moving its item out), builds the item, and passes the turn on by
// one exchange; a pop waits for the item, moves it out, destroys it and
// passes the turn on the same way. The exchange is the hand-over's last
// touch of the ring but a wake by address, so the thread it lets go may
// destroy the queue at once.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "quorl/platform/detail/deadline.hpp"
#include "quorl/platform/detail/wait_word.hpp"
#include "quorl/sync/detail/brief_spin.hpp"

namespace quorl {
namespace detail {

template <class T>
class ring_buffer {
 public:
  // Room for `capacity` items (at least 1). Throws std::bad_alloc (or
  // std::bad_array_new_length for a capacity no allocation can hold).
  explicit ring_buffer(std::size_t capacity)
      : slots(std::allocator<slot>().allocate(capacity)), room(capacity) {
    for (std::size_t i = 0; i < room; ++i) ::new (static_cast<void*>(slots + i)) slot();
  }
  ring_buffer(const ring_buffer&) = delete;
  ring_buffer& operator=(const ring_buffer&) = delete;
  // REQUIRES: no claimant is inside. Destroys the items left.
  ~ring_buffer() {
    for (std::size_t i = 0; i < room; ++i) {
      slot& s = slots[i];
      if ((s.turn.load(std::memory_order_relaxed) & holding) != 0 && !s.hole) s.item()->~T();
      s.~slot();
    }
    std::allocator<slot>().deallocate(slots, room);
  }

  std::size_t capacity() const noexcept { return room; }

  // Builds position `p`'s item from `args`, once its slot is free, and hands
  // it to the position's pop. If building throws, the exception propagates
  // and the slot stays free: the caller gives the position back, or hands
  // it on as a hole with write_hole. REQUIRES: `p` claimed by the caller for
  // a push.
  template <class... Args>
  void write(std::size_t p, Args&&... args) {
    const place at = locate(p);
    await(at.s, at.lap);
    ::new (static_cast<void*>(at.s.bytes)) T(std::forward<Args>(args)...);
    at.s.hole = false;
    pass(at.s, at.lap | holding);
  }
  // Hands position `p` to its pop as a hole, which the pop skips.
  // REQUIRES: a write of `p` threw.
  void write_hole(std::size_t p) noexcept {
    const place at = locate(p);
    at.s.hole = true;
    pass(at.s, at.lap | holding);
  }

  // Waits for position `p`'s item: true when there is one (take it with
  // take or take_into), false for a hole, which is handed on at once.
  // REQUIRES: `p` claimed by the caller for a pop.
  bool await_item(std::size_t p) noexcept {
    const place at = locate(p);
    await(at.s, at.lap | holding);
    if (!at.s.hole) return true;
    pass(at.s, at.lap + lap_unit);
    return false;
  }
  // Moves position `p`'s item out, destroys it and frees the slot, also when
  // the move throws (then the item is lost). REQUIRES: await_item(p) true.
  T take(std::size_t p) {
    freeing done{locate(p)};
    return T(std::move(*done.at.s.item()));
  }
  void take_into(std::size_t p, T& out) {
    freeing done{locate(p)};
    out = std::move(*done.at.s.item());
  }

 private:
  static constexpr std::uint32_t sleeping = 1;
  static constexpr std::uint32_t holding = 2;
  static constexpr std::uint32_t lap_unit = 4;

  struct slot {
    wait_word turn{0};
    bool hole = false;  // written by the push before its hand-over, read by the pop after it
    alignas(T) unsigned char bytes[sizeof(T)];
    T* item() noexcept { return std::launder(reinterpret_cast<T*>(bytes)); }
  };
  struct place {
    slot& s;
    std::uint32_t lap;  // the turn of the position's push: its lap << 2
  };
  // Destroys a taken item and frees its slot on every way out.
  struct freeing {
    ~freeing() {
      at.s.item()->~T();
      pass(at.s, at.lap + lap_unit);
    }
    place at;
  };

  place locate(std::size_t p) noexcept {
    const std::size_t lap = p / room;
    // The lap wraps in the word; turns are only compared for equality, and
    // no slot runs a lap ahead of a claimant waiting for it.
    return {slots[p - lap * room], static_cast<std::uint32_t>(lap) * lap_unit};
  }

  // Waits until `s` has turn `want`: a brief poll, then asleep on the word
  // with `sleeping` set. Not an interruption point: the turn comes once the
  // other claimant of the slot, already inside its call, has moved its item.
  static void await(slot& s, std::uint32_t want) noexcept {
    // acquire: the item built, or the slot emptied, by the previous turn.
    auto arrived = [&] { return (s.turn.load(std::memory_order_acquire) & ~sleeping) == want; };
    if (arrived() || poll_briefly(arrived)) return;
    std::uint32_t t = s.turn.load(std::memory_order_acquire);
    while ((t & ~sleeping) != want) {
      if ((t & sleeping) == 0 && !s.turn.compare_exchange_weak(t, t | sleeping, std::memory_order_acquire))
        continue;
      (void)wait_on_word(s.turn, t | sleeping, deadline::none(), false);
      t = s.turn.load(std::memory_order_acquire);
    }
  }
  // Passes `s` on to turn `next`: the release of the item or of the room,
  // and the hand-over's last touch but a wake by address.
  static void pass(slot& s, std::uint32_t next) noexcept {
    if ((s.turn.exchange(next, std::memory_order_acq_rel) & sleeping) != 0) wake_word(&s.turn, INT_MAX);
  }

  slot* const slots;  // owned; a plain pointer keeps the queue standard-layout
  const std::size_t room;
};

}  // namespace detail
}  // namespace quorl
