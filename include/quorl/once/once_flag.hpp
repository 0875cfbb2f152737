// SPDX-License-Identifier: Apache-2.0
// once_flag and the enter/commit/rollback protocol behind call_once.
#pragma once

#include <atomic>
#include <cstdint>

#include "quorl/detail/config.hpp"

namespace quorl {

/// The flag of call_once: one initialisation runs to completion per flag.
/// Neither copyable nor movable.
///
/// Its `state`:
/// 0 not started (or the last run failed), 1 in progress, 2 done. A zero
/// word needs no constructor, so a static flag is ready before any code runs.
struct once_flag {
  constexpr once_flag() noexcept : state(0) {}
  once_flag(const once_flag&) = delete;
  once_flag& operator=(const once_flag&) = delete;

  /// The state described above; public for call_once's inline path.
  std::atomic<std::uint32_t> state;
};

namespace thread_detail {

// True: the caller owns the region, must run the initialisation and then
// call exactly one of commit/rollback. False: the initialisation is done.
// Blocks while another thread holds the region; that wait is a platform
// cancellation point, and a cancelled waiter unwinds out of it with the
// region's internal mutex released. A done flag costs one acquire load.
// REQUIRES: not called from inside the same flag's region.
QUORL_API bool enter_once_region(once_flag& flag);
// Marks the region done and wakes every waiter.
QUORL_API void commit_once_region(once_flag& flag) noexcept;
// Gives the region back after a failed run and wakes every waiter.
QUORL_API void rollback_once_region(once_flag& flag) noexcept;

// True when a region on `flag` has been committed: the first test of
// enter_once_region, for callers that make it inline and skip the call on
// the common path. Acquire: pairs with the release store of the commit, so a
// caller that sees "done" sees everything the initialisation wrote.
inline bool once_region_done(const once_flag& flag) noexcept {
  return flag.state.load(std::memory_order_acquire) == 2;
}

}  // namespace thread_detail
}  // namespace quorl
