// SPDX-License-Identifier: Apache-2.0
// Interruption callbacks: linking them into the record, calling them from
// thread::interrupt(), and waiting for their users on the way out.
//
// An interrupter walks the list with state_mutex released during each call.
// It holds a use of the node it calls and of the next one (taken before it
// releases the lock), so neither can be unlinked and freed under it; a
// destructor waits for the uses of its node. A callback destroyed from
// inside its own call does not wait for that call: it tells the call's frame
// instead, and the interrupter does not touch the node again.
//
// Lock order: the target record's state_mutex only (users_gone is notified
// under it, and a notification takes no lock). No state_mutex is held while
// a function runs.
#include "quorl/interruption/interruption_callback.hpp"

#include "detail/terminate_on_failure.hpp"
#include "quorl/interruption/interruption.hpp"
#include "quorl/sync/unique_lock.hpp"
#include "thread/interruption_callback_list.hpp"

namespace quorl {
namespace detail {
namespace {

// One call in progress on the calling thread; calls nest when a function
// interrupts another thread.
struct call_frame {
  const interruption_callback_node* node;
  call_frame* outer;
  bool node_destroyed = false;  // set by the node's destructor inside the call
};

thread_local call_frame* innermost_call = nullptr;

// REQUIRES (both): `lock` holds the owning record's state_mutex.
void take_use(interruption_callback_node* node) noexcept {
  if (node != nullptr) ++node->users;
}
void drop_use(interruption_callback_node* node) noexcept {
  if (node == nullptr) return;
  --node->users;
  if (node->leaving) node->users_gone.notify_all();
}

// Calls the function of `node`, whose use the caller holds, with the lock
// released; true when the node was destroyed by the call (its use is gone
// with it). REQUIRES: `lock` holds the owning record's state_mutex; held
// again on return.
bool call_unlocked(interruption_callback_node& node, unique_lock<mutex>& lock) noexcept QUORL_REQUIRES(lock) {
  return detail::terminate_on_failure([&]() QUORL_REQUIRES(lock) {
    lock.unlock();
    call_frame frame{&node, innermost_call};
    innermost_call = &frame;
    node.call(node.target);
    innermost_call = frame.outer;
    lock.lock();
    return frame.node_destroyed;
  });
}

}  // namespace

void register_interruption_callback(interruption_callback_node& node) {
  thread_data_base* const record = get_current_thread_data();
  if (record == nullptr) return;
  node.record = record->shared_from_this();
  unique_lock<mutex> lock(record->state_mutex);
  node.next = record->interruption_callbacks;
  if (node.next != nullptr) node.next->previous = &node;
  record->interruption_callbacks = &node;
  if (record->interruption_pending.load(std::memory_order_relaxed)) {  // read under the lock
    take_use(&node);
    if (!call_unlocked(node, lock)) drop_use(&node);
  }
}

void unregister_interruption_callback(interruption_callback_node& node) noexcept {
  if (!node.record) return;
  thread_data_base& record = *node.record;
  call_frame* own_call = nullptr;
  for (call_frame* frame = innermost_call; frame != nullptr; frame = frame->outer) {
    if (frame->node == &node) own_call = frame;
  }
  detail::terminate_on_failure([&] {
    // The wait must not deliver (a destructor does not throw), and with
    // delivery masked it registers nothing, so it never locks state_mutex
    // again while holding it.
    this_thread::disable_interruption masked;
    unique_lock<mutex> lock(record.state_mutex);
    node.leaving = true;
    while (node.users > (own_call != nullptr ? 1 : 0)) node.users_gone.wait(lock);
    if (node.previous != nullptr) {
      node.previous->next = node.next;
    } else {
      record.interruption_callbacks = node.next;
    }
    if (node.next != nullptr) node.next->previous = node.previous;
    if (own_call != nullptr) own_call->node_destroyed = true;
  });
  node.record.reset();
}

void run_interruption_callbacks(thread_data_base& record, unique_lock<mutex>& lock) noexcept {
  interruption_callback_node* node = record.interruption_callbacks;
  take_use(node);
  while (node != nullptr) {
    interruption_callback_node* const next = node->next;
    take_use(next);  // before the lock is released for the call
    const bool destroyed = !node->leaving && call_unlocked(*node, lock);
    if (!destroyed) drop_use(node);
    node = next;
  }
}

}  // namespace detail
}  // namespace quorl
