// SPDX-License-Identifier: Apache-2.0
// Interruption requests through a handle, delivery and queries on the
// calling thread, and the mask scopes: the operations of
// quorl/interruption/interruption.hpp, here beside the record they read and
// change. No operation here creates a record.
//
// The request. `interruption_pending` is set by interrupters, under the
// target's state_mutex, and cleared only by the target itself, when an
// interruption point takes it (take_interruption). A request
// (post_interruption), under the target's state_mutex: sets the flag; takes
// a registered wake descriptor and makes it readable (quorl::io's waits,
// through the hook io installs); moves the word of a registered condition or parked
// wait; and after the unlock wakes that word, by address, for the target's
// wake bit only. The waiter's side of that handshake, and why the word it
// moves is still alive, is told in src/sync/condition_wait.cpp. A request
// that was not pending already then calls the target's interruption
// callbacks (interruption_callback.cpp): each runs once per request, so
// callbacks that interrupt one another's threads end. A target with no
// callback at the time of the request is not locked again for them: a
// callback registered later finds the request and runs itself.
//
// Lock order: an interrupter holds the target's state_mutex only (and
// releases it around each interruption callback it calls, and before its
// wake of the target's wait, which is by address), and a waiter
// takes its own only with no other lock held.
#include "quorl/interruption/interruption.hpp"

#include <pthread.h>

#include <atomic>
#include <exception>

#include "interruption/descriptor_wake.hpp"
#include "quorl/sync/condition_variable.hpp"
#include "quorl/sync/mutex.hpp"
#include "quorl/sync/unique_lock.hpp"
#include "quorl/thread/thread.hpp"
#include "thread/interruption_callback_list.hpp"

namespace quorl {
namespace detail {
namespace {

// Set once by quorl::io before its first registration; null in a process
// that never waits on a descriptor.
std::atomic<descriptor_wake> installed_descriptor_wake{nullptr};

}  // namespace

void install_descriptor_wake(descriptor_wake wake) noexcept {
  // Relaxed: the installing thread's later store of waiting_descriptor
  // (sequentially consistent) publishes it to the request that reads it.
  installed_descriptor_wake.store(wake, std::memory_order_relaxed);
}

void thread_data_base::request_interruption() {
  if (post_interruption()) call_interruption_callbacks();
}

bool thread_data_base::post_interruption() {
  unique_lock<mutex> lock(state_mutex);
  const bool callbacks_due = !interruption_pending.exchange(true) && interruption_callbacks != nullptr;
  // Taken, so that a registration is written at most once and its thread
  // can tell whether it was; written under state_mutex, which a thread whose
  // registration was taken holds once before it closes its descriptor
  // (src/io/wake_descriptor.hpp). Read first, so that a request to a thread
  // that waits on no descriptor makes no exchange.
  if (waiting_descriptor.load() >= 0) {
    if (const int descriptor = waiting_descriptor.exchange(-1); descriptor >= 0)
      installed_descriptor_wake.load(std::memory_order_relaxed)(descriptor);
  }
  // Moved under state_mutex, while the registered wait still counts in its
  // condition (a parking word is never freed); woken by address after the
  // unlock, so that the woken thread does not find state_mutex held.
  wait_word* const sequence = waiting_word.load();
  const wait_word* const moved =
      sequence != nullptr ? condition_variable_access::move_registered(*sequence) : nullptr;
  lock.unlock();
  condition_variable_access::wake_registered(moved, wake_bit_of(this));
  return callbacks_due;
}

// After the request is recorded, so that a thread they wake finds it.
void thread_data_base::call_interruption_callbacks() {
  unique_lock<mutex> lock(state_mutex);
  if (interruption_callbacks != nullptr) run_interruption_callbacks(*this, lock);
}

}  // namespace detail

void thread::interrupt() {
  const shared_ptr<detail::thread_data_base> record = get_thread_info();
  if (record) record->request_interruption();
}

bool thread::interruption_requested() const {
  const shared_ptr<detail::thread_data_base> record = get_thread_info();
  return record && record->interruption_pending.load();
}

namespace detail {

void deliver_pending_interruption() {
  thread_data_base* const record = get_current_thread_data();
  if (record == nullptr || !record->interruption_on) return;
  // A request that this misses was made concurrently with it and is
  // delivered at the next interruption point. Only this thread clears the
  // flag, so a set flag stays set until taken here.
  if (record->take_interruption()) throw thread_interrupted();
}

}  // namespace detail

namespace this_thread {
namespace {

// interruption_on and its copy for the debugging views, on the record's thread.
void set_interruption_on(detail::thread_data_base& record, bool on) noexcept {
  record.interruption_on = on;
  record.debug.interruption_enabled.store(on, std::memory_order_relaxed);
}

}  // namespace

bool interruption_requested() {
  const detail::thread_data_base* const record = detail::get_current_thread_data();
  return record != nullptr && record->interruption_pending.load();
}

bool interruption_enabled() noexcept {
  const detail::thread_data_base* const record = detail::get_current_thread_data();
  return record != nullptr && record->interruption_on;
}

disable_interruption::disable_interruption() noexcept : was_enabled(interruption_enabled()) {
  if (was_enabled) set_interruption_on(*detail::get_current_thread_data(), false);
}

disable_interruption::~disable_interruption() noexcept {
  if (detail::thread_data_base* const record = detail::get_current_thread_data()) {
    set_interruption_on(*record, was_enabled);
  }
}

restore_interruption::restore_interruption(disable_interruption& disabler) noexcept {
  if (!disabler.was_enabled) return;
  // A disabler of another thread may meet a thread without a record.
  if (detail::thread_data_base* const record = detail::get_current_thread_data()) {
    set_interruption_on(*record, true);
  }
}

restore_interruption::~restore_interruption() noexcept {
  if (detail::thread_data_base* const record = detail::get_current_thread_data()) {
    set_interruption_on(*record, false);
  }
}

}  // namespace this_thread
}  // namespace quorl
