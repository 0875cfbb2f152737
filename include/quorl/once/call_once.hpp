// SPDX-License-Identifier: Apache-2.0
// call_once: runs a callable once per flag, however many threads arrive.
#pragma once

#include <utility>

#include "quorl/detail/invoke.hpp"
#include "quorl/once/once_flag.hpp"

namespace quorl {

/// Runs f(args...) if no call on `flag` has completed yet; other callers
/// block until it has. If f throws, the flag is given back (a waiting or
/// later caller runs its own callable) and the exception propagates.
/// Thread-safe: any number of threads may call it on one flag; everything f
/// wrote is visible to every caller that returns. Not an interruption point
/// (waiting callers cannot be interrupted). f must not call_once on the same
/// flag.
template <class F, class... Args>
void call_once(once_flag& flag, F&& f, Args&&... args) {
  if (thread_detail::once_region_done(flag) || !thread_detail::enter_once_region(flag)) return;
  try {
    detail::invoke(std::forward<F>(f), std::forward<Args>(args)...);
  } catch (...) {
    thread_detail::rollback_once_region(flag);
    throw;
  }
  thread_detail::commit_once_region(flag);
}

}  // namespace quorl
