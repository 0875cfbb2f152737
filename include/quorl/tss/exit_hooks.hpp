// SPDX-License-Identifier: Apache-2.0
// Work a thread leaves for its end: exit functions run by its teardown,
// condition variables notified and asynchronous states made ready.
#pragma once

#include <type_traits>
#include <utility>

#include "quorl/detail/config.hpp"
#include "quorl/smart_ptr/shared_ptr.hpp"
#include "quorl/sync/condition_variable.hpp"
#include "quorl/sync/mutex.hpp"
#include "quorl/sync/unique_lock.hpp"
#include "quorl/thread/detail/thread_data.hpp"

namespace quorl {
namespace detail {

// Registers `function` (owned from now on; may be null) to run at the
// calling thread's end, newest first. Gives a thread without a record an
// adopted one. Throws std::bad_alloc, or thread_resource_error when the
// platform refuses the thread registry (a record cannot be adopted), leaving
// nothing registered.
QUORL_API void add_thread_exit_function(thread_exit_function_base* function);

// Registers `async_state` to be marked finished at the end of the calling
// library-started thread (before its joiners wake). On a thread without a
// record nothing is recorded; on an adopted thread the state is released
// unmarked when the thread ends.
QUORL_API void make_ready_at_thread_exit(shared_ptr<shared_state_base> async_state);

template <class F>
class thread_exit_function final : public thread_exit_function_base {
 public:
  explicit thread_exit_function(F f) : callable(std::move(f)) {}
  void operator()() override { callable(); }

 private:
  F callable;
};

}  // namespace detail

/// On a library-started thread: keeps `lock`'s mutex locked, and at the
/// thread's end (after its teardown, before joiners wake) unlocks it and
/// notifies `cond`. On a thread without a record the lock is simply released
/// when the call returns; on an adopted thread the mutex is unlocked at once.
/// Nothing is notified in those two cases. REQUIRES: `lock` owns its mutex;
/// on a thread with a record, a lock that does not is lock_error (EPERM).
/// Throws std::bad_alloc, leaving the mutex unlocked and nothing registered.
/// Not an interruption point; concerns the calling thread only.
/// Memory ordering: a waiter that wakes from `cond` and locks the mutex sees
/// every write of the ending thread, its thread_specific_ptr cleanups
/// included.
QUORL_API void notify_all_at_thread_exit(condition_variable& cond, unique_lock<mutex> lock);

namespace this_thread {

/// Runs `f()` when the calling thread ends (also a thread the library did not
/// start), after exit functions registered later and before the thread's
/// thread_specific_ptr values are cleaned up. The main thread ending the
/// process by returning from main() or calling exit() runs no exit functions.
/// `f` must not throw. Throws std::bad_alloc (or thread_resource_error when
/// the thread cannot be given a record), leaving nothing registered.
template <class F>
void at_thread_exit(F f) {
  auto* function = new detail::thread_exit_function<std::decay_t<F>>(std::move(f));
  try {
    detail::add_thread_exit_function(function);
  } catch (...) {
    delete function;
    throw;
  }
}

}  // namespace this_thread
}  // namespace quorl
