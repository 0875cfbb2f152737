// SPDX-License-Identifier: Apache-2.0
// The pieces a state needs to chain work on its result and to reach the
// code producing it: continuation_node (a step run once a state is ready),
// the per-thread runner that keeps chains of ready steps from recursing
// without bound, cancel_hook (what a producer installs so that a cancel
// reaches it) and running_step (which thread runs a step, so that a cancel
// interrupts that thread while, and only while, it runs the step).
#pragma once

#include <atomic>

#include "quorl/detail/config.hpp"
#include "quorl/smart_ptr/shared_ptr.hpp"
#include "quorl/sync/mutex.hpp"
#include "quorl/sync/unique_lock.hpp"
#include "quorl/thread/detail/thread_data.hpp"

namespace quorl {
namespace detail {

class future_state_core;

// A step chained on a state. Linked into at most one state's list at a time
// (through `next`, which only the lists' owners touch: the state and the
// runner); the state calls run() once it is ready, with none of its locks
// held. A node owns itself: run() either links it elsewhere or releases what
// keeps it alive.
class continuation_node {
 public:
  continuation_node() = default;
  continuation_node(const continuation_node&) = delete;
  continuation_node& operator=(const continuation_node&) = delete;
  virtual void run() = 0;

 protected:
  // Virtual only so that strict builds (-Wnon-virtual-dtor) stay quiet: a
  // node is destroyed by its own derived type, never through this base.
  virtual ~continuation_node() = default;

 private:
  friend class future_state_core;
  friend class continuation_runner;

  // Guarded by the guard_mutex of the state the node is linked into; owned
  // by the runner's thread once the state handed the list over.
  continuation_node* next = nullptr;
};

// Runs ready steps on the calling thread. A step that makes another state
// ready runs that state's steps inline, nested, up to max_depth levels;
// deeper ones are queued and run by the outermost level once the current
// step returns, still on this thread. So a chain of any length made ready at
// once runs in bounded stack. A step that waits for a result whose step is
// queued here runs the queued steps first (run_queued, called by the
// waits), so that wait ends at any depth.
class continuation_runner {
 public:
  static constexpr int max_depth = 16;

  // Runs the steps of `list` (linked by `next`, in order), now or, when
  // nested too deep, after the current step.
  QUORL_API static void run(continuation_node* list);

  // Runs the steps this thread has queued (and those they queue), in order,
  // now: a wait calls it before it blocks, since its result's step may be
  // among them and would otherwise only run after the wait returned.
  // Returns whether it ran any.
  QUORL_API static bool run_queued();

 private:
  struct depth_guard;

  // The calling thread's runner.
  static continuation_runner& current();
  static void run_list(continuation_node* list);
  void enqueue(continuation_node* list);
  continuation_node* take_queue();

  int depth = 0;
  continuation_node* queue_head = nullptr;  // steps deferred by depth, in order
  continuation_node* queue_tail = nullptr;
};

// What a producer installs on its state so that a cancel of the state's
// future reaches it. request_cancel is called with the state's guard_mutex
// held (through `lock`) and only while no result is stored; it may release
// `lock` (for instance to store thread_interrupted itself). It returns
// whether a request was made. An installed hook stays valid until the state
// holds a result or the hook is removed under guard_mutex.
class cancel_hook {
 public:
  virtual bool request_cancel(unique_lock<mutex>& lock) = 0;

 protected:
  ~cancel_hook() = default;
};

// Which thread runs a step, so that a cancel interrupts it while, and only
// while, it runs that step. Fields are guarded by the mutex the owner names
// (the guard_mutex of the step's state).
//
// Lock order: that guard_mutex, then the runner's state_mutex (taken by
// interrupt, which never blocks on a wait); the runner's interruption
// callbacks run with neither held.
class running_step {
 public:
  // Marks the calling thread as the step's runner.
  // REQUIRES: the owner's mutex held.
  void enter() noexcept {
    runner = get_current_thread_data();
    interrupted = false;
  }
  // Interrupts the runner if it can be interrupted (a thread the library
  // started): records the request and wakes its wait; returns whether a
  // request was made. When the runner's interruption callbacks are due,
  // `callbacks_due` receives its record: they are user code, so the caller
  // calls them (call_interruption_callbacks) once it released the owner's
  // mutex. Recording the request under that mutex keeps it from landing
  // after leave(). REQUIRES: the owner's mutex held, between enter() and
  // leave().
  QUORL_API bool interrupt(shared_ptr<thread_data_base>& callbacks_due);
  // Ends the step: no later cancel reaches the runner. Returns whether a
  // request made by interrupt() may still be pending on the calling thread.
  // REQUIRES: the owner's mutex held; called by the runner.
  bool leave() noexcept {
    runner = nullptr;
    return interrupted;
  }
  // Drops an interruption request still pending on the calling thread, so
  // that a cancel aimed at a finished step does not reach the next one.
  // Call without the owner's mutex, after leave() returned true.
  QUORL_API static void discard_pending_interruption() noexcept;

 private:
  thread_data_base* runner = nullptr;  // the running thread's record, or null
  bool interrupted = false;            // interrupt() made a request in this run
};

}  // namespace detail
}  // namespace quorl
