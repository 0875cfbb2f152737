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
#include <vector>

#include "quorl/detail/config.hpp"
#include "quorl/future/detail/shared_state.hpp"
#include "quorl/sync/condition_variable.hpp"
#include "quorl/sync/thread_annotations.hpp"

namespace quorl {
namespace detail {

class future_waiter {
 public:
  // `by_index[i]` is the state of the i-th future. REQUIRES: none is null.
  QUORL_API explicit future_waiter(std::vector<future_state_core*> by_index);
  future_waiter(const future_waiter&) = delete;
  future_waiter& operator=(const future_waiter&) = delete;
  // Unlinks the waker from every state it was linked into.
  QUORL_API ~future_waiter();

  // The index of a ready state (the lowest one ready when it looks). When
  // none is ready but one holds a deferred function not yet started, runs
  // the first such function on the calling thread and returns its index.
  // First, the first state whose producer can run its work here (see
  // future_state_core::help) runs it.
  // Interruption point while it blocks.
  QUORL_API std::size_t wait_for_any() QUORL_NO_THREAD_SAFETY_ANALYSIS;

  // Returns once every state is ready, running the deferred functions not
  // yet started, and the work the producers can run here (see
  // future_state_core::help), on the calling thread. Interruption point while it blocks.
  QUORL_API void wait_for_all() QUORL_NO_THREAD_SAFETY_ANALYSIS;

 private:
  // The guard_mutex of each distinct state, taken in ascending address
  // order; released by the destructor when still held.
  class all_guards;

  // Links the waker into every state, once. REQUIRES: all guards held.
  void link() QUORL_NO_THREAD_SAFETY_ANALYSIS;

  // Sleeps on the waker with every guard released, and returns with them
  // held again. Interruption point: a pending or delivered interruption
  // throws thread_interrupted with the guards held.
  void sleep(all_guards& guards) QUORL_NO_THREAD_SAFETY_ANALYSIS;

  std::vector<future_state_core*> states;    // by index, duplicates kept
  std::vector<future_state_core*> distinct;  // ascending address, no duplicates
  // links[i] is the waker's entry in distinct[i]->linked_waiters; guarded by
  // that state's guard_mutex. Empty until the first sleep, then sized once.
  std::vector<linked_waiter> links;
  condition_variable waker;
};
}  // namespace detail
}  // namespace quorl
