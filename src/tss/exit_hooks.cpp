// Exit hooks: registering exit functions, exit notifications and ready
// states, and performing the latter two at a thread's end.
#include "exit_hooks.hpp"

#include <cerrno>
#include <utility>
#include <vector>

#include "../thread/registry.hpp"
#include "quorl/tss/exit_hooks.hpp"

namespace quorl {
namespace detail {

void add_thread_exit_function(thread_exit_function_base* function) {
  thread_data_base* const record = get_or_make_current_thread_data();
  record->exit_callbacks = new exit_callback_node{function, record->exit_callbacks};
}

void make_ready_at_thread_exit(shared_ptr<shared_state_base> async_state) {
  thread_data_base* const record = get_current_thread_data();
  if (record == nullptr) return;
  record->exit_ready_states.push_back(async_state);
}

void perform_exit_work(thread_data_base& record) {
  std::vector<std::pair<condition_variable*, mutex*>> notifications;
  notifications.swap(record.exit_notifications);
  std::vector<shared_ptr<shared_state_base>> states;
  states.swap(record.exit_ready_states);
  for (const auto& pair : notifications) {
    // Notified before the unlock: a waiter that takes the mutex next may
    // destroy the condition.
    pair.first->notify_all();
    pair.second->unlock();
  }
  for (const shared_ptr<shared_state_base>& state : states) {
    unique_lock<mutex> lock(state->guard_mutex, defer_lock);
    lock.lock();
    state->mark_finished_internal(lock);
  }
  // Released last first, as the record's own array would be.
  while (!states.empty()) states.pop_back();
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
