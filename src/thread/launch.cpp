// SPDX-License-Identifier: Apache-2.0
// Starting threads, and the start routine that every library thread runs.
#include <pthread.h>

#include <cerrno>
#include <string_view>

#include "exception/forced_unwind.hpp"
#include "quorl/system/detail/throw_errors.hpp"
#include "quorl/system/thread_interrupted.hpp"
#include "quorl/thread/thread.hpp"
#include "quorl/thread/thread_attributes.hpp"
#include "thread/registry.hpp"
#include "thread/teardown.hpp"
#include "thread/thread_name_platform.hpp"

namespace quorl {
namespace {

// The end of a library thread: teardown, registry entry cleared, exit work,
// then `finished`. The order matters to joiners: when they see `finished`,
// every exit function, storage cleanup and exit notification of the thread
// has run. An exception from any of it (an exit function's, a failed lock)
// cannot be reported and would leave joiners waiting for ever: it ends the
// process.
void end_thread(detail::thread_data_base& record) noexcept {
  try {
    detail::tear_down_thread(&record);
    detail::set_current_thread_data(nullptr);
    // On this thread, which holds the mutexes that notify_all_at_thread_exit
    // kept locked, and before joiners wake, so a waiter that waits for a
    // ready state before joining is not blocked for ever.
    detail::perform_exit_work(record);
    lock_guard<mutex> hold(record.state_mutex);
    record.finished = true;
    record.finished_cv.notify_all();
  } catch (...) {
    std::terminate();
  }
}

// The start routine of every library thread: connects it to its record,
// runs it and ends it. thread_interrupted leaving the function ends the
// thread like a return. So does pthread_exit or a cancellation, which
// unwind the thread: it is ended, and the unwinding goes on. Any other
// exception ends the process (nothing above this frame handles it).
void* thread_proxy(void* data) {
  detail::thread_data_base* const record = static_cast<detail::thread_data_base*>(data);
  const shared_ptr<detail::thread_data_base> self = record->shared_from_this();
  record->keep_alive.reset();
  // Named before anything of the thread's own runs; a refusal (only a name
  // the platform cannot take) leaves the inherited name.
  if (!record->start_name.empty()) detail::set_own_thread_name(record->start_name.c_str());
  detail::set_current_thread_data(record);
  try {
    record->run();
  } catch (const thread_interrupted&) {
    // Ends the thread like a normal return.
  } catch (exception_detail::forced_unwind&) {
    end_thread(*record);
    throw;
  }
  end_thread(*record);
  return nullptr;
}

// Creates the thread; on failure keep_alive is cleared again. The registry
// key is made here, on the starting thread, so that the new thread can
// always register its record.
bool create_thread(detail::thread_data_base* record, const shared_ptr<detail::thread_data_base>& handle,
                   const pthread_attr_t* attributes) {
  if (detail::ensure_registry_key() != 0) return false;
  record->keep_alive = handle;
  if (pthread_create(&record->native_thread, attributes, &thread_proxy, record) != 0) {
    record->keep_alive.reset();
    return false;
  }
  return true;
}

}  // namespace

thread::thread() noexcept = default;

void thread::fail_to_start() {
  thread_record.reset();
  detail::throw_thread_resource_error(EAGAIN, "quorl::thread: the thread could not be started");
}

bool thread::start_thread_noexcept() { return create_thread(thread_record.get(), thread_record, nullptr); }

bool thread::start_thread_noexcept(const thread_attributes& attributes) {
  // Read before creating, so that no thread runs behind a start reported as
  // failed and keep_alive is never written by two threads.
  int detach_state = PTHREAD_CREATE_JOINABLE;
  if (pthread_attr_getdetachstate(&attributes.native_attributes, &detach_state) != 0) return false;
  detail::thread_data_base* const record = thread_record.get();
  const std::string_view name = attributes.get_name();
  record->start_name.assign(name.data(), name.size());
  if (!create_thread(record, thread_record, &attributes.native_attributes)) return false;
  if (detach_state == PTHREAD_CREATE_DETACHED) {
    // The thread runs detached: no other thread can reach the record through
    // the emptied handle. The flags are written under their lock all the
    // same, so that the rule has no exception.
    shared_ptr<detail::thread_data_base> taken;
    taken.swap(thread_record);
    lock_guard<mutex> hold(record->state_mutex);
    if (!record->join_claimed) {
      record->join_claimed = true;
      record->join_completed = true;
    }
  }
  return true;
}

}  // namespace quorl
