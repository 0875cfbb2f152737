// SPDX-License-Identifier: Apache-2.0
// The lock-free part of bounded_queue: a fixed-capacity ring of slots in one
// allocation made at construction, the counters of the positions claimed by
// pushes (`tail`) and by pops (`head`), and the closed flag.
//
// Algorithm (a ring of per-slot sequence numbers). Positions 0, 1, 2, ...
// go to pushes and to pops in order; position p lives in slot p % capacity.
// A slot's word holds a sequence number, shifted left by one, and in bit 0
// `sleeping`, which says that a caller may sleep on the slot's parking word
// (quorl/sync/detail/parked_wait.hpp). The slot of position p holds
//   2p                  while it is free for the push of p,
//   2p + 1              while it holds p's item, for the pop of p,
//   2(p + capacity)     once that pop has emptied it, for the next lap
// (doubled, so that a ring of one tells "holding p's item" from "free for
// p + 1").
// A push claims p by one compare-and-swap of `tail` from p to p + 1, and
// only when p's slot is free, so a claimed push never waits: it builds the
// item and publishes it by one exchange of the slot's word. A pop claims p
// the same way on `head` when p's item is there, moves it out, destroys it
// and frees the slot by one exchange. A caller that finds its slot not ready
// (the ring full, or empty) claims nothing; a blocking one sets `sleeping`
// in that slot, looks once more at the counters, and sleeps on the slot's
// parking word. The exchange that publishes or frees a slot is the
// hand-over's last touch of the queue; when it replaced `sleeping` it wakes
// the slot's sleepers by address, which is harmless on freed memory.
//
// close() sets `closed_bit` in `tail`, so no push claims after it, and wakes
// every slot's sleepers. Every read-modify-write of a slot word or a counter
// is sequentially consistent, so a sleeper that set `sleeping` and then read
// the counters unchanged is seen by the exchange, the give-back or the close
// that follows.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "quorl/detail/raw_array.hpp"
#include "quorl/sync/detail/parked_wait.hpp"

namespace quorl {
namespace detail {

template <class T>
class ring_buffer {
  struct slot;

 public:
  // What one attempt to claim a position found. For `blocked`, `at` is the
  // slot whose move would let the caller on and `seen` the words it read.
  enum class outcome { claimed, blocked, closed };
  struct claim {
    outcome result;
    std::size_t pos;  // the position claimed, or the one waited for
    slot* at;
    std::uint64_t word_seen;
    std::size_t head_seen;  // no_head for a push
    std::size_t tail_seen;
  };

  // Room for `capacity` items (at least 1). Throws std::bad_alloc (or
  // std::bad_array_new_length for a capacity no allocation can hold).
  explicit ring_buffer(std::size_t capacity) : slots(allocate_raw_array<slot>(capacity)), room(capacity) {
    for (std::size_t i = 0; i < room; ++i) ::new (static_cast<void*>(slots + i)) slot(std::uint64_t{i} << 2);
  }
  ring_buffer(const ring_buffer&) = delete;
  ring_buffer& operator=(const ring_buffer&) = delete;
  // REQUIRES: no claimant is inside. Destroys the items left.
  ~ring_buffer() {
    const std::size_t end = tail.load(std::memory_order_relaxed) & ~closed_bit;
    for (std::size_t p = head.load(std::memory_order_relaxed); p != end; ++p) {
      slot& s = slot_of(p);
      if (!s.hole) s.item()->~T();
    }
    for (std::size_t i = 0; i < room; ++i) slots[i].~slot();
    deallocate_raw_array(slots);
  }

  std::size_t capacity() const noexcept { return room; }
  bool is_closed() const noexcept { return (tail.load() & closed_bit) != 0; }
  // Positions claimed by pushes and not yet by pops, at most the capacity.
  std::size_t size() const noexcept {
    const std::size_t h = head.load();  // first: tail never falls behind it
    const std::size_t t = tail.load() & ~closed_bit;
    return t - h < room ? t - h : room;
  }

  // Claims the next position for a push when its slot is free: claimed,
  // blocked (the ring is full) or closed.
  claim claim_push() noexcept {
    std::size_t t = tail.load();
    for (;;) {
      if ((t & closed_bit) != 0) return {outcome::closed, 0, nullptr, 0, no_head, t};
      slot& s = slot_of(t);
      const std::uint64_t w = s.word.load(std::memory_order_acquire);  // the slot emptied by its pop
      const std::int64_t lag = distance(w, 2 * t);
      if (lag == 0) {
        if (tail.compare_exchange_weak(t, t + 1)) return {outcome::claimed, t, &s, w, no_head, t};
      } else if (lag < 0) {
        return {outcome::blocked, t, &s, w, no_head, t};
      } else {
        t = tail.load();
      }
    }
  }
  // Claims the oldest position for a pop when its item is there: claimed,
  // blocked (the ring is empty, or its oldest item still being built) or
  // closed (closed and drained).
  claim claim_pop() noexcept {
    std::size_t h = head.load();
    for (;;) {
      slot& s = slot_of(h);
      const std::uint64_t w = s.word.load(std::memory_order_acquire);  // the item built by its push
      const std::int64_t lag = distance(w, 2 * h + 1);
      if (lag == 0) {
        if (head.compare_exchange_weak(h, h + 1)) return {outcome::claimed, h, &s, w, h, 0};
      } else if (lag < 0) {
        const std::size_t t = tail.load();
        const outcome o = t == (h | closed_bit) ? outcome::closed : outcome::blocked;
        return {o, h, &s, w, h, t};
      } else {
        h = head.load();
      }
    }
  }

