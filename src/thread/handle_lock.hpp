// SPDX-License-Identifier: Apache-2.0
// Internal: the locks that make a thread handle's reads and empties of its
// record reference safe against each other, so that joins, timed joins and
// detaches of one handle may run at the same time from several threads.
//
// A handle has no room for a lock of its own (its layout is one shared
// pointer), so a small process-wide pool serves all handles, a handle using
// the lock its address selects. A lock is held only to copy, test or take
// the reference, never while a reference is released (that may destroy a
// record) and never while any other lock is taken.
#pragma once

#include "quorl/thread/thread.hpp"

namespace quorl {
namespace detail {

// Holds the pool lock of `handle` for a scope. Not an interruption point.
class handle_lock {
 public:
  QUORL_LOCAL explicit handle_lock(const thread& handle) noexcept;
  QUORL_LOCAL ~handle_lock();
  handle_lock(const handle_lock&) = delete;
  handle_lock& operator=(const handle_lock&) = delete;

 private:
  unsigned index;
};

}  // namespace detail
}  // namespace quorl
