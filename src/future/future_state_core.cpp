// SPDX-License-Identifier: Apache-2.0
// The operations of an asynchronous state that do not depend on its result
// type: the untimed wait, the claims and the chained steps. The protocol
// they follow is told at the top of shared_state.hpp.
#include <utility>

#include "quorl/future/detail/shared_state.hpp"
#include "quorl/thread/detail/thread_data.hpp"
#include "quorl/tss/exit_hooks.hpp"

namespace quorl {
namespace detail {

// Whoever clears deferred_pending under the mutex runs the deferred work, with the mutex released;
// later callers find the flag false and sleep until completed is set.
void future_state_core::wait() {
  help();
  unique_lock<mutex> lock(guard_mutex);
  if (deferred_pending) {
    deferred_pending = false;
    lock.unlock();
    run_deferred();
    return;
  }
  if (completed) return;
  const wait_note note(wait_kind::future, static_cast<const shared_state_base*>(this));
  while (!completed) result_cv.wait(lock);
}

// Test and set share one lock, so of two concurrent callers exactly one succeeds and the other
// gets future_already_retrieved.
void future_state_core::claim_future() {
  lock_guard<mutex> hold(guard_mutex);
  if (future_retrieved) throw_future_error(future_errc::future_already_retrieved);
  future_retrieved = true;
}

void future_state_core::check_unsatisfied() {
  lock_guard<mutex> hold(guard_mutex);
  throw_if_satisfied();
}

void future_state_core::set_exception(std::exception_ptr e) {
  satisfy([&] { stored_error = std::move(e); });
}

void future_state_core::set_exception_at_thread_exit(const shared_ptr<shared_state_base>& self,
                                                     std::exception_ptr e) {
  satisfy_at_thread_exit(
      self, [&] { stored_error = std::move(e); }, [] {});
}

// Stores broken_promise only if a future was retrieved and no result has been claimed; otherwise
// the state stays as it is.
void future_state_core::abandon() {
  unique_lock<mutex> lock(guard_mutex);
  if (satisfied || !future_retrieved) return;
  fail_locked(lock, make_future_error_ptr(future_errc::broken_promise));
}

bool future_state_core::is_ready() {
  lock_guard<mutex> hold(guard_mutex);
  return completed;
}

// On a completed state the node runs at once on the calling thread, after the mutex is released.
// run() walks it as a list, so its next must then be null.
void future_state_core::add_continuation(continuation_node* node) {
  {
    lock_guard<mutex> hold(guard_mutex);
    if (!completed) {
      node->next = continuations;
      continuations = node;
      return;
    }
  }
  continuation_runner::run(node);
}

// Expects the lock held and returns with it released. Steps run last, without the mutex, so they
// may use this state again and a long step does not delay the woken waiters.
void future_state_core::wake_after_finished(unique_lock<mutex>& lock) {
  continuation_node* const ready = take_continuations();
  const detail::wait_word* const word = condition_variable_access::notify_all_deferred(result_cv);
  lock.unlock();
  condition_variable_access::wake_deferred(word);
  if (ready != nullptr) continuation_runner::run(ready);
}

// Restores the order of registration, since add_continuation() pushes at the head. Steps added as
// A, B, C are stored as C, B, A; moving each to the front of in_order gives A, B, C. The caller
// must hold guard_mutex.
continuation_node* future_state_core::take_continuations() noexcept {
  continuation_node* in_order = nullptr;
  while (continuations != nullptr) {
    continuation_node* const node = continuations;
    continuations = node->next;
    node->next = in_order;
    in_order = node;
  }
  return in_order;
}

// Unlike wait(), returns at once when there is no deferred work left to claim, even if another
// thread is still running it.
void future_state_core::start_deferred() {
  unique_lock<mutex> lock(guard_mutex);
  if (!deferred_pending) return;
  deferred_pending = false;
  lock.unlock();
  run_deferred();
}

// False means the node is not in the list, for instance because completion has already taken it to
// be run. Walking the links rather than the nodes lets the head be removed like any other entry.
bool future_state_core::remove_continuation(const continuation_node* node) {
  lock_guard<mutex> hold(guard_mutex);
  for (continuation_node** link = &continuations; *link != nullptr; link = &(*link)->next) {
    if (*link == node) {
      *link = node->next;
      return true;
    }
  }
  return false;
}

// The producer is called with guard_mutex still held and receives the lock.
bool future_state_core::cancel() {
  unique_lock<mutex> lock(guard_mutex);
  if (satisfied || producer == nullptr) return false;
  return producer->request_cancel(lock);
}

void future_state_core::withdraw_claim() {
  lock_guard<mutex> hold(guard_mutex);
  satisfied = false;
}

// The caller holds guard_mutex through lock. The error is stored before the state is marked
// finished, so a waiter that sees completion also finds the error.
void future_state_core::fail_locked(unique_lock<mutex>& lock, std::exception_ptr e) {
  stored_error = std::move(e);
  satisfied = true;
  mark_finished_internal(lock);
}

std::exception_ptr make_future_error_ptr(future_errc e) {
  return std::make_exception_ptr(exception_detail::enable_both(future_error(e)));
}

void make_state_ready_at_thread_exit(const shared_ptr<shared_state_base>& state) {
  thread_data_base* const record = get_current_thread_data();
  // Only a thread with a record that is not adopted uses make_ready_at_thread_exit(). Others
  // register an exit hook, whose copy of the pointer keeps the state alive until the hook has run.
  if (record != nullptr && !is_adopted(*record)) {
    make_ready_at_thread_exit(state);
    return;
  }
  this_thread::at_thread_exit([state] {
    unique_lock<mutex> lock(state->guard_mutex);
    state->mark_finished_internal(lock);
  });
}
}  // namespace detail
}  // namespace quorl