  // Whether anything a blocked claim saw has moved since: its slot, and
  // for a push `tail`, for a pop `head` and the closed flag.
  bool moved(const claim& c) const noexcept {
    if ((c.at->word.load() & ~sleeping) != (c.word_seen & ~sleeping)) return true;
    const std::size_t t = tail.load();
    if (c.head_seen == no_head) return t != c.tail_seen;
    return head.load() != c.head_seen || ((t ^ c.tail_seen) & closed_bit) != 0;
  }
  // Before a blocked claimant sleeps on the parking word of `c.at` (read
  // before this): sets `sleeping` in the slot, then looks again; true when
  // nothing moved, so that whatever moves next wakes the sleeper.
  bool announce(const claim& c) noexcept {
    std::uint64_t w = c.word_seen;
    if ((w & sleeping) == 0 && !c.at->word.compare_exchange_strong(w, w | sleeping)) return false;
    return !moved(c);
  }

  // Builds claimed push position `c.pos`'s item from `args` and hands it to
  // its pop. If building throws, the exception propagates and nothing is
  // published: the caller then calls give_back. REQUIRES: `c` claimed by the
  // caller for a push.
  template <class... Args>
  void write(const claim& c, Args&&... args) {
    ::new (static_cast<void*>(c.at->bytes)) T(std::forward<Args>(args)...);
    c.at->hole = false;
    pass(*c.at, 2 * c.pos + 1);
  }
  // After building claimed position `c.pos` threw: takes it back when no
  // later push claimed one (and wakes the pushers that found the ring full
  // at the next position), else publishes it as a hole, which its pop
  // skips. Either may let a blocked push go: the caller is counted for a
  // destructor to wait for.
  void give_back(const claim& c) noexcept {
    std::size_t t = tail.load();
    while ((t & ~closed_bit) == c.pos + 1) {
      if (tail.compare_exchange_weak(t, t - 1)) {
        slot& next = slot_of(c.pos + 1);
        if ((next.word.load() & sleeping) != 0) wake_parked(&next);
        return;
      }
    }
    c.at->hole = true;
    pass(*c.at, 2 * c.pos + 1);
  }

  // Whether claimed pop position `c.pos` holds an item; a hole is freed at
  // once and false returned. REQUIRES: `c` claimed by the caller for a pop.
  bool is_item(const claim& c) noexcept {
    if (!c.at->hole) return true;
    pass(*c.at, 2 * (c.pos + room));
    return false;
  }
  // Moves claimed pop position `c.pos`'s item out, destroys it and frees the
  // slot, also when the move throws (then the item is lost). REQUIRES:
  // is_item(c).
  T take(const claim& c) {
    freeing done{c.at, 2 * (c.pos + room)};
    return T(std::move(*c.at->item()));
  }
  void take_into(const claim& c, T& out) {
    freeing done{c.at, 2 * (c.pos + room)};
    out = std::move(*c.at->item());
  }

  // Sets the closed flag and wakes every slot's sleepers: the flag lets
  // them go, so the caller is counted for a destructor to wait for.
  void close() noexcept {
    tail.fetch_or(closed_bit);
    for (std::size_t i = 0; i < room; ++i) {
      if ((slots[i].word.load() & sleeping) != 0) wake_parked(slots + i);
    }
  }

 private:
  static constexpr std::uint64_t sleeping = 1;
  // In `tail`: closed. Positions stay below 2^61, far beyond any run.
  static constexpr std::size_t closed_bit = std::size_t{1} << 63;
  static constexpr std::size_t no_head = ~std::size_t{0};

  // On a cache line of its own: neighbouring positions change hands at once.
  struct alignas(64) slot {
    explicit slot(std::uint64_t first) noexcept : word(first) {}
    std::atomic<std::uint64_t> word;  // sequence << 1 | sleeping
    bool hole = false;                // written by the push before its publish, read by the pop after it
    alignas(T) unsigned char bytes[sizeof(T)];
    T* item() noexcept { return std::launder(reinterpret_cast<T*>(bytes)); }
  };
  // Destroys a taken item and frees its slot on every way out.
  struct freeing {
    ~freeing() {
      at->item()->~T();
      pass(*at, next);
    }
    slot* at;
    std::size_t next;
  };

  slot& slot_of(std::size_t p) const noexcept { return slots[p % room]; }
  // How far the slot's sequence in `w` is past `want` (negative: behind).
  static std::int64_t distance(std::uint64_t w, std::size_t want) noexcept {
    return static_cast<std::int64_t>((w >> 1) - want);
  }

  // Passes `s` on to sequence `next`: the release of the item or of the
  // room, and the hand-over's last touch but a wake by address.
  static void pass(slot& s, std::size_t next) noexcept {
    if ((s.word.exchange(std::uint64_t{next} << 1) & sleeping) != 0) wake_parked(&s);
  }

  slot* const slots;  // owned; a plain pointer keeps the queue standard-layout
  const std::size_t room;
  // Each on its own cache line: pushes and pops do not share one.
  alignas(64) std::atomic<std::size_t> tail{0};  // positions claimed by pushes, and closed_bit
  alignas(64) std::atomic<std::size_t> head{0};  // positions claimed by pops
};

}  // namespace detail
}  // namespace quorl
