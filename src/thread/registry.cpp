// SPDX-License-Identifier: Apache-2.0
// The current-thread registry: one process-wide thread-specific key holding
// a non-owning pointer to each thread's record, whose destructor runs the
// teardown (thread/teardown.cpp) of threads the library did not start.
#include "thread/registry.hpp"

#include <pthread.h>

#include "quorl/exception/throw_exception.hpp"
#include "quorl/interruption/interruption.hpp"
#include "quorl/once/once_flag.hpp"
#include "quorl/system/exceptions.hpp"
#include "sync/current_waiter.hpp"
#include "thread/live_threads.hpp"
#include "thread/teardown.hpp"

namespace quorl {
namespace detail {
namespace {

pthread_key_t current_thread_tls_key;
once_flag current_thread_tls_init_flag;

// A copy of the calling thread's key value, so that the hot queries
// (interruption points, storage lookups) read one thread-local word instead
// of calling pthread_getspecific. Invariant: it is either null or equal to
// the key's value. It is written only together with the key
// (set_current_thread_data) and cleared where the platform clears the key,
// on entry to the key's destructor; a null copy falls back to the key.
// Initial-exec: one word of static TLS, read without a call.
__attribute__((tls_model("initial-exec"))) thread_local thread_data_base* current_record_copy = nullptr;

// What the waits of the sync layer see of current_record_copy: its shared
// fields by address, or all null with it. Written and cleared with it.
__attribute__((tls_model("initial-exec"))) thread_local waiting_thread current_waiter;

// The view of `record`'s wait state, with the record's own address for the
// wake bit that its interrupters compute (wake_bit_of(record)).
waiting_thread waiting_view(thread_data_base* record) noexcept {
  if (record == nullptr) return waiting_thread{};
  waiting_thread view;
  view.record = record;
  view.state_mutex = &record->state_mutex;
  view.interruption_on = &record->interruption_on;
  view.interruption_pending = &record->interruption_pending;
  view.waiting_word = &record->waiting_word;
  return view;
}

}  // namespace

// The pending flag of current_record_copy, or null with it; for the inline
// fast path of this_thread::interruption_point().
__attribute__((tls_model("initial-exec"))) __thread std::atomic<bool>* current_pending_flag = nullptr;

namespace {

// The key's destructor, called by the platform at the end of a thread whose
// key value is non-null; the platform has already reset the value to null.
void platform_tls_destructor(void* data) {
  note_current_thread(nullptr);
  current_record_copy = nullptr;
  current_pending_flag = nullptr;
  current_waiter = waiting_thread{};
  tear_down_thread(static_cast<thread_data_base*>(data));
}

}  // namespace

// A refused key is reported where a record has to be registered (adopting a
// thread, starting one); queries answer "no record", which is true while
// there is no key. The region is given back, so a later call tries again.
int ensure_registry_key() {
  if (thread_detail::once_region_done(current_thread_tls_init_flag) ||
      !thread_detail::enter_once_region(current_thread_tls_init_flag)) {
    return 0;
  }
  const int r = pthread_key_create(&current_thread_tls_key, &platform_tls_destructor);
  if (r != 0) {
    thread_detail::rollback_once_region(current_thread_tls_init_flag);
    return r;
  }
  thread_detail::commit_once_region(current_thread_tls_init_flag);
  return 0;
}

thread_data_base* get_current_thread_data() {
  if (thread_data_base* const record = current_record_copy) return record;
  if (ensure_registry_key() != 0) return nullptr;
  return static_cast<thread_data_base*>(pthread_getspecific(current_thread_tls_key));
}

waiting_thread* current_waiting_thread() noexcept {
  return current_waiter.record != nullptr ? &current_waiter : nullptr;
}

void set_current_thread_data(thread_data_base* record) {
  if (ensure_registry_key() != 0) return;  // no key: no thread has an entry to change
  // The copy follows the key only when the key took the value.
  if (pthread_setspecific(current_thread_tls_key, record) == 0) {
    note_current_thread(record);
    current_record_copy = record;
    current_pending_flag = record != nullptr ? &record->interruption_pending : nullptr;
    current_waiter = waiting_view(record);
  }
}

namespace {

// For the operations that register a record: the key must exist.
void require_registry_key() {
  if (const int r = ensure_registry_key()) {
    throw_exception(thread_resource_error(
        r, "quorl: the thread registry key could not be created in pthread_key_create"));
  }
}

}  // namespace

thread_data_base* make_external_thread_data() {
  require_registry_key();
  thread_data_base* const record = new externally_launched_thread();
  record->keep_alive.reset(record);  // deletes the record if the block cannot be made
  set_current_thread_data(record);
  return record;
}

thread_data_base* get_or_make_current_thread_data() {
  require_registry_key();  // first, so that a refused key is asked for once
  thread_data_base* const current = get_current_thread_data();
  return current != nullptr ? current : make_external_thread_data();
}

}  // namespace detail
}  // namespace quorl
