// SPDX-License-Identifier: Apache-2.0
// The reader-writer lock behind shared_mutex and shared_timed_mutex, with
// the members they share: one atomic state word for the uncontended paths
// and for every hand-over, quorl's mutex and condition variables for the
// waits, so that every blocking acquire is an interruption point.
//
// The state word (`state`, 32 bits):
//   bits 0-19   the count of shared holders (and of readers' increments in
//               flight, taken back when they find a writer)
//   bits 20-26  releasers still inside a notification (`notifier_unit`)
//   bit 27      `destroying`: the destructor waits for the notifiers
//   bit 28      `entry_waiting`: threads may sleep on entry_cv
//   bit 29      `draining`: the entered writer may sleep on drain_cv
//   bit 31      `writer_bit`
// A writer that sets writer_bit has "entered": no new reader comes in, and
// the writer owns the lock once the readers already in have left. So a
// waiting writer holds new readers back and writers do not starve. Only one
// writer is entered at a time; the others wait for the bit to clear.
//
// Hand-overs: a sleeper sets its bit (entry_waiting, draining) under `gate`
// before its last test of the word, and waits on its condition under
// `gate`. A release is one compare-and-swap of the word that sees those bits
// at the same instant: with no sleeper it is the release's last touch of the
// object; with one, the same swap counts the releaser as a notifier, which
// then notifies under `gate` and counts itself out, and the destructor waits
// until no notifier is counted. So a thread let in may release and destroy
// the object at once, while the releaser is still inside its call. The last
// reader out clears `draining` in its swap, so exactly one reader notifies
// the entered writer. Each wait spins briefly before it sleeps.
//
// Lock order: `gate` only; no other lock is taken under it.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "quorl/platform/detail/deadline.hpp"
#include "quorl/platform/detail/wait_word.hpp"
#include "quorl/platform/yield.hpp"
#include "quorl/sync/condition_variable.hpp"
#include "quorl/sync/detail/deadline_wait.hpp"
#include "quorl/sync/mutex.hpp"
#include "quorl/sync/thread_annotations.hpp"
#include "quorl/sync/unique_lock.hpp"
#include "quorl/system/detail/throw_errors.hpp"

namespace quorl {
namespace detail {

// `Type` names the public type in messages ("shared_mutex").
template <const char* Type>
class QUORL_CAPABILITY("shared_mutex") shared_mutex_core {
 public:
  // Throws thread_resource_error when the gate's platform mutex cannot be
  // made.
  shared_mutex_core() = default;
  shared_mutex_core(const shared_mutex_core&) = delete;
  shared_mutex_core& operator=(const shared_mutex_core&) = delete;
  // REQUIRES: not held, and no thread waits for it. Returns once the
  // releasers still notifying the last waiters have left.
  ~shared_mutex_core() {
    std::uint32_t seen = state.fetch_or(destroying) | destroying;
    while ((seen & notifier_mask) != 0) {
      (void)wait_on_word(state, seen, deadline::none(), false);
      seen = state.load();
    }
  }

  // Blocks until held exclusively. Interruption point when it has to wait.
  // Throws lock_error EDEADLK when the caller holds it exclusively already.
  // REQUIRES: the caller holds no shared hold (that would wait for itself).
  void lock() QUORL_ACQUIRE() {
    if (!try_lock()) (void)acquire(deadline::none(), "lock");
  }

