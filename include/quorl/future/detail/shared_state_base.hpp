// SPDX-License-Identifier: Apache-2.0
// The asynchronous result state: the part of it that a thread's exit work
// marks finished (make_ready_at_thread_exit).
#pragma once

#include <atomic>
#include <cstddef>

#include "quorl/sync/condition_variable.hpp"
#include "quorl/sync/mutex.hpp"
#include "quorl/sync/thread_annotations.hpp"
#include "quorl/sync/unique_lock.hpp"

namespace quorl {
namespace detail {

// One waiter's entry in the waiters linked into a state: owned by the
// waiter (future_waiter), which unlinks it before it goes.
struct linked_waiter {
  condition_variable* waker = nullptr;
  linked_waiter* previous = nullptr;
  linked_waiter* next = nullptr;
};

// The waiters linked into a state, first to last: an intrusive list, so
// linking and unlinking allocate nothing. Guarded by the state's
// guard_mutex.
class linked_waiter_list {
 public:
  linked_waiter_list() = default;
  linked_waiter_list(const linked_waiter_list&) = delete;
  linked_waiter_list& operator=(const linked_waiter_list&) = delete;

  // Appends `entry`. REQUIRES: `entry` is in no list.
  void push_back(linked_waiter& entry) noexcept {
    entry.previous = last;
    entry.next = nullptr;
    (last != nullptr ? last->next : first) = &entry;
    last = &entry;
  }
  // Removes `entry`. REQUIRES: `entry` is in this list.
  void erase(linked_waiter& entry) noexcept {
    (entry.previous != nullptr ? entry.previous->next : first) = entry.next;
    (entry.next != nullptr ? entry.next->previous : last) = entry.previous;
    entry.previous = entry.next = nullptr;
  }
  // Notifies each linked waker, first to last.
  void notify_all() const noexcept {
    for (const linked_waiter* entry = first; entry != nullptr; entry = entry->next)
      entry->waker->notify_all();
  }
  std::size_t size() const noexcept {
    std::size_t count = 0;
    for (const linked_waiter* entry = first; entry != nullptr; entry = entry->next) ++count;
    return count;
  }

 private:
  linked_waiter* first = nullptr;
  linked_waiter* last = nullptr;
};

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
    linked_waiters.notify_all();
    after_finished(lock);
  }

  // Written only under guard_mutex. Atomic so that a poll of the state (a
  // future's wait whose deadline has passed) can read it without the lock.
  std::atomic<bool> completed{false};
  mutex guard_mutex;
  condition_variable completion_cv;
  linked_waiter_list linked_waiters QUORL_GUARDED_BY(guard_mutex);

 protected:
  // What the concrete state does once finished; may release `lock`.
  virtual void after_finished(unique_lock<mutex>& lock) { (void)lock; }
};

}  // namespace detail
}  // namespace quorl
