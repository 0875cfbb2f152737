// SPDX-License-Identifier: Apache-2.0
/// \file
/// Deadlocks found while they happen: the wait-for graph of the running
/// threads (thread -> what it waits on -> who holds that) and its cycles.
///
/// The edges the graph knows: a join to the joined thread; a mutex, timed
/// or recursive mutex or shared mutex (exclusive) to its holder; a future to
/// the thread running its task; a pool's or scope's wait to the group's
/// threads. What it cannot see: shared holders of a shared mutex, the
/// notifier a condition wait, latch, barrier, semaphore or queue waits for,
/// and threads without a record. Only current cycles are reported: a cycle
/// is confirmed by a second snapshot in which every one of its threads is
/// still in the same wait, so lock-order history never counts.
#pragma once

#include <chrono>
#include <iosfwd>
#include <utility>
#include <vector>

#include "quorl/debug/threads.hpp"
#include "quorl/detail/config.hpp"
#include "quorl/smart_ptr/shared_ptr.hpp"

namespace quorl {
namespace debug {

/// One cycle: each thread waits on what the next one holds, the last on
/// what the first holds.
struct deadlock {
  std::vector<thread_info> threads;  ///< the threads of the cycle, in its order
};

/// The cycles that exist now, each once. Throws std::bad_alloc. Not an
/// interruption point.
QUORL_API std::vector<deadlock> find_deadlocks();
/// Prints the cycle: one line per thread and what it waits on.
QUORL_API std::ostream& operator<<(std::ostream& out, const deadlock& cycle);

/// Looks for deadlocks every `period` on a helper thread and calls
/// `callback` once for each cycle it has not reported before (a cycle is the
/// same while its threads stay in the same waits). The callback runs on the
/// helper thread and must not throw. The destructor interrupts the helper
/// and waits for it (also for a callback that runs). Throws
/// thread_resource_error when the helper cannot be started.
class deadlock_watchdog {
 public:
  /// `callback` is called as callback(const deadlock&); it is moved to the
  /// helper thread.
  template <class Rep, class Period, class Callback>
  deadlock_watchdog(const std::chrono::duration<Rep, Period>& period, Callback callback)
      : deadlock_watchdog(std::chrono::duration_cast<std::chrono::nanoseconds>(period),
                          shared_ptr<reporter>(new reporter_for<Callback>(std::move(callback)))) {}
  deadlock_watchdog(const deadlock_watchdog&) = delete;
  deadlock_watchdog& operator=(const deadlock_watchdog&) = delete;
  /// Interrupts the helper and waits for it. Not an interruption point.
  QUORL_API ~deadlock_watchdog();

 private:
  struct reporter {
    virtual ~reporter() = default;
    virtual void report(const deadlock& cycle) = 0;
  };
  template <class Callback>
  struct reporter_for final : reporter {
    explicit reporter_for(Callback c) : callback(std::move(c)) {}
    void report(const deadlock& cycle) override { callback(cycle); }
    Callback callback;
  };

  QUORL_API deadlock_watchdog(std::chrono::nanoseconds period, shared_ptr<reporter> callback);

  // The helper thread, defined in src/ so that this header needs no
  // thread.hpp; held alone by the watchdog.
  struct helper_thread;
  shared_ptr<helper_thread> helper;
};

}  // namespace debug
}  // namespace quorl
