// SPDX-License-Identifier: Apache-2.0
// Join, timed join and detach: the claim protocol on three flags of the
// record, all under its state_mutex, which makes exactly one caller perform
// the operating-system join or detach, and every joiner return only after
// it has been done.
//   finished        set by the thread's end (end_thread in launch.cpp), after
//                   its exit work, with finished_cv notified
//   join_claimed    set by the one caller that will make the platform's join
//                   or detach
//   join_completed  set when that join or detach is done, with finished_cv
//                   notified
// A joiner waits on finished_cv until `finished` (interruptibly, up to its
// deadline), then claims the join, or finds it claimed and waits until
// `join_completed`. A joiner that cannot be interrupted and has no deadline
// claims at once and lets the platform's join wait for the end. A detach
// claims and completes in one step, or leaves a claimed join to its
// claimer.
//
// The handle's record reference is read and emptied only under its
// handle_lock, which is taken alone, so several threads may join and detach
// through one handle at once.
//
// Lock order: the joined thread's state_mutex; the waits on finished_cv
// take the joining thread's own state_mutex only after releasing it.
#include <pthread.h>

#include <cerrno>

#include "handle_lock.hpp"
#include "quorl/interruption/interruption.hpp"
#include "quorl/sync/condition_variable.hpp"
#include "quorl/system/detail/throw_errors.hpp"
#include "quorl/thread/thread.hpp"

namespace quorl {
namespace {

// REQUIRES: `lock` holds record.state_mutex, and `finished` is set or the
// caller's platform join will wait for the end.
// True when this caller claimed the join; otherwise waits (unbounded) until
// the claimer has completed it.
bool claim_or_await_join(detail::thread_data_base& record, unique_lock<mutex>& lock)
    QUORL_REQUIRES(record.state_mutex, lock) {
  if (!record.join_claimed) {
    record.join_claimed = true;
    return true;
  }
  while (!record.join_completed) record.finished_cv.wait(lock);
  return false;
}

// The holder of a join: the thread of `record` (a thread_data_base).
detail::wait_holder joined_thread(const void* record) noexcept {
  return detail::wait_holder::thread(static_cast<const detail::thread_data_base*>(record)->native_thread);
}

void complete_join(detail::thread_data_base& record) {
  void* result = nullptr;
  pthread_join(record.native_thread, &result);
  lock_guard<mutex> hold(record.state_mutex);
  record.join_completed = true;
  record.finished_cv.notify_all();
}

// Waits for the thread to finish up to `until` (none: without limit), joins
// it and empties the handle if it still refers to it.
bool try_join(thread& handle, const detail::deadline& until, bool& joined) {
  const shared_ptr<detail::thread_data_base> record = handle.get_thread_info();
  if (!record) return false;
  const detail::wait_note note(detail::wait_kind::join, record.get(), &joined_thread);
  bool claimed = false;
  {
    unique_lock<mutex> lock(record->state_mutex);
    // A joiner that cannot be interrupted needs no wait for `finished`: the
    // platform join it claims waits for the thread's end itself (one sleep
    // and one wake instead of a condition hand-off first).
    const bool direct = until.is_none() && !record->join_claimed && !this_thread::interruption_enabled();
    while (!direct && !record->finished) {
      if (!detail::condition_variable_access::wait_toward(record->finished_cv, lock, until) &&
          !record->finished) {
        joined = false;
        return true;
      }
    }
    claimed = claim_or_await_join(*record, lock);
  }
  if (claimed) {
    detail::note_wait_sleeps();
    complete_join(*record);
  }
  shared_ptr<detail::thread_data_base> taken;  // the handle's reference, released after the lock
  {
    const detail::handle_lock hold(handle);
    if (handle.thread_record == record) taken.swap(handle.thread_record);
  }
  joined = true;
  return true;
}

}  // namespace

shared_ptr<detail::thread_data_base> thread::get_thread_info() const {
  const detail::handle_lock hold(*this);
  return thread_record;
}

bool thread::joinable() const noexcept {
  const detail::handle_lock hold(*this);
  return static_cast<bool>(thread_record);
}

void thread::check_joinable_by_caller() {
  if (!joinable()) {
    detail::throw_invalid_thread_argument(EINVAL, "quorl::thread::join: the handle has no thread to join");
  }
  if (pthread_equal(native_handle(), pthread_self())) {
    detail::throw_thread_resource_error(EDEADLK, "quorl::thread::join: a thread cannot join itself");
  }
}

bool thread::join_noexcept() {
  bool joined = false;
  return try_join(*this, detail::deadline::none(), joined);
}

bool thread::do_try_join_until_noexcept(const detail::deadline& deadline, bool& joined) {
  return try_join(*this, deadline, joined);
}

bool thread::do_try_join_until_noexcept(const detail::real_platform_timepoint& deadline, bool& joined) {
  return do_try_join_until_noexcept(detail::deadline::at(deadline), joined);
}

void thread::detach() {
  shared_ptr<detail::thread_data_base> record;
  {
    const detail::handle_lock hold(*this);
    record.swap(thread_record);
  }
  if (!record) return;
  lock_guard<mutex> hold(record->state_mutex);
  if (!record->join_claimed) {
    pthread_detach(record->native_thread);
    record->join_claimed = true;
    record->join_completed = true;
  }
}

pthread_t thread::native_handle() {
  const shared_ptr<detail::thread_data_base> record = get_thread_info();
  if (!record) return pthread_t{};
  lock_guard<mutex> hold(record->state_mutex);
  return record->native_thread;
}

}  // namespace quorl
