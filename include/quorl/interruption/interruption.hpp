// SPDX-License-Identifier: Apache-2.0
// Interruption on the calling thread: the explicit interruption point, the
// queries, and the scope objects that mask and unmask delivery. None of
// these creates a per-thread record; a thread without one behaves as a
// thread with interruption disabled and nothing pending.
//
// Thread-safety: every operation here concerns the calling thread only.
// Requests come from other threads through thread::interrupt().
#pragma once

#include <atomic>

#include "quorl/detail/config.hpp"
#include "quorl/interruption/detail/pending_request.hpp"
#include "quorl/system/thread_interrupted.hpp"

namespace quorl {
namespace this_thread {

/// The inline fast path lives in an inline namespace: callers write
/// this_thread::interruption_point() and get it inlined, while the library
/// also exports an out-of-line quorl::this_thread::interruption_point(), for
/// programs built when it was not inline. The inline namespace is part of the
/// inline one's name, so the two are different functions (no definition of
/// one name differs between translation units), and no translation unit sees
/// both: the exported one is defined without this header.
inline namespace inline_path {

/// Delivers a pending interruption request: throws thread_interrupted (and
/// clears the request) when one is pending and interruption is enabled.
/// Interruption point. Takes no lock. Nothing pending on a thread with a
/// record costs one thread-local load and one relaxed load, inline.
inline void interruption_point() {
  const std::atomic<bool>* const pending = detail::current_pending_flag;
  // Relaxed: a request this misses was made concurrently and is delivered
  // at the next interruption point; only this thread clears the flag.
  if (pending != nullptr && !pending->load(std::memory_order_relaxed)) return;
  detail::deliver_pending_interruption();
}

}  // namespace inline_path

/// Whether delivery is enabled for the calling thread. Takes no lock.
QUORL_API bool interruption_enabled() noexcept;

/// Whether a request is pending for the calling thread, enabled or not.
/// Does not consume it; not an interruption point. Takes no lock.
QUORL_API bool interruption_requested();

/// Masks delivery for its scope; restores what it found when it ends.
/// Created and destroyed on one thread, in nested order.
class disable_interruption {
 public:
  QUORL_API disable_interruption() noexcept;
  QUORL_API ~disable_interruption() noexcept;
  disable_interruption(const disable_interruption&) = delete;
  disable_interruption& operator=(const disable_interruption&) = delete;

  /// Whether delivery was enabled when this object was made: what its
  /// destructor restores and what a restore_interruption over it unmasks.
  bool was_enabled;  // interruption_on as the constructor found it
};

/// Inside a disable_interruption scope, unmasks delivery for its own scope if
/// that scope had found it enabled; leaves it masked when it ends.
class restore_interruption {
 public:
  /// Enables delivery for its scope if `disabler` found it enabled.
  QUORL_API explicit restore_interruption(disable_interruption& disabler) noexcept;
  QUORL_API ~restore_interruption() noexcept;
  restore_interruption(const restore_interruption&) = delete;
  restore_interruption& operator=(const restore_interruption&) = delete;
};

}  // namespace this_thread
}  // namespace quorl
