// SPDX-License-Identifier: Apache-2.0
/// \class quorl::task_group
/// task_group: tasks run on a thread_pool and waited for together, with no
/// future per task. wait() runs the group's tasks not yet started on the
/// waiting thread (the newest first) before it blocks, so a task may run a
/// group of its own and wait for it on any number of workers. The first
/// exception other than thread_interrupted cancels the group and is rethrown
/// by wait(), as scope() does for threads.
///
/// A task of the group runs once: a worker that takes its queued job or a
/// waiter that takes it from the group's list, whichever is first. A cancel
/// (cancel(), a failure, an interrupted wait) keeps the tasks not yet started
/// from running and interrupts the threads running the others, each only
/// while it runs that task.
///
/// Thread-safety: run, cancel and wait may be called from any thread at
/// once, also from the group's own tasks (run and cancel; a task waiting for
/// its own group would wait for itself). Lock order: `guard`, then a running
/// thread's state_mutex (interrupt). No lock is held while a task runs.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <type_traits>
#include <utility>
#include <vector>

#include "quorl/detail/config.hpp"
#include "quorl/detail/invoke.hpp"
#include "quorl/exec/detail/pool_job.hpp"
#include "quorl/exec/thread_pool.hpp"
#include "quorl/future/detail/continuation.hpp"
#include "quorl/sync/condition_variable.hpp"
#include "quorl/sync/mutex.hpp"
#include "quorl/sync/thread_annotations.hpp"

namespace quorl {

class task_group;

namespace detail {

// One task of a group: its callable (in a pool_job's storage) and whether
// a runner claimed it. Shared by the queued job and the group's list of
// tasks not yet started; the last of the two frees it.
struct group_task {
  explicit group_task(pool_job&& j) noexcept : job(std::move(j)) {}
  pool_job job;
  std::atomic<bool> claimed{false};
  std::atomic<int> owners{2};
  running_step running;                // guarded by the group's guard
  group_task* next_running = nullptr;  // guarded by the group's guard
  void release() noexcept {
    if (owners.fetch_sub(1) == 1) delete this;
  }
};

// A group task's callable; what it throws is the group's business.
template <class F>
struct group_call {
  F function;
  void run() { detail::invoke(std::move(function)); }
};

// The queued job of a group task.
class group_ticket {
 public:
  group_ticket(task_group* g, group_task* t) noexcept : group(g), task(t) {}
  group_ticket(group_ticket&& other) noexcept : group(other.group), task(other.task) { other.task = nullptr; }
  group_ticket& operator=(group_ticket&&) = delete;
  // Dropped unrun: the task will never run.
  QUORL_API ~group_ticket();
  QUORL_API void operator()();

 private:
  task_group* group;
  group_task* task;
};

}  // namespace detail

class task_group {
 public:
  /// A group whose tasks run on `pool`, which must outlive it.
  explicit task_group(thread_pool& pool) noexcept : executor(pool) {}
  task_group(const task_group&) = delete;
  task_group& operator=(const task_group&) = delete;
  /// Cancels what is still queued or running and waits for it, with the
  /// destroying thread's interruption masked; an exception is dropped.
  QUORL_API ~task_group();

  /// Queues `f()` (decay-copied) as a task of the group. Throws pool_closed
  /// when the pool is shut down, std::bad_alloc and what copying `f` throws;
  /// nothing is queued then. After a cancel the task is queued but does not
  /// run. Not an interruption point.
  template <class F>
  void run(F&& f) {
    detail::pool_job job(std::in_place_type<detail::group_call<std::decay_t<F>>>, std::forward<F>(f));
    add(new detail::group_task(std::move(job)));
  }

  /// Runs the group's tasks not yet started on the calling thread, then
  /// blocks until every task has ended; rethrows the first exception other
  /// than thread_interrupted that left a task (and clears it: the group may
  /// be reused). Interruption point while it blocks: an interrupted wait
  /// cancels the group, waits for its running tasks with interruption
  /// masked and throws thread_interrupted. REQUIRES: not called from a task
  /// of this group.
  QUORL_API void wait();

  /// Tasks not yet started will not run; the threads running tasks of the
  /// group are interrupted. Until the next wait() returns, tasks run into the
  /// group do not run either. Not an interruption point.
  QUORL_API void cancel();

  /// Whether the group was cancelled and not yet waited for.
  bool is_canceling() const noexcept { return cancelled.load(); }

 private:
  friend class detail::group_ticket;

  QUORL_API void add(detail::group_task* task);
  QUORL_API void execute(detail::group_task* task);
  QUORL_API void finish_one();
  QUORL_API detail::group_task* claim_unstarted();
  QUORL_API void block_until_done();

  thread_pool& executor;
  std::atomic<std::size_t> pending{0};  // tasks queued or running
  std::atomic<bool> cancelled{false};
  mutex guard;
  condition_variable done_cv;                                          // pending reached 0
  std::vector<detail::group_task*> unstarted QUORL_GUARDED_BY(guard);  // may hold claimed ones
  detail::group_task* running QUORL_GUARDED_BY(guard) = nullptr;       // linked by next_running
  std::exception_ptr failure QUORL_GUARDED_BY(guard);
  std::size_t blocked_waiters QUORL_GUARDED_BY(guard) = 0;  // woken by add() too
};

}  // namespace quorl
