// SPDX-License-Identifier: Apache-2.0
// A short poll before a caller blocks, for the hand-overs of the semaphore,
// the latch, the barrier and the bounded queue: a permit, an opening, an
// item or room that comes within a few microseconds then costs neither a
// sleep nor a wake-up.
#pragma once

#include "quorl/detail/config.hpp"
#include "quorl/platform/yield.hpp"

namespace quorl {
namespace detail {

// Busy polls, well under the cost of a sleep and a wake-up (measured by the
// semaphore ping-pong benchmark: more busy polls cost a single processor
// more than they save two).
constexpr int brief_spin_polls = 16;
// Then polls between yields, which let a peer on the same processor run.
constexpr int brief_spin_yields = 32;

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// The processors the process may run on, read once. When the threads that
// meet at an object outnumber them, a busy poll only keeps the thread it
// waits for off a processor: such a caller polls between yields alone.
QUORL_API unsigned spinning_processors() noexcept;

// Polls `ready()` (which must not throw) between yields, a bounded number
// of times; true as soon as it returns true. Not an interruption point.
template <class Ready>
bool poll_yielding(Ready ready) noexcept {
  for (int i = 0; i < brief_spin_yields; ++i) {
    this_thread::yield();
    if (ready()) return true;
  }
  return false;
}

// Busy polls `ready()`, then as poll_yielding.
template <class Ready>
bool poll_briefly(Ready ready) noexcept {
  for (int i = 0; i < brief_spin_polls; ++i) {
    if (ready()) return true;
    cpu_relax();
  }
  return poll_yielding(ready);
}

}  // namespace detail
}  // namespace quorl