  // Takes it exclusively if no thread holds it and no writer waits; never
  // blocks; false also when the caller holds it.
  bool try_lock() noexcept QUORL_TRY_ACQUIRE(true) {
    std::uint32_t s = 0;
    // acquire: the writer's critical section follows every earlier holder's.
    // The first try expects a word without flags, the common case.
    while (!state.compare_exchange_weak(s, s | writer_bit, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
      if ((s & (writer_bit | reader_mask)) != 0) return false;
    }
    // Relaxed: only the owner compares the owner with itself.
    owner.store(pthread_self(), std::memory_order_relaxed);
    return true;
  }

  // Throws lock_error EPERM when the caller does not hold it exclusively.
  void unlock() QUORL_RELEASE() {
    if (!owned_by_caller()) {
      detail::throw_lock_error(EPERM, Type, "unlock", "not held exclusively by this thread");
    }
    owner.store(pthread_t{}, std::memory_order_relaxed);
    release_entry();
  }

  // Blocks until held shared, alongside other readers, while no writer holds
  // it or waits for it. Interruption point when it has to wait. Throws
  // lock_error EDEADLK when the caller holds it exclusively, EAGAIN when the
  // count of shared holders is exhausted.
  void lock_shared() QUORL_ACQUIRE_SHARED() {
    // acquire: the reader sees what the last writer wrote. One increment,
    // taken back below when a writer is entered, or when the count has
    // reached reader_half, the most shared holders counted: increments in
    // flight, one per thread, then never reach the bits above the count.
    const std::uint32_t s = state.fetch_add(1, std::memory_order_acquire);
    if ((s & (writer_bit | reader_half)) == 0) return;
    leave_shared();
    (void)acquire_shared(deadline::none(), "lock_shared");
  }

  // Takes a shared hold if no writer holds or waits for it; never blocks.
  bool try_lock_shared() noexcept QUORL_TRY_ACQUIRE_SHARED(true) {
    std::uint32_t s = state.load(std::memory_order_relaxed);
    while ((s & writer_bit) == 0 && (s & reader_mask) < reader_half) {
      // acquire: the reader sees what the last writer wrote.
      if (state.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }

  // Gives one shared hold back. Throws lock_error EPERM when no thread holds
  // it shared; then nothing changes. REQUIRES: the caller holds it shared
  // (an unlock by a thread without a hold while others hold it shared is not
  // detected).
  void unlock_shared() QUORL_RELEASE_SHARED() {
    // Relaxed: a correct caller's own hold keeps the count above zero, so
    // this test only catches an unlock when no thread holds it shared.
    if ((state.load(std::memory_order_relaxed) & reader_mask) == 0) {
      detail::throw_lock_error(EPERM, Type, "unlock_shared", "no thread holds it shared");
    }
    leave_shared();
  }

  // Tell the thread-safety analysis that the calling thread holds the mutex
  // exclusively, or shared, for code that runs under it where the analysis
  // cannot see the lock (a wait's predicate). Check nothing at run time.
  void assert_held() const noexcept QUORL_ASSERT_CAPABILITY(this) {}
  void assert_shared_held() const noexcept QUORL_ASSERT_SHARED_CAPABILITY(this) {}

 protected:
  // The slow path of every exclusive acquire: takes the lock, waiting while
  // it is not free until `d` has passed. False when it passed first; then,
  // as after an exception, nothing is held and the readers it held back are
  // let in. `operation` names the caller in messages. Each step spins briefly before it sleeps: holds are
  // usually short, and a sleep costs the sleeper and its waker a system call each. The analysis sees the
  // holds through the public functions' annotations; in here they are the state word's bits, which it cannot
  // follow.
  bool acquire(const deadline& d, const char* operation) QUORL_NO_THREAD_SAFETY_ANALYSIS {
    if (try_lock()) return true;
    refuse_owner_again(operation);
    unique_lock<mutex> gate_lock(gate, defer_lock);
    if (!spin_until([this] { return try_enter(); })) {
      gate_lock.lock();
      if (!enter_as_writer(d, gate_lock)) return false;
    }
    entry_undo undo{*this, gate_lock};
    if (!spin_until([this] { return (state.load() & reader_mask) == 0; })) {
      if (!gate_lock.owns_lock()) gate_lock.lock();
      if (!drain_readers(d, gate_lock)) return false;
    }
    undo.entered = false;
    owner.store(pthread_self(), std::memory_order_relaxed);
    return true;
  }

  // The slow path of every shared acquire: takes a shared hold, waiting as
  // acquire() does while a writer is entered. False when `d` passed first;
  // then nothing is held.
  bool acquire_shared(const deadline& d, const char* operation) QUORL_NO_THREAD_SAFETY_ANALYSIS {
    if (try_lock_shared()) return true;
    refuse_owner_again(operation);
    if (spin_until([this] { return try_lock_shared(); })) return true;
    unique_lock<mutex> gate_lock(gate);
    entry_sleeper counted(*this);
    for (bool timed_out = false;; timed_out = !wait_until_deadline(entry_cv, gate_lock, d)) {
      std::uint32_t s = state.load();
      while ((s & writer_bit) == 0) {
        if ((s & reader_mask) >= reader_half) {
          detail::throw_lock_error(EAGAIN, Type, operation, "the most shared holders it can count hold it");
        }
        if (state.compare_exchange_weak(s, s + 1)) return true;
      }
      if (timed_out) return false;
    }
  }

 private:
  static constexpr std::uint32_t reader_mask = (std::uint32_t{1} << 20) - 1;
  static constexpr std::uint32_t reader_half = std::uint32_t{1} << 19;
  static constexpr std::uint32_t notifier_unit = std::uint32_t{1} << 20;
  static constexpr std::uint32_t notifier_mask = std::uint32_t{0x7f} << 20;
  static constexpr std::uint32_t destroying = std::uint32_t{1} << 27;
  static constexpr std::uint32_t entry_waiting = std::uint32_t{1} << 28;
  static constexpr std::uint32_t draining = std::uint32_t{1} << 29;
  static constexpr std::uint32_t writer_bit = std::uint32_t{1} << 31;
  // Tests before a sleep: about as long as a short hold, well below the cost
  // of a sleep and its wake-up.
  static constexpr int spin_limit = 300;

  // Counts a thread that may sleep on entry_cv for its scope, and keeps
  // entry_waiting set while one is counted. REQUIRES: gate held on both
  // ends (the waits hold it again on every way out).
  struct entry_sleeper {
    explicit entry_sleeper(shared_mutex_core& c) QUORL_NO_THREAD_SAFETY_ANALYSIS : core(c) {
      if (core.entry_sleepers++ == 0) core.state.fetch_or(entry_waiting);
    }
    ~entry_sleeper() QUORL_NO_THREAD_SAFETY_ANALYSIS {
      if (--core.entry_sleepers == 0) core.state.fetch_and(~entry_waiting);
    }
    entry_sleeper(const entry_sleeper&) = delete;
    entry_sleeper& operator=(const entry_sleeper&) = delete;
    shared_mutex_core& core;
  };

  // Gives up an entered writer's claim on every way out but success, and
  // lets in the readers and writers it held back. The gate is given up
  // first: the release notifies under it.
  struct entry_undo {
    ~entry_undo() {
      if (!entered) return;
      if (gate_lock.owns_lock()) gate_lock.unlock();
      core.release_entry();
    }
    shared_mutex_core& core;
    unique_lock<mutex>& gate_lock;
    bool entered = true;
  };

  bool owned_by_caller() const noexcept {
    return (state.load(std::memory_order_relaxed) & writer_bit) != 0 &&
           pthread_equal(owner.load(std::memory_order_relaxed), pthread_self());
  }

  void refuse_owner_again(const char* operation) const {
    if (owned_by_caller())
      detail::throw_lock_error(EDEADLK, Type, operation, "held exclusively by this thread already");
  }

  // `next` counted as one more notifier, or false while the notifier count
  // is full (then the caller reloads and tries again).
  static bool add_notifier(std::uint32_t s, std::uint32_t& next) noexcept {
    if ((s & notifier_mask) == notifier_mask) {
      this_thread::yield();
      return false;
    }
    next += notifier_unit;
    return true;
  }

  // Clears writer_bit (an unlock, or an entered writer giving up). seq_cst,
  // with the sleepers' setting of entry_waiting before their test: either
  // the swap sees the bit, and this thread notifies, or the sleeper sees
  // writer_bit clear.
  void release_entry() noexcept {
    std::uint32_t s = state.load(std::memory_order_relaxed);
    for (;;) {
      std::uint32_t next = s & ~writer_bit;
      if ((s & entry_waiting) != 0 && !add_notifier(s, next)) {
        s = state.load(std::memory_order_relaxed);
      } else if (state.compare_exchange_weak(s, next)) {
        break;
      }
    }
    if ((s & entry_waiting) != 0) notify_and_leave(entry_cv);
  }

  // Gives one shared hold (or an increment in flight) back. The reader that
  // empties the count while the entered writer drains clears `draining` and
  // counts itself a notifier in the same swap. seq_cst (release at least:
  // the reader's reads come before the next writer's writes).
  void leave_shared() noexcept {
    std::uint32_t s = state.load(std::memory_order_relaxed);
    bool wakes_writer = false;
    for (;;) {
      wakes_writer = (s & reader_mask) == 1 && (s & draining) != 0;
      std::uint32_t next = wakes_writer ? (s - 1) & ~draining : s - 1;
      if (wakes_writer && !add_notifier(s, next)) {
        s = state.load(std::memory_order_relaxed);
      } else if (state.compare_exchange_weak(s, next)) {
        break;
      }
    }
    if (wakes_writer) notify_and_leave(drain_cv);
  }

  // A counted notifier's notification and its last touch: counts itself out
  // and, when the destructor waits and this was the last, wakes it by
  // address only.
  void notify_and_leave(condition_variable& cv) noexcept {
    {
      lock_guard<mutex> hold(gate);
      cv.notify_all();
    }
    const std::uint32_t before = state.fetch_sub(notifier_unit);
    if ((before & destroying) != 0 && (before & notifier_mask) == notifier_unit) wake_word(&state, INT_MAX);
  }

  // Sets writer_bit if no other writer is entered; never blocks.
  bool try_enter() noexcept {
    // seq_cst: a sleeper that set entry_waiting tests the word after that.
    std::uint32_t s = state.load();
    while ((s & writer_bit) == 0) {
      if (state.compare_exchange_weak(s, s | writer_bit)) return true;
    }
    return false;
  }

  // Sets writer_bit once no other writer is entered. REQUIRES: gate held.
  bool enter_as_writer(const deadline& d, unique_lock<mutex>& gate_lock) QUORL_NO_THREAD_SAFETY_ANALYSIS {
    entry_sleeper counted(*this);
    for (bool timed_out = false;; timed_out = !wait_until_deadline(entry_cv, gate_lock, d)) {
      if (try_enter()) return true;
      if (timed_out) return false;
    }
  }

  // Waits, entered, for the readers already in to leave: true once they
  // have (then `draining` is clear). REQUIRES: gate held.
  bool drain_readers(const deadline& d, unique_lock<mutex>& gate_lock) QUORL_NO_THREAD_SAFETY_ANALYSIS {
    struct draining_flag {
      // Clears `draining` unless the last reader out did (then it notifies,
      // counted, and no other reader will).
      ~draining_flag() {
        std::uint32_t s = core.state.load();
        while ((s & draining) != 0 && !core.state.compare_exchange_weak(s, s & ~draining)) {
        }
      }
      shared_mutex_core& core;
    } flagged{*this};
    // seq_cst, with the readers' swaps: the last reader out sees the bit,
    // or this thread sees the count empty.
    state.fetch_or(draining);
    for (bool timed_out = false;; timed_out = !wait_until_deadline(drain_cv, gate_lock, d)) {
      // acquire at least: the readers' critical sections come before the
      // writer's.
      const std::uint32_t s = state.load();
      if ((s & reader_mask) == 0 || (s & draining) == 0) return true;
      if (timed_out) return false;
    }
  }

  // Tests `done` a bounded number of times; true as soon as it holds. No
  // pause instruction between tests: under virtualisation it can trap to
  // the hypervisor and cost a microsecond or more.
  template <class Done>
  static bool spin_until(Done done) noexcept {
    for (int i = 0; i < spin_limit; ++i) {
      if (done()) return true;
    }
    return false;
  }

  wait_word state{0};  // the layout above
  // The exclusive holder; pthread_t{} (no thread's id) while none.
  std::atomic<pthread_t> owner{pthread_t{}};
  mutex gate;
  int entry_sleepers QUORL_GUARDED_BY(gate) = 0;  // threads that may sleep on entry_cv
  condition_variable entry_cv;                    // readers and writers waiting for writer_bit to clear
  condition_variable drain_cv;                    // the entered writer waiting for the readers to leave
};

}  // namespace detail
}  // namespace quorl
