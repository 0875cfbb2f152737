// SPDX-License-Identifier: Apache-2.0
// How a thread pool's idle workers sleep and how queued work wakes them
// (checked in models/pool_sleep.pml), built on the wait word.
//
// Algorithm: `sleepers` counts the workers between announce() and the end of
// their sleep; `epoch` is the word they sleep on, moved by every wake.
//   worker:  t = announce()             (++sleepers, then read epoch)
//            look at every queue again  (and the pool's closed flag)
//            found something: cancel()  (--sleepers) and take it
//            else: sleep(t)             (sleeps while epoch == t, --sleepers)
//   pusher:  publish the job            (the queue's length, seq_cst)
//            wake_one()                 (reads sleepers; if any: ++epoch, wake one)
// The count and the lengths are sequentially consistent, so of a worker's
// `++sleepers; read lengths` and a pusher's `store length; read sleepers`
// at least one sees the other: either the worker finds the job in its second
// look, or the pusher sees it counted and moves the epoch after the worker's
// count, so that the worker's sleep(t) returns at once (it read the old
// epoch) or is woken (it was asleep). A wake that finds the woken worker's
// job taken already costs that worker one more look.
#pragma once

#include <atomic>
#include <cstdint>

#include "quorl/platform/detail/deadline.hpp"
#include "quorl/platform/detail/wait_word.hpp"

namespace quorl {
namespace detail {

class pool_sleepers {
 public:
  // Counts the caller as a sleeper; returns the ticket to sleep on.
  std::uint32_t announce() noexcept {
    sleepers.fetch_add(1);
    return epoch.load();
  }
  // The caller found work after announce(): it is no sleeper any more.
  void cancel() noexcept { sleepers.fetch_sub(1); }
  // Sleeps until a wake after announce() (at once if one came already);
  // may also return early. Ends the caller's count either way.
  void sleep(std::uint32_t ticket) noexcept {
    wait_on_word(epoch, ticket, deadline::none(), false);
    sleepers.fetch_sub(1);
  }
  // After a job was published: wakes one sleeper, if any is counted.
  void wake_one() noexcept {
    if (sleepers.load() == 0) return;
    epoch.fetch_add(1);
    wake_word(&epoch, 1);
  }
  // After the pool closed: wakes every sleeper.
  void wake_all() noexcept {
    epoch.fetch_add(1);
    wake_word(&epoch, INT32_MAX);
  }

 private:
  std::atomic<std::uint32_t> sleepers{0};
  wait_word epoch{0};
};

}  // namespace detail
}  // namespace quorl
