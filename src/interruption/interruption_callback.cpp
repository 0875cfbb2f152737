// Interruption callbacks: linking them into the record, calling them from
// thread::interrupt(), and waiting for running calls on the way out.
//
// Lock order: the target record's state_mutex, then one node's calls_done
// inner mutex (notify). No state_mutex is held while a function runs.
#include "quorl/interruption/interruption_callback.hpp"

#include "interruption_callback_list.hpp"
#include "quorl/interruption/interruption.hpp"
#include "quorl/sync/unique_lock.hpp"

namespace quorl {
namespace detail {
namespace {

// The node whose function the calling thread runs right now, if any: its
// destructor, called from inside that function, must not wait for itself.
thread_local const interruption_callback_node* running_here = nullptr;

// Calls the function of `node`, counted in running_calls.
// REQUIRES: `lock` holds the owning record's state_mutex; held again on return.
void call_counted(interruption_callback_node& node, unique_lock<mutex>& lock) noexcept {
  ++node.running_calls;
  lock.unlock();
  const interruption_callback_node* const outer = running_here;
  running_here = &node;
  node.call(node.target);
  running_here = outer;
  lock.lock();
  --node.running_calls;
  if (node.leaving) node.calls_done.notify_all();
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
  if (record->interruption_pending.load(std::memory_order_relaxed))
    call_counted(node, lock);  // read under the lock
}

void unregister_interruption_callback(interruption_callback_node& node) noexcept {
  if (!node.record) return;
  thread_data_base& record = *node.record;
  const int own_calls = running_here == &node ? 1 : 0;
  {
    // The wait must not deliver (the destructor does not throw), and with
    // delivery masked it registers nothing, so it never locks state_mutex
    // again while holding it.
    this_thread::disable_interruption masked;
    unique_lock<mutex> lock(record.state_mutex);
    node.leaving = true;
    while (node.running_calls > own_calls) node.calls_done.wait(lock);
    if (node.previous != nullptr) {
      node.previous->next = node.next;
    } else {
      record.interruption_callbacks = node.next;
    }
    if (node.next != nullptr) node.next->previous = node.previous;
  }
  node.record.reset();
}

void run_interruption_callbacks(thread_data_base& record, unique_lock<mutex>& lock) noexcept {
  // A node stays linked while a call of it runs (its destructor waits), so
  // `next` is read after the call, under the lock again.
  for (interruption_callback_node* node = record.interruption_callbacks; node != nullptr; node = node->next) {
    if (!node->leaving) call_counted(*node, lock);
  }
}

}  // namespace detail
}  // namespace quorl
