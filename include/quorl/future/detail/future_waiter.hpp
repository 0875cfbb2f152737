// SPDX-License-Identifier: Apache-2.0
// future_waiter: one condition variable linked into the states of several
// futures, so that one thread can sleep until any (or every) one of them is
// ready, without polling.
//
// Waking works because mark_finished_internal notifies every linked waiter
// while it holds the state's guard_mutex, after setting `completed`. The
// waiter tests `completed` with the guard_mutex of every state held, and
// its wait on the waker counts it in before it releases them (the wait
// protocol of src/sync/condition_wait.cpp, with every guard as the caller's
// lock); so a state finished after the test finds the waiter counted.
//
// Lock order: the guard_mutex of every state, in ascending address order;
// then, with all of them released, the waiting thread's state_mutex (to
// unregister its wait). A notifier holds one guard_mutex and takes no lock
// to notify.
//
// The guards form a set known only at run time, which the thread-safety
// analysis cannot name: the functions that take them or read what they
// guard are marked QUORL_NO_THREAD_SAFETY_ANALYSIS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quorl/future/detail/shared_state.hpp"
#include "quorl/sync/condition_variable.hpp"
#include "quorl/sync/thread_annotations.hpp"

namespace quorl {
namespace detail {

class future_waiter {
 public:
  // `by_index[i]` is the state of the i-th future. REQUIRES: none is null.
  explicit future_waiter(std::vector<future_state_core*> by_index) : states(std::move(by_index)) {
    // Insertion into ascending address order, dropping duplicates: a handful
    // of futures, and no <algorithm> for it. Addresses compare as integers,
    // a total order (as std::less gives) on every supported platform.
    distinct.reserve(states.size());
    for (future_state_core* state : states) {
      const auto key = reinterpret_cast<std::uintptr_t>(state);
      std::size_t at = distinct.size();
      while (at > 0 && reinterpret_cast<std::uintptr_t>(distinct[at - 1]) > key) --at;
      if (at > 0 && distinct[at - 1] == state) continue;
      distinct.insert(distinct.begin() + static_cast<std::ptrdiff_t>(at), state);
    }
  }
  future_waiter(const future_waiter&) = delete;
  future_waiter& operator=(const future_waiter&) = delete;
  // Unlinks the waker from every state it was linked into.
  ~future_waiter() {
    for (std::size_t i = 0; i < links.size(); ++i) {
      lock_guard<mutex> hold(distinct[i]->guard_mutex);
      distinct[i]->linked_waiters.erase(links[i]);
    }
  }

  // The index of a ready state (the lowest one ready when it looks). When
  // none is ready but one holds a deferred function not yet started, runs
  // the first such function on the calling thread and returns its index.
  // First, the first state whose producer can run its work here (see
  // future_state_core::help) runs it.
  // Interruption point while it blocks.
  std::size_t wait_for_any() QUORL_NO_THREAD_SAFETY_ANALYSIS {
    for (future_state_core* s : states) {
      if (s->help()) break;  // that one is ready now
    }
    all_guards guards(distinct);
    for (;;) {
      for (std::size_t i = 0; i < states.size(); ++i) {
        if (states[i]->completed) return i;
      }
      for (std::size_t i = 0; i < states.size(); ++i) {
        if (states[i]->deferred_not_started()) {
          guards.unlock();
          states[i]->wait();
          return i;
        }
      }
      sleep(guards);
    }
  }

  // Returns once every state is ready, running the deferred functions not
  // yet started, and the work the producers can run here (see
  // future_state_core::help), on the calling thread. Interruption point while it blocks.
  void wait_for_all() QUORL_NO_THREAD_SAFETY_ANALYSIS {
    for (future_state_core* s : distinct) s->help();
    all_guards guards(distinct);
    for (;;) {
      future_state_core* unfinished = nullptr;
      for (future_state_core* s : distinct) {
        if (s->completed) continue;
        unfinished = s;
        if (s->deferred_not_started()) break;
      }
      if (unfinished == nullptr) return;
      if (unfinished->deferred_not_started()) {
        guards.unlock();
        unfinished->wait();
        guards.lock();
        continue;
      }
      sleep(guards);
    }
  }

 private:
  // The guard_mutex of each distinct state, taken in ascending address
  // order; released by the destructor when still held.
  class all_guards {
   public:
    explicit all_guards(const std::vector<future_state_core*>& ordered) : order(ordered) { lock(); }
    all_guards(const all_guards&) = delete;
    all_guards& operator=(const all_guards&) = delete;
    ~all_guards() {
      if (held) unlock();
    }
    // Throws lock_error when a mutex cannot be locked; then none is held.
    void lock() QUORL_NO_THREAD_SAFETY_ANALYSIS {
      std::size_t taken = 0;
      try {
        for (; taken < order.size(); ++taken) order[taken]->guard_mutex.lock();
      } catch (...) {
        while (taken > 0) order[--taken]->guard_mutex.unlock();
        throw;
      }
      held = true;
    }
    void unlock() noexcept QUORL_NO_THREAD_SAFETY_ANALYSIS {
      for (auto it = order.rbegin(); it != order.rend(); ++it) (*it)->guard_mutex.unlock();
      held = false;
    }

   private:
    const std::vector<future_state_core*>& order;
    bool held = false;
  };

  // Links the waker into every state, once. REQUIRES: all guards held.
  void link() QUORL_NO_THREAD_SAFETY_ANALYSIS {
    if (!links.empty()) return;
    links.resize(distinct.size());  // the one allocation: the entries never move after it
    for (std::size_t i = 0; i < links.size(); ++i) {
      links[i].waker = &waker;
      distinct[i]->linked_waiters.push_back(links[i]);
    }
  }

  // Sleeps on the waker with every guard released, and returns with them
  // held again. Interruption point: a pending or delivered interruption
  // throws thread_interrupted with the guards held.
  void sleep(all_guards& guards) QUORL_NO_THREAD_SAFETY_ANALYSIS {
    link();
    condition_variable_access::wait_toward(waker, guards, deadline::none());
  }

  std::vector<future_state_core*> states;    // by index, duplicates kept
  std::vector<future_state_core*> distinct;  // ascending address, no duplicates
  // links[i] is the waker's entry in distinct[i]->linked_waiters; guarded by
  // that state's guard_mutex. Empty until the first sleep, then sized once.
  std::vector<linked_waiter> links;
  condition_variable waker;
};

}  // namespace detail
}  // namespace quorl
