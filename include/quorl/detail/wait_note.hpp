// SPDX-License-Identifier: Apache-2.0
// The wait description a blocking call publishes in its thread's record for
// the debugging views (quorl/debug): what kind of wait, on which object,
// and who holds that object when the primitive knows it. One wait_note line
// sits at each blocking slow path; fast paths publish nothing.
#pragma once

#include "quorl/detail/config.hpp"

// Where the reader of a holder pays for the waiter's fence (see
// published_wait): a process-wide fence that the platform offers.
#if defined(__linux__) && defined(__x86_64__)
#define QUORL_ASYMMETRIC_WAIT_FENCE 1
#else
#define QUORL_ASYMMETRIC_WAIT_FENCE 0
#endif

namespace quorl {
namespace detail {

// What a blocked thread waits in. The waits on a group (pool, scope) are
// held by the group's threads; a future's wait by the thread running its
// task (see thread_debug_state::producing).
enum class wait_kind : unsigned char {
  none,
  condition,
  join,
  sleep,
  future,
  mutex,
  shared_mutex_shared,
  shared_mutex_exclusive,
  latch,
  barrier,
  semaphore,
  queue_push,
  queue_pop,
  pool,
  scope,
  io,
};

// The thread that holds what a wait waits for: by its pthread_t, or by its
// platform thread id (the POSIX mutexes keep that one).
struct wait_holder {
  enum class by : unsigned char { none, thread, platform_id };
  by type = by::none;
  unsigned long long value = 0;

  // `t` is a pthread_t.
  template <class Thread>
  static wait_holder thread(Thread t) noexcept {
    return {by::thread, value_of(t)};
  }

 private:
  // pthread_t is an integer on some platforms and a pointer on others.
  static unsigned long long value_of(unsigned long t) noexcept { return t; }
  template <class T>
  static unsigned long long value_of(T* t) noexcept {
    return reinterpret_cast<__UINTPTR_TYPE__>(t);
  }
};

// Reads the current holder of `object` (the object a wait published). A
// reader of the wait calls it only while the waiter cannot leave its wait,
// so the object is alive; it must only load words of the object.
using holder_reader = wait_holder (*)(const void* object) noexcept;

// The wait a thread publishes in its record (thread_debug_state::wait),
// written only by that thread: `kind` is none while it runs, and the other
// fields describe its wait while it is not. Publishing stores the object,
// the holder when there is one, then the kind (release); retracting stores
// none. So a wait without a holder costs two stores to publish and one to
// retract, and nothing else is reset: the kind says which of the other
// fields the wait wrote (holder_bit; stamped_bit, stored with the kind
// again, release, after the stamp when the wait first sleeps). No count is
// kept (it would chain every wait to the last one's store).
//
// A reader holds a waiter inside its wait while it reads: it counts itself
// in `readers`, runs a fence, reads, and uncounts itself; a waiter leaving
// stores none, then looks at `readers` and stays while a reader is counted.
// This is Dekker's handshake: each side stores, then loads what the other
// stored, with a fence between. On Linux x86-64 the waiter's fence is a
// compiler barrier only and the reader pays for both, with a process-wide
// fence (membarrier) that makes every running thread's earlier stores
// visible; elsewhere both use a full fence. Either the reader sees the
// waiter's none, or the waiter sees the reader and waits for it. So from
// the reader's fence on, the waiter finishes at most the publication it
// is in, then leaves no wait until the reader is done: a reader that sees
// a kind holds that wait's fields, whole, and the waited object is alive
// while it calls `holder`.
//
// Every access to these fields is atomic, through the compiler's __atomic
// builtins, which keeps this header (included by every blocking primitive)
// free of <atomic>.
struct published_wait {
  // A wait_kind, with holder_bit when `holder` belongs to this wait and
  // stamped_bit once `since` and `serial` do (set by note_wait_sleeps).
  unsigned char kind = 0;
  // Readers holding the thread in its wait.
  mutable unsigned readers = 0;
  const void* object = nullptr;
  holder_reader holder = nullptr;
  // When the wait first slept, as a cheap stamp (src/platform's
  // wait_stamp_now, which a snapshot turns into steady-clock time); the
  // wait's with stamped_bit only: waits that return without sleeping read
  // no clock.
  long long since = 0;
  // The number of the wait, given with `since`: the thread's count of waits
  // that slept.
  unsigned serial = 0;

  static constexpr unsigned char holder_bit = 0x80;
  static constexpr unsigned char stamped_bit = 0x40;
};
// The kinds stay below the bits (wait_kind::io is the last).
static_assert(static_cast<unsigned char>(wait_kind::io) < published_wait::stamped_bit,
              "wait_kind overlaps a flag");

// The calling thread's published wait, or null when it has no record; set
// with its registry entry. Initial-exec: read without a call.
extern QUORL_API __attribute__((tls_model("initial-exec"))) __thread published_wait* current_published_wait;

// Stamps the calling thread's published wait with the time and a number,
// unless stamped already: called right before a blocking call sleeps.
// Never blocks.
QUORL_API void note_wait_sleeps() noexcept;
// Returns once no reader counts itself in `wait.readers`: the slow half of
// leaving a wait, taken only while a snapshot is being taken.
QUORL_API void await_wait_readers(const published_wait& wait) noexcept;
// The holder of the POSIX mutex `native` (a pthread_mutex_t*) as the
// platform reports it; none where the platform does not say.
QUORL_API wait_holder mutex_holder(const void* native) noexcept;

// Publishes a wait in the calling thread's record for its scope, unless
// the thread has no record or an enclosing call published its wait already
// (the outer, more specific wait is kept). Never blocks, never throws.
class wait_note {
 public:
  wait_note(wait_kind kind, const void* object, holder_reader holder = nullptr) noexcept
      : wait(current_published_wait) {
    if (wait == nullptr) return;
    if (__atomic_load_n(&wait->kind, __ATOMIC_RELAXED) != 0) {
      wait = nullptr;
      return;
    }
    __atomic_store_n(&wait->object, object, __ATOMIC_RELAXED);
    auto published = static_cast<unsigned char>(kind);
    // Usually a constant: the test folds away where the note is inlined.
    if (holder != nullptr) {
      __atomic_store_n(&wait->holder, holder, __ATOMIC_RELAXED);
      published |= published_wait::holder_bit;
    }
    // Release: a reader that sees the kind sees the fields above.
    __atomic_store_n(&wait->kind, published, __ATOMIC_RELEASE);
  }
  wait_note(const wait_note&) = delete;
  wait_note& operator=(const wait_note&) = delete;
  ~wait_note() {
    if (wait == nullptr) return;
    // The waiter's half of the handshake (store, fence, load).
    __atomic_store_n(&wait->kind, static_cast<unsigned char>(wait_kind::none), __ATOMIC_RELAXED);
#if QUORL_ASYMMETRIC_WAIT_FENCE
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
#else
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
#endif
    // Acquire: a reader that already left had its reads of the object
    // happen before the waiter leaves (a plain load on x86-64).
    if (__atomic_load_n(&wait->readers, __ATOMIC_ACQUIRE) != 0) await_wait_readers(*wait);
  }

 private:
  published_wait* wait;  // null when this note published nothing
};

}  // namespace detail
}  // namespace quorl
