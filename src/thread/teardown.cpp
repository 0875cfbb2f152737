// SPDX-License-Identifier: Apache-2.0
// The end of a thread: its teardown (exit functions and storage cleanups)
// and its exit work (exit notifications and ready-at-exit states).
#include "thread/teardown.hpp"

#include <utility>
#include <vector>

#include "quorl/sync/condition_variable.hpp"
#include "quorl/sync/mutex.hpp"
#include "quorl/sync/thread_annotations.hpp"

namespace quorl {
namespace detail {

// In passes until both lists are empty, so that work registered meanwhile
// is done too. Runs on the ending thread only, without locks.
void tear_down_thread(thread_data_base* record) {
  const shared_ptr<thread_data_base> self = record->shared_from_this();
  while (record->exit_callbacks != nullptr || !record->storage_slots.empty()) {
    while (exit_callback_node* const node = record->exit_callbacks) {
      record->exit_callbacks = node->next;
      if (node->exit_function != nullptr) {
        (*node->exit_function)();
        delete node->exit_function;
      }
      delete node;
    }
    while (!record->storage_slots.empty()) {
      // Removed before its cleanup runs, which then finds no value for its key.
      const auto entry = record->storage_slots.begin();
      const tss_data_node node = entry->second;
      record->storage_slots.erase(entry);
      if (node.cleanup_function != nullptr && node.stored_value != nullptr) {
        node.cleanup_caller(node.cleanup_function, node.stored_value);
      }
    }
  }
  record->keep_alive.reset();
}

// Not analysed: it unlocks the mutexes listed at run time, which
// notify_all_at_thread_exit took over from earlier locks of this thread.
void perform_exit_work(thread_data_base& record) QUORL_NO_THREAD_SAFETY_ANALYSIS {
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
  for (const shared_ptr<shared_state_base>& state : states) mark_ready_at_exit(*state);
  // Released last first, as the record's own array would be.
  while (!states.empty()) states.pop_back();
}

}  // namespace detail
}  // namespace quorl
