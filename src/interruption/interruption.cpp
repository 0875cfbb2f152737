// Interruption requests through a handle, delivery and queries on the
// calling thread, and the mask scopes. No operation here creates a record.
//
// Lock order: the target's state_mutex, then the registered waiting_mutex
// (the inner mutex of the condition the target waits on).
#include "quorl/interruption/interruption.hpp"

#include <pthread.h>

#include <atomic>

#include "interruption_callback_list.hpp"
#include "quorl/sync/mutex.hpp"
#include "quorl/sync/unique_lock.hpp"
#include "quorl/thread/thread.hpp"

namespace quorl {

void thread::interrupt() {
  const shared_ptr<detail::thread_data_base> record = get_thread_info();
  if (!record) return;
  unique_lock<mutex> lock(record->state_mutex);
  // Release: pairs with the owner's lock-free acquire test in
  // interruption_point(); the owner then re-reads the flag under the lock.
  record->interruption_pending.store(true, std::memory_order_release);
  // The waiter unregisters only under state_mutex, which is held here, so the
  // pair belongs to a wait still in progress.
  if (record->waiting_cond != nullptr) {
    pthread_mutex_lock(record->waiting_mutex);
    pthread_cond_broadcast(record->waiting_cond);
    pthread_mutex_unlock(record->waiting_mutex);
  }
  // After the request is recorded, so a woken thread finds it.
  if (record->interruption_callbacks != nullptr) detail::run_interruption_callbacks(*record, lock);
}

bool thread::interruption_requested() const {
  const shared_ptr<detail::thread_data_base> record = get_thread_info();
  if (!record) return false;
  lock_guard<mutex> hold(record->state_mutex);
  return record->interruption_pending.load(std::memory_order_relaxed);  // read under the lock
}

namespace {

// The delivery half of interruption_point(), out of line so that the common
// path (nothing pending) saves no registers and sets up no frame.
[[gnu::noinline]] void deliver_pending_interruption(detail::thread_data_base& record) {
  lock_guard<mutex> hold(record.state_mutex);
  if (!record.interruption_pending.load(std::memory_order_relaxed)) return;
  record.interruption_pending.store(false, std::memory_order_relaxed);
  throw thread_interrupted();
}

}  // namespace

namespace this_thread {

void interruption_point() {
  detail::thread_data_base* const record = detail::get_current_thread_data();
  if (record == nullptr || !record->interruption_on) return;
  // Nothing pending is the common case and needs no lock. A request that this
  // test misses was made concurrently with it and is delivered at the next
  // interruption point; a request that happened before it (for instance one
  // whose broadcast woke a wait that then unregistered under state_mutex) is
  // seen. Only this thread clears the flag, so a set flag stays set.
  if (!record->interruption_pending.load(std::memory_order_acquire)) return;
  deliver_pending_interruption(*record);
}

bool interruption_enabled() noexcept {
  const detail::thread_data_base* const record = detail::get_current_thread_data();
  return record != nullptr && record->interruption_on;
}

bool interruption_requested() {
  detail::thread_data_base* const record = detail::get_current_thread_data();
  if (record == nullptr) return false;
  // As in interruption_point(): the lock is taken only when the flag is set.
  if (!record->interruption_pending.load(std::memory_order_acquire)) return false;
  lock_guard<mutex> hold(record->state_mutex);
  return record->interruption_pending.load(std::memory_order_relaxed);
}

disable_interruption::disable_interruption() noexcept : was_enabled(interruption_enabled()) {
  if (was_enabled) detail::get_current_thread_data()->interruption_on = false;
}

disable_interruption::~disable_interruption() noexcept {
  if (detail::thread_data_base* const record = detail::get_current_thread_data()) {
    record->interruption_on = was_enabled;
  }
}

restore_interruption::restore_interruption(disable_interruption& disabler) noexcept {
  if (!disabler.was_enabled) return;
  // A disabler of another thread may meet a thread without a record.
  if (detail::thread_data_base* const record = detail::get_current_thread_data()) {
    record->interruption_on = true;
  }
}

restore_interruption::~restore_interruption() noexcept {
  if (detail::thread_data_base* const record = detail::get_current_thread_data()) {
    record->interruption_on = false;
  }
}

}  // namespace this_thread
}  // namespace quorl
