// SPDX-License-Identifier: Apache-2.0
// The hand-over of the lock-free waitables (latch, counting_semaphore,
// barrier): an object's atomic state word and its count of waiters inside,
// and a parking word chosen by the object's address from a table that is
// never freed, on which its waiters sleep.
//
// Algorithm. The state word's top bit, sleepers_bit, says that a waiter may
// be asleep. A waiter counts itself in `inside`, reads the parking word, then
// looks at the state: it finds what it waits for (and takes it, for a
// permit), or it makes sure sleepers_bit is set; then it sleeps while the
// parking word is unchanged, and looks again when woken. A releaser makes
// one read-modify-write of the state word, the store that lets waiters
// leave; when the value it replaced had sleepers_bit, it then moves the
// parking word and wakes the object's sleepers on it. It touches nothing of
// the object after that store: the parking word outlives every object.
// Every step is sequentially consistent, so either the releaser sees the
// bit, and its move follows the waiter's read of the parking word (which
// then does not sleep, or is woken), or the waiter sees the release.
//
// A waiting call counts itself in `inside` as its first touch of the object
// and out as its last, and a destructor waits until `inside` is zero: the
// released waiters on their way out (also those still polling, or the
// arrival of an arrive_and_wait that released the others) never touch freed
// memory. An interrupter of a registered waiter moves and wakes the parking
// word only, never the object.
#pragma once

#include <cerrno>
#include <climits>
#include <cstdint>

#include "quorl/detail/config.hpp"
#include "quorl/platform/detail/deadline.hpp"
#include "quorl/platform/detail/wait_word.hpp"
#include "quorl/system/detail/throw_errors.hpp"

namespace quorl {
namespace detail {

using state_word = std::atomic<std::uint64_t>;

// Set in a state word while a waiter may sleep; the other 63 bits hold the
// object's count (so every count up to PTRDIFF_MAX fits).
constexpr std::uint64_t sleepers_bit = std::uint64_t{1} << 63;
// The count a state word holds.
constexpr std::uint64_t count_of(std::uint64_t state) noexcept { return state & ~sleepers_bit; }
// The top bit of `inside`: a destructor waits for the count to drain.
constexpr std::uint32_t inside_draining = 0x80000000u;

// The parking word of `object`: shared with the objects whose addresses
// fall on the same slot, so its value means nothing but "moved".
QUORL_API wait_word& parking_word(const void* object) noexcept;
// Moves the parking word of `object` and wakes every sleeper of `object` on
// it (and perhaps a few of other objects of its slot). By address only:
// harmless when the object is gone.
QUORL_API void wake_parked(const void* object) noexcept;
// Sleeps while the parking word of `object` holds `seen`, or until
// `deadline`: 0 when woken, moved or cut short by a signal, ETIMEDOUT, or
// the platform's error. With `interruptible` and interruption enabled on a
// thread of the library, the sleep is registered: a pending request is
// taken before it (throws thread_interrupted, nothing slept), and one
// arriving during it wakes it and is taken after it (throws). A
// cancellation point.
QUORL_API int sleep_parked(const void* object, std::uint32_t seen, const deadline& until, bool interruptible);
// Sets inside_draining and returns once `inside` counts no waiter.
QUORL_API void drain_parked(wait_word& inside) noexcept;

// Counts a waiting call in `inside` for its scope: made before its first
// look at the object, and leaving is its last touch of it (which wakes a
// draining destructor when it was the last).
class counted_inside {
 public:
  explicit counted_inside(wait_word& word) noexcept : inside(word) { word.fetch_add(1); }
  counted_inside(const counted_inside&) = delete;
  counted_inside& operator=(const counted_inside&) = delete;
  ~counted_inside() {
    wait_word* const word = &inside;
    if (word->fetch_sub(1) == (inside_draining | 1)) wake_word(word, 1);
  }

 private:
  wait_word& inside;
};

// A waiter's look at `word`: when `ready(s)` holds for the value `s` it
// read, it stores `taken(s)` (nothing when that is `s`) and returns true;
// otherwise it makes sure sleepers_bit is set and returns false.
template <class Ready, class Take>
bool take_or_announce(state_word& word, Ready ready, Take taken) noexcept {
  std::uint64_t s = word.load();
  for (;;) {
    if (ready(s)) {
      const std::uint64_t next = taken(s);
      if (next == s || word.compare_exchange_weak(s, next)) return true;
    } else if ((s & sleepers_bit) != 0 || word.compare_exchange_weak(s, s | sleepers_bit)) {
      return false;
    }
  }
}

// The blocking loop of every waitable, for a caller counted inside: repeats
// `attempt()` (a take_or_announce) and sleeps until it returns true (true)
// or `d` passes (the last attempt's result). Throws thread_interrupted as
// sleep_parked, and condition_error with `what` if the platform wait fails;
// an attempt that returned false took nothing.
template <class Attempt>
bool wait_parked(const void* object, const deadline& d, bool interruptible, const char* what,
                 Attempt attempt) {
  wait_word& parking = parking_word(object);
  for (;;) {
    const std::uint32_t seen = parking.load();
    if (attempt()) return true;
    const int r = sleep_parked(object, seen, d, interruptible);
    if (r == ETIMEDOUT) return attempt();
    if (r != 0) throw_condition_error(r, what);
  }
}

}  // namespace detail
}  // namespace quorl
