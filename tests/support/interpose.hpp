// SPDX-License-Identifier: Apache-2.0
// The one test interposer of the failure tests (the quorl_test_interpose
// library). interpose.cpp defines the platform calls listed in `call` (and,
// except under ThreadSanitizer, whose runtime owns them, the mutex and key
// calls and the global operator new) inside the test executable; the
// library's calls resolve to these definitions through the dynamic linker,
// and so do the inline mutex and condition code compiled into the tests.
// Unless armed, every call is forwarded to the real function (or to a
// sanitizer's interceptor of it, when one is linked in).
//
// A fault is armed per call kind: the nth matching call from then on returns
// the chosen error number instead of doing its work, `times` calls in a row,
// and the kind is disarmed again. Matching can be narrowed to one object
// (the call's first argument: the mutex, condition word, thread, key,
// attribute object or requested duration) and to the arming thread. An
// observer sees every call of its kind, armed or not.
//
// Adding a function: name it in `call`, and define it in interpose.cpp
// through note(), perform() and forward_target() as the others are.
#pragma once

#include <pthread.h>

#include <cerrno>
#include <new>
#include <stdexcept>

namespace faults {

enum class call {
  pthread_create,
  pthread_mutex_init,
  pthread_mutex_lock,
  futex_wait,  // syscall(SYS_futex, word, FUTEX_WAIT_BITSET...): the object is the word
  pthread_key_create,
  pthread_attr_getdetachstate,
  futex_wake,  // syscall(SYS_futex, word, FUTEX_WAKE[_BITSET]...): observed only, never failed
  nanosleep,   // a failure returns -1 with errno set to the error; error 0 returns 0 at once
  // quorl::io's platform calls; a failure returns -1 with errno set. The
  // object is the descriptor (as a pointer-sized number; none for eventfd).
  eventfd,
  ppoll,    // the object is the pollfd array
  preadv2,  // io::read's and readv's attempt
  accept4,
  count,
};

// `times` for a fault that lasts until it is disarmed.
constexpr int until_disarmed = -1;

struct plan {
  int nth = 1;                      // 1: the next matching call
  int error = EAGAIN;               // what the failing call returns
  const void* object = nullptr;     // match only calls on this object; null: any object
  bool calling_thread_only = true;  // match only calls from the thread that armed
  // Perform the real call first and then report `error`: a wait that blocked
  // and was woken, but failed. Only meaningful for the waits.
  bool after_real_call = false;
  int times = 1;  // consecutive matching calls that fail, or until_disarmed
};

void arm(call which, const plan& p);
void disarm(call which);
void disarm_all();
// Whether the fault armed last for `which` has been injected.
bool fired(call which);
// Matching calls seen since `which` was armed last (the failing one included).
int matching_calls(call which);
// Every call of `which` since the process started, armed or not.
long calls_seen(call which);

// Called at every call of `which` (on the calling thread, before the call is
// failed or made) with its first two arguments; null to stop observing.
using observer = void (*)(const void* first, const void* second);
void observe(call which, observer o);

// Calls of pthread_mutex_destroy on `object` since the last reset (observed,
// never failed): shows that a constructor undid what it had made.
void watch_mutex_destroy(const void* object);
int mutex_destroy_calls();

// The nth operator new call on the calling thread from now on throws
// std::bad_alloc (1: the next one); other threads are not affected.
void fail_allocation(long nth);
// Disarms; returns whether the armed allocation failure was injected.
bool disarm_allocation();
// Allocations counted on the arming thread since fail_allocation.
long allocations_seen();

// Totals over the whole run, for the summary that tests print.
long platform_faults_injected();
long allocation_faults_injected();

// Runs `op` once for each n = 1, 2, ... with the nth allocation of the
// calling thread failing, until a run completes without reaching n.
// `op` returns normally or throws std::bad_alloc; any other exception
// escapes. `check(failed)` runs after each attempt, disarmed, with whether
// it ended in std::bad_alloc. Returns the number of allocations a complete
// run makes (the number of faults injected by the sweep).
template <class Op, class Check>
long sweep_allocations(Op op, Check check) {
  for (long n = 1;; ++n) {
    bool failed = false;
    fail_allocation(n);
    try {
      op();
    } catch (const std::bad_alloc&) {
      failed = true;
    }
    const bool injected = disarm_allocation();
    check(failed);
    if (failed != injected) throw std::logic_error("bad_alloc without an injected fault, or a swallowed one");
    if (!injected) return n - 1;
  }
}

}  // namespace faults
