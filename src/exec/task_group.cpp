// SPDX-License-Identifier: Apache-2.0
// The task group's runs, its helping wait and its cancel.
#include "quorl/exec/task_group.hpp"

#include <utility>
#include <vector>

#include "detail/terminate_on_failure.hpp"
#include "quorl/interruption/interruption.hpp"
#include "quorl/sync/unique_lock.hpp"
#include "quorl/thread/detail/thread_data.hpp"

namespace quorl {
namespace detail {

group_ticket::~group_ticket() {
  if (task == nullptr) return;
  const bool never_ran = !task->claimed.exchange(true);
  task->release();
  if (never_ran) group->finish_one();  // the last touch of the group
}

void group_ticket::operator()() {
  group_task* const taken = task;
  task = nullptr;
  if (taken->claimed.exchange(true)) {
    taken->release();  // a waiter runs it, or ran it
    return;
  }
  task_group* const owner = group;
  owner->execute(taken);
  taken->release();
  owner->finish_one();
}

}  // namespace detail

task_group::~task_group() {
  detail::terminate_on_failure([this] {
    this_thread::disable_interruption masked;
    cancel();
    try {
      wait();
    } catch (...) {
      // Dropped: nobody asked for it.
    }
  });
}

void task_group::add(detail::group_task* task) {
  pending.fetch_add(1);
  detail::group_ticket ticket(this, task);
  try {
    executor.post(std::move(ticket));
  } catch (...) {
    task->release();  // the list's share; the ticket drops the rest
    throw;
  }
  try {
    lock_guard<mutex> hold(guard);
    unstarted.push_back(task);
    if (blocked_waiters != 0) done_cv.notify_all();
  } catch (...) {
    // No room in the list: the task runs from the pool only.
    task->release();
  }
}

void task_group::execute(detail::group_task* task) {
  {
    lock_guard<mutex> hold(guard);
    if (cancelled.load()) return;
    task->running.enter();
    task->next_running = running;
    running = task;
  }
  std::exception_ptr error;
  try {
    task->job.run();
  } catch (const thread_interrupted&) {
    // Ends the task like a return.
  } catch (...) {
    error = std::current_exception();
  }
  bool request_may_be_pending = false;
  {
    lock_guard<mutex> hold(guard);
    detail::group_task** link = &running;
    while (*link != task) link = &(*link)->next_running;
    *link = task->next_running;
    request_may_be_pending = task->running.leave();
    if (error && !failure) failure = error;
  }
  if (request_may_be_pending) detail::running_step::discard_pending_interruption();
  if (error) cancel();
}

void task_group::finish_one() {
  std::size_t left = pending.load();
  while (left > 1) {
    if (pending.compare_exchange_weak(left, left - 1)) return;
  }
  // The count reaches zero only under guard: a waiter that sees it zero
  // takes guard before it returns (wait()'s last step), so the group
  // outlives this unlock, the last touch of it.
  lock_guard<mutex> hold(guard);
  if (pending.fetch_sub(1) == 1) done_cv.notify_all();
}

detail::group_task* task_group::claim_unstarted() {
  lock_guard<mutex> hold(guard);
  while (!unstarted.empty()) {
    detail::group_task* const task = unstarted.back();
    unstarted.pop_back();
    if (!task->claimed.exchange(true)) return task;
    task->release();
  }
  return nullptr;
}

void task_group::cancel() {
  cancelled.store(true);
  // The runners' interruption callbacks are user code: they are called once
  // the group's guard is released.
  std::vector<shared_ptr<detail::thread_data_base>> callbacks_due;
  {
    lock_guard<mutex> hold(guard);
    for (detail::group_task* task = running; task != nullptr; task = task->next_running) {
      shared_ptr<detail::thread_data_base> due;
      task->running.interrupt(due);
      if (due) callbacks_due.push_back(std::move(due));
    }
  }
  for (const shared_ptr<detail::thread_data_base>& record : callbacks_due)
    record->call_interruption_callbacks();
}

void task_group::block_until_done() {
  unique_lock<mutex> lock(guard);
  ++blocked_waiters;
  struct uncount {
    std::size_t& waiters;
    ~uncount() { --waiters; }
  } leave{blocked_waiters};
  while (pending.load() != 0 && unstarted.empty()) done_cv.wait(lock);
}

void task_group::wait() {
  for (;;) {
    while (detail::group_task* task = claim_unstarted()) {
      execute(task);
      task->release();
      finish_one();
    }
    if (pending.load() == 0) break;
    try {
      block_until_done();
    } catch (const thread_interrupted&) {
      cancel();
      this_thread::disable_interruption masked;
      wait();
      throw;
    }
  }
  std::vector<detail::group_task*> claimed;
  std::exception_ptr error;
  {
    lock_guard<mutex> hold(guard);
    claimed.swap(unstarted);
    error = std::move(failure);
    failure = nullptr;
    cancelled.store(false);
  }
  for (detail::group_task* task : claimed) task->release();
  if (error) std::rethrow_exception(error);
}

}  // namespace quorl
