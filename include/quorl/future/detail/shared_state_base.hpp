// SPDX-License-Identifier: Apache-2.0
// The asynchronous result state: the part of it that a thread's exit work
// marks finished (make_ready_at_thread_exit).
#pragma once

#include <atomic>
#include <list>

#include "quorl/sync/condition_variable.hpp"
#include "quorl/sync/mutex.hpp"
#include "quorl/sync/thread_annotations.hpp"
#include "quorl/sync/unique_lock.hpp"

namespace quorl {
namespace detail {

class shared_state_base {
 public:
  shared_state_base() = default;
  shared_state_base(const shared_state_base&) = delete;
  shared_state_base& operator=(const shared_state_base&) = delete;
  virtual ~shared_state_base() = default;

  // Marks the state finished: sets `completed`, notifies completion_cv and
  // then each linked waiter (a notification takes no lock), and last calls
  // after_finished. REQUIRES: `lock` holds guard_mutex.
  void mark_finished_internal(unique_lock<mutex>& lock) QUORL_REQUIRES(guard_mutex) {
    completed = true;
    completion_cv.notify_all();
    for (condition_variable* waiter : linked_waiters) waiter->notify_all();
    after_finished(lock);
  }

  // Written only under guard_mutex. Atomic so that a poll of the state (a
  // future's wait whose deadline has passed) can read it without the lock.
  std::atomic<bool> completed{false};
  mutex guard_mutex;
  condition_variable completion_cv;
  std::list<condition_variable*> linked_waiters QUORL_GUARDED_BY(guard_mutex);

 protected:
  // What the concrete state does once finished; may release `lock`.
  virtual void after_finished(unique_lock<mutex>& lock) { (void)lock; }
};

}  // namespace detail
}  // namespace quorl
