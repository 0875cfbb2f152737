// SPDX-License-Identifier: Apache-2.0
// The reader-writer lock behind shared_mutex and shared_timed_mutex, with
// the members they share: an atomic state word for the uncontended paths,
// quorl's mutex and condition variables for the waits, so that every
// blocking acquire is an interruption point.
//
// The state word holds the count of shared holders and `writer_bit`. A
// writer that sets the bit has "entered": no new reader comes in, and the
// writer owns the lock once the readers already in have left. So a waiting
// writer holds new readers back and writers do not starve. Only one writer
// is entered at a time; the others wait for the bit to clear.
//
// Waits: a sleeper counts itself (`sleepers`, `writer_draining`), then tests
// the word under `gate` and waits on a condition variable; a thread that
// changes the word in a way a sleeper waits for tests the count after the
// change and, if a sleeper may be there, notifies under `gate`. Both sides
// use seq_cst, so either the sleeper sees the change or the changer sees
// the sleeper, and no wake-up is lost. Each wait spins briefly first.
//
// Lock order: `gate` only; no other lock is taken under it.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "quorl/detail/thread_annotations.hpp"
#include "quorl/sync/condition_variable.hpp"
#include "quorl/sync/mutex.hpp"
#include "quorl/sync/unique_lock.hpp"
#include "quorl/system/detail/throw_errors.hpp"

namespace quorl {
namespace detail {

// The wait of the untimed acquires: until notified, interrupted or woken.
// The caller holds gate_lock, which the analysis cannot see through a
// functor; so do the timed waits below.
struct wait_without_deadline {
  bool operator()(condition_variable& cv,
                  unique_lock<mutex>& gate_lock) const QUORL_NO_THREAD_SAFETY_ANALYSIS {
    cv.wait(gate_lock);
    return true;
  }
};

// The wait of the timed acquires: false once `deadline` has passed.
template <class TimePoint>
struct wait_until_deadline {
  bool operator()(condition_variable& cv,
                  unique_lock<mutex>& gate_lock) const QUORL_NO_THREAD_SAFETY_ANALYSIS {
    return cv.wait_until(gate_lock, deadline) == cv_status::no_timeout;
  }
  const TimePoint& deadline;
};

class QUORL_CAPABILITY("shared_mutex") shared_mutex_core {
 public:
  // Throws thread_resource_error when the gate's platform mutex cannot be
  // made.
  shared_mutex_core() = default;
  shared_mutex_core(const shared_mutex_core&) = delete;
  shared_mutex_core& operator=(const shared_mutex_core&) = delete;

  // Blocks until held exclusively. Interruption point when it has to wait.
  // Throws lock_error EDEADLK when the caller holds it exclusively already.
  // REQUIRES: the caller holds no shared hold (that would wait for itself).
  void lock() QUORL_ACQUIRE() { acquire(wait_without_deadline{}); }

  // Takes it exclusively if no thread holds it and no writer waits; never
  // blocks; false also when the caller holds it.
  bool try_lock() noexcept QUORL_TRY_ACQUIRE(true) {
    std::uint32_t expected = 0;
    // acquire: the writer's critical section follows every earlier holder's.
    if (!state.compare_exchange_strong(expected, writer_bit, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
      return false;
    }
    // Relaxed: only the owner compares the owner with itself.
    owner.store(pthread_self(), std::memory_order_relaxed);
    return true;
  }

  // Throws lock_error EPERM when the caller does not hold it exclusively.
  void unlock() QUORL_RELEASE() {
    if (!owned_by_caller()) {
      detail::throw_lock_error(EPERM,
                               "quorl shared mutex unlock refused: not held exclusively by this thread");
    }
    owner.store(pthread_t{}, std::memory_order_relaxed);
    // Only writer_bit: readers that found it set may still be taking their
    // increments back. seq_cst, with the sleepers' increment before their
    // test: either this thread sees a sleeper or the sleeper sees the bit
    // clear.
    state.fetch_and(~writer_bit);
    if (sleepers.load() != 0) notify_entry();
  }

  // Blocks until held shared, alongside other readers, while no writer holds
  // it or waits for it. Interruption point when it has to wait. Throws
  // lock_error EDEADLK when the caller holds it exclusively, EAGAIN when the
  // count of shared holders is exhausted.
  void lock_shared() QUORL_ACQUIRE_SHARED() {
    // acquire: the reader sees what the last writer wrote. One increment,
    // taken back below when a writer is entered, or when the count has
    // reached reader_half, the most shared holders counted: increments in
    // flight, one per thread, then never reach writer_bit.
    const std::uint32_t s = state.fetch_add(1, std::memory_order_acquire);
    if ((s & (writer_bit | reader_half)) == 0) return;
    leave_shared(state.fetch_sub(1));
    acquire_shared(wait_without_deadline{});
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
      detail::throw_lock_error(EPERM, "quorl shared mutex unlock_shared refused: no shared hold");
    }
    // seq_cst (release at least: the reader's reads come before the next
    // writer's writes), for leave_shared's test of writer_draining.
    leave_shared(state.fetch_sub(1));
  }

