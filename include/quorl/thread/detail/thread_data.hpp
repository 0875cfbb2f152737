// SPDX-License-Identifier: Apache-2.0
// The per-thread record: everything the library keeps for one thread (its
// join state, exit work, storage and interruption state), the element types
// of its lists, the adopted record of threads the library did not start, and
// the registry lookup that finds the calling thread's record.
#pragma once

#include <pthread.h>

#include <atomic>
#include <map>
#include <utility>
#include <vector>

#include "quorl/detail/config.hpp"
#include "quorl/smart_ptr/shared_ptr.hpp"
#include "quorl/sync/detail/condition_variable_decl.hpp"
#include "quorl/sync/mutex.hpp"
#include "quorl/sync/thread_annotations.hpp"
#include "quorl/thread/detail/thread_debug.hpp"
#include "quorl/thread/detail/thread_name_buffer.hpp"

namespace quorl {
namespace detail {

class shared_state_base;
struct interruption_callback_node;

// Base of the functions run by a thread's teardown. Owned by the record
// once added: called once, then deleted.
class thread_exit_function_base {
 public:
  virtual ~thread_exit_function_base() = default;
  virtual void operator()() = 0;
};

// One entry of a record's exit-function list, newest first.
struct exit_callback_node {
  thread_exit_function_base* exit_function;  // owned; may be null
  exit_callback_node* next;                  // the entry registered before
};

// One thread's value for one storage key. The cleanup is the call
// cleanup_caller(cleanup_function, stored_value), made only when both of
// the last two are non-null.
struct tss_data_node {
  using cleanup_func_t = void (*)(void*);
  using cleanup_caller_t = void (*)(cleanup_func_t, void*);

  cleanup_caller_t cleanup_caller;
  cleanup_func_t cleanup_function;
  void* stored_value;
};

// The record. Shared by the thread handle, the running thread and itself
// (keep_alive); the last owner destroys it, on its own thread.
//
// Lock order: a caller's mutex, then the calling thread's own state_mutex,
// never both at once in a wait; an interrupter holds only the target's.
class QUORL_API thread_data_base : public enable_shared_from_this<thread_data_base> {
 public:
  thread_data_base() = default;
  thread_data_base(const thread_data_base&) = delete;
  thread_data_base& operator=(const thread_data_base&) = delete;

  // Performs the exit notifications and ready-at-exit states still
  // registered, then destroys the members (storage entries without cleanup).
  virtual ~thread_data_base();
  // Runs the thread's function.
  virtual void run() = 0;
  // Registers `m` to be unlocked and then `cv` notified at the record's exit.
  virtual void notify_all_at_thread_exit(condition_variable* cv, mutex* m) {
    exit_notifications.emplace_back(cv, m);
  }

  // Set while the record must outlive every other owner; written by the
  // starting thread around pthread_create, then only by the record's thread.
  shared_ptr<thread_data_base> keep_alive;
  pthread_t native_thread{};  // written by pthread_create
  mutex state_mutex;
  condition_variable finished_cv;  // notified when finished / join_completed is set
  bool finished QUORL_GUARDED_BY(state_mutex) = false;
  bool join_claimed QUORL_GUARDED_BY(state_mutex) = false;
  bool join_completed QUORL_GUARDED_BY(state_mutex) = false;
  // The lists below and interruption_on are touched only by the record's own
  // thread while it runs, and by the destructor.
  exit_callback_node* exit_callbacks = nullptr;
  std::map<const void*, tss_data_node> storage_slots;
  std::vector<std::pair<condition_variable*, mutex*>> exit_notifications;
  std::vector<shared_ptr<shared_state_base>> exit_ready_states;
  bool interruption_on = true;

  // The record's side of the interruption request
  // (src/thread/interruption.cpp); the waiting side registers through the
  // view the registry keeps of state_mutex, interruption_on,
  // interruption_pending and waiting_word (src/sync/current_waiter.hpp).
  // Sets the request and wakes the registered wait, if any, under
  // state_mutex (and no other lock): never blocks on a wait. Calls the
  // interruption callbacks when the request was not pending already.
  QUORL_API void request_interruption();
  // request_interruption in its two halves, for a caller that holds a lock
  // its target's callbacks may take: post_interruption sets the request and
  // wakes the wait (no user code; state_mutex only) and returns whether
  // callbacks are due (the request is new and the thread has callbacks);
  // call_interruption_callbacks then calls the callbacks, to be called with
  // no lock held, only after a post that returned true.
  QUORL_API bool post_interruption();
  QUORL_API void call_interruption_callbacks();
  // Takes a pending request: true once per request. Only the record's own
  // thread takes; interrupters only set.
  bool take_interruption() noexcept {
    // Relaxed test first: nothing pending is the common case.
    return interruption_pending.load(std::memory_order_relaxed) && interruption_pending.exchange(false);
  }

  // Set by interrupters (under state_mutex), cleared by the record's thread.
  std::atomic<bool> interruption_pending{false};
  // The word of the condition the record's thread waits on, registered while
  // interruption is enabled; set by its thread, cleared by it under
  // state_mutex, read by interrupters under state_mutex.
  std::atomic<detail::wait_word*> waiting_word{nullptr};
  // The wake descriptor (quorl::io) the record's thread polls beside its own
  // descriptor, or -1; set and cleared by its thread, taken (exchanged for
  // -1) and made readable by interrupters under state_mutex.
  std::atomic<int> waiting_descriptor{-1};
  // The name the thread gives itself before its function runs; written by
  // the starting thread before pthread_create.
  thread_name_buffer start_name;
  // The thread's interruption callbacks, newest first; guarded by state_mutex.
  interruption_callback_node* interruption_callbacks = nullptr;
  // What the debugging views read of the thread (thread_debug.hpp).
  thread_debug_state debug;
};

static_assert(sizeof(std::atomic<bool>) == sizeof(bool), "the pending flag keeps the size of a bool");

// The record adopted for a thread the library did not start: interruption
// disabled, owns itself until the thread ends, performs no exit work.
class externally_launched_thread final : public thread_data_base {
 public:
  externally_launched_thread() {
    interruption_on = false;
    debug.interruption_enabled.store(false, std::memory_order_relaxed);
  }
  ~externally_launched_thread() override {
    exit_notifications.clear();
    while (!exit_ready_states.empty()) exit_ready_states.pop_back();
  }
  void run() override {}
  // Nobody would ever unlock `m` for an adopted thread, so it is unlocked at
  // once and nothing is notified: the outcome of a thread without a record.
  // The caller's lock handed `m` over, which the analysis cannot follow.
  void notify_all_at_thread_exit(condition_variable*, mutex* m) override QUORL_NO_THREAD_SAFETY_ANALYSIS {
    m->unlock();
  }
};

// Whether `record` is the adopted record of a thread the library did not
// start (which performs no exit work), rather than a started thread's.
inline bool is_adopted(const thread_data_base& record) noexcept {
  return dynamic_cast<const externally_launched_thread*>(&record) != nullptr;
}

// The calling thread's record, or null. Never creates one.
QUORL_API thread_data_base* get_current_thread_data();

}  // namespace detail
}  // namespace quorl
