// SPDX-License-Identifier: Apache-2.0
// Exit hooks: registering exit functions, exit notifications and ready
// states. The thread's end performs them (thread/teardown.cpp).
#include "quorl/tss/exit_hooks.hpp"

#include <cerrno>
#include <utility>

#include "quorl/exception/throw_exception.hpp"
#include "quorl/system/exceptions.hpp"
#include "thread/registry.hpp"

namespace quorl {
namespace detail {

void add_thread_exit_function(thread_exit_function_base* function) {
  thread_data_base* const record = get_or_make_current_thread_data();
  record->exit_callbacks = new exit_callback_node{function, record->exit_callbacks};
}

void make_ready_at_thread_exit(shared_ptr<shared_state_base> async_state) {
  thread_data_base* const record = get_current_thread_data();
  if (record == nullptr) return;
  record->exit_ready_states.push_back(std::move(async_state));
}

}  // namespace detail

void notify_all_at_thread_exit(condition_variable& cond, unique_lock<mutex> lock) {
  detail::thread_data_base* const record = detail::get_current_thread_data();
  if (record == nullptr) return;
  if (!lock.owns_lock()) {
    throw_exception(lock_error(EPERM, "quorl::notify_all_at_thread_exit: the lock doesn't own its mutex"));
  }
  mutex* const m = lock.release();
  try {
    record->notify_all_at_thread_exit(&cond, m);
  } catch (...) {
    m->unlock();  // never leave the caller's mutex locked with nobody to unlock it
    throw;
  }
}

}  // namespace quorl