  // Tell the thread-safety analysis that the calling thread holds the mutex
  // exclusively, or shared, for code that runs under it where the analysis
  // cannot see the lock (a wait's predicate). Check nothing at run time.
  void assert_held() const noexcept QUORL_ASSERT_CAPABILITY(this) {}
  void assert_shared_held() const noexcept QUORL_ASSERT_SHARED_CAPABILITY(this) {}

 protected:
  // Takes the lock exclusively, waiting with `wait(cv, gate_lock)` (false
  // once its deadline has passed) while it is not free. False when the
  // deadline passed first; then, as after an exception, nothing is held and
  // the readers it held back are let in.
  // Each step spins briefly before it sleeps: holds are usually short, and a
  // sleep costs the sleeper and its waker a system call each.
  // The analysis sees the holds through the public functions' annotations;
  // in here they are the state word's bits, which it cannot follow.
  template <class Wait>
  bool acquire(Wait wait) QUORL_NO_THREAD_SAFETY_ANALYSIS {
    if (try_lock()) return true;
    refuse_owner_again();
    unique_lock<mutex> gate_lock(gate, defer_lock);
    if (!spin_until([this] { return try_enter(); })) {
      gate_lock.lock();
      if (!enter_as_writer(wait, gate_lock)) return false;
    }
    entry_undo undo{*this, gate_lock};
    if (!spin_until([this] { return readers_gone(); })) {
      if (!gate_lock.owns_lock()) gate_lock.lock();
      if (!drain_readers(wait, gate_lock)) return false;
    }
    undo.entered = false;
    owner.store(pthread_self(), std::memory_order_relaxed);
    return true;
  }

  // Takes a shared hold, waiting as acquire() does while a writer is entered.
  // False when the deadline passed first; then nothing is held.
  template <class Wait>
  bool acquire_shared(Wait wait) QUORL_NO_THREAD_SAFETY_ANALYSIS {
    if (try_lock_shared()) return true;
    refuse_owner_again();
    if (spin_until([this] { return try_lock_shared(); })) return true;
    unique_lock<mutex> gate_lock(gate);
    sleeper_count counted(sleepers);
    for (bool timed_out = false;; timed_out = !wait(entry_cv, gate_lock)) {
      std::uint32_t s = state.load();
      while ((s & writer_bit) == 0) {
        if ((s & reader_mask) >= reader_half) {
          detail::throw_lock_error(EAGAIN, "quorl shared mutex has the most shared holders it can count");
        }
        if (state.compare_exchange_weak(s, s + 1)) return true;
      }
      if (timed_out) return false;
    }
  }

 private:
  static constexpr std::uint32_t writer_bit = std::uint32_t{1} << 31;
  static constexpr std::uint32_t reader_mask = writer_bit - 1;
  static constexpr std::uint32_t reader_half = writer_bit >> 1;
  // Tests before a sleep: about as long as a short hold, well below the cost
  // of a sleep and its wake-up.
  static constexpr int spin_limit = 300;

  // Counts a thread that may sleep on entry_cv for its scope.
  struct sleeper_count {
    explicit sleeper_count(std::atomic<std::uint32_t>& c) : count(c) { count.fetch_add(1); }
    ~sleeper_count() { count.fetch_sub(1); }
    std::atomic<std::uint32_t>& count;
  };

  // Marks the entered writer as possibly asleep on drain_cv for its scope.
  struct draining_flag {
    explicit draining_flag(std::atomic<bool>& f) : flag(f) { flag.store(true); }
    ~draining_flag() { flag.store(false); }
    std::atomic<bool>& flag;
  };

  // Gives up an entered writer's claim on every way out but success.
  struct entry_undo {
    ~entry_undo() {
      if (!entered) return;
      core.state.fetch_and(~writer_bit);
      // Wake the readers and writers it held back. Every way out here holds
      // the gate but a failed lock of it; only then is the notify sent
      // without it.
      core.entry_cv.notify_all();
    }
    shared_mutex_core& core;
    unique_lock<mutex>& gate_lock;
    bool entered = true;
  };

  bool owned_by_caller() const noexcept {
    return (state.load(std::memory_order_relaxed) & writer_bit) != 0 &&
           pthread_equal(owner.load(std::memory_order_relaxed), pthread_self());
  }

  void refuse_owner_again() const {
    if (owned_by_caller()) {
      detail::throw_lock_error(EDEADLK, "quorl shared mutex is held exclusively by this thread already");
    }
  }

  // After a shared hold was given back from `before` (by a seq_cst change):
  // the last reader out lets an entered writer in.
  void leave_shared(std::uint32_t before) {
    // seq_cst, as the writer sets its flag before it tests the count: either
    // the writer sees no reader or this thread sees it sleeping.
    if ((before & reader_mask) == 1 && (before & writer_bit) != 0 && writer_draining.load()) {
      lock_guard<mutex> hold(gate);
      drain_cv.notify_one();
    }
  }

  // Sets writer_bit if no other writer is entered; never blocks.
  bool try_enter() noexcept {
    // seq_cst: a sleeper counted in `sleepers` tests the word after that.
    std::uint32_t s = state.load();
    while ((s & writer_bit) == 0) {
      if (state.compare_exchange_weak(s, s | writer_bit)) return true;
    }
    return false;
  }

  // True once the readers already in have left.
  bool readers_gone() const noexcept {
    // seq_cst (acquire at least: the readers' critical sections come before
    // the writer's), after writer_draining was set.
    return (state.load() & reader_mask) == 0;
  }

  // Sets writer_bit once no other writer is entered. REQUIRES: gate held.
  template <class Wait>
  bool enter_as_writer(Wait& wait, unique_lock<mutex>& gate_lock) {
    sleeper_count counted(sleepers);
    for (bool timed_out = false;; timed_out = !wait(entry_cv, gate_lock)) {
      if (try_enter()) return true;
      if (timed_out) return false;
    }
  }

  // Waits, entered, for the readers already in to leave. REQUIRES: gate held.
  template <class Wait>
  bool drain_readers(Wait& wait, unique_lock<mutex>& gate_lock) {
    draining_flag flagged(writer_draining);
    for (bool timed_out = false;; timed_out = !wait(drain_cv, gate_lock)) {
      if (readers_gone()) return true;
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

  void notify_entry() {
    lock_guard<mutex> hold(gate);
    entry_cv.notify_all();
  }

  std::atomic<std::uint32_t> state{0};       // writer_bit | count of shared holders
  std::atomic<std::uint32_t> sleepers{0};    // threads that may sleep on entry_cv
  std::atomic<bool> writer_draining{false};  // the entered writer may sleep on drain_cv
  // The exclusive holder; pthread_t{} (no thread's id) while none.
  std::atomic<pthread_t> owner{pthread_t{}};
  mutex gate;
  condition_variable entry_cv;  // readers and writers waiting for writer_bit to clear
  condition_variable drain_cv;  // the entered writer waiting for the readers to leave
};

}  // namespace detail
}  // namespace quorl
