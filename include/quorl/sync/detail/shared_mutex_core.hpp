// SPDX-License-Identifier: Apache-2.0
// The reader-writer lock behind shared_mutex and shared_timed_mutex, with
// the members they share: one atomic state word for every acquire and
// release, and the hand-over of quorl/sync/detail/parked_wait.hpp for the
// waits, so that every blocking acquire is an interruption point and the
// lock makes nothing of the platform's.
//
// The state word (`state`, 32 bits):
//   bits 0-19   the count of shared holders (and of readers' increments in
//               flight, taken back when they find a writer)
//   bit 28      `entry_waiting`: threads may sleep on the parking word of
//               the object, waiting for writer_bit to clear
//   bit 29      `draining`: the entered writer may sleep on the parking
//               word of `owner`, waiting for the readers to leave
//   bit 31      `writer_bit`
// A writer that sets writer_bit has "entered": no new reader comes in, and
// the writer owns the lock once the readers already in have left. So a
// waiting writer holds new readers back and writers do not starve. Only one
// writer is entered at a time; the others wait for the bit to clear.
//
// Hand-overs: a sleeper reads its parking word, sets its bit (entry_waiting,
// draining) in the same swap that finds it cannot go on, and sleeps while
// the parking word is unchanged. A release is one compare-and-swap of the
// word that clears the bit it saw and, when it saw one, wakes that parking
// word's sleepers by address: it touches nothing of the object after its
// swap, so a thread let in may release and destroy the object at once. The
// last reader out clears `draining` in its swap, so exactly one reader
// wakes the entered writer. Each wait spins briefly before it sleeps. The
// waits are compiled into the library (src/sync/shared_mutex_core.cpp).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "quorl/detail/config.hpp"
#include "quorl/platform/detail/deadline.hpp"
#include "quorl/platform/detail/wait_word.hpp"
#include "quorl/sync/detail/parked_wait.hpp"
#include "quorl/sync/thread_annotations.hpp"
#include "quorl/system/detail/throw_errors.hpp"

namespace quorl {
namespace detail {

// The state word (above), the owner, and the steps of the holds that do not
// depend on the public type; the waits are out of line. Not for use on its
// own: shared_mutex_core gives it its public operations.
class shared_mutex_word {
 public:
  shared_mutex_word() noexcept = default;
  shared_mutex_word(const shared_mutex_word&) = delete;
  shared_mutex_word& operator=(const shared_mutex_word&) = delete;

 protected:
  ~shared_mutex_word() = default;

  static constexpr std::uint32_t reader_mask = (std::uint32_t{1} << 20) - 1;
  static constexpr std::uint32_t reader_half = std::uint32_t{1} << 19;
  static constexpr std::uint32_t entry_waiting = std::uint32_t{1} << 28;
  static constexpr std::uint32_t draining = std::uint32_t{1} << 29;
  static constexpr std::uint32_t writer_bit = std::uint32_t{1} << 31;

  // try_lock: takes it exclusively if no thread holds it and no writer
  // waits; never blocks.
  bool try_take() noexcept {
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

  // try_lock_shared: takes a shared hold if no writer holds or waits for it;
  // never blocks.
  bool try_take_shared() noexcept {
    std::uint32_t s = state.load(std::memory_order_relaxed);
    while ((s & writer_bit) == 0 && (s & reader_mask) < reader_half) {
      // acquire: the reader sees what the last writer wrote.
      if (state.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }

  bool owned_by_caller() const noexcept {
    return (state.load(std::memory_order_relaxed) & writer_bit) != 0 &&
           pthread_equal(owner.load(std::memory_order_relaxed), pthread_self());
  }

  // Clears writer_bit (an unlock, or an entered writer giving up) and
  // entry_waiting with it, and wakes the threads that slept for it (those
  // that must wait on set the bit again).
  void release_entry() noexcept {
    const std::uint32_t before = state.fetch_and(~(writer_bit | entry_waiting));
    if ((before & entry_waiting) != 0) wake_parked(this);  // by address only
  }

  // Gives one shared hold (or an increment in flight) back. The reader that
  // empties the count while the entered writer drains clears `draining` in
  // the same swap, and wakes the writer. seq_cst (release at least: the
  // reader's reads come before the next writer's writes).
  void leave_shared() noexcept {
    std::uint32_t s = state.load(std::memory_order_relaxed);
    bool wakes_writer = false;
    do {
      wakes_writer = (s & reader_mask) == 1 && (s & draining) != 0;
    } while (!state.compare_exchange_weak(s, wakes_writer ? (s - 1) & ~draining : s - 1));
    if (wakes_writer) wake_parked(&owner);  // by address only
  }

  // The slow path of every exclusive acquire: takes the lock, waiting while
  // it is not free until `d` has passed. False when it passed first; then,
  // as after an exception, nothing is held and the readers it held back are
  // let in. Each step spins briefly before it sleeps: holds are usually
  // short, and a sleep costs the sleeper and its waker a system call each.
  // `type` and `operation` name the caller in messages.
  QUORL_API bool acquire_exclusive(const deadline& d, const char* type, const char* operation);
  // The slow path of every shared acquire: takes a shared hold, waiting as
  // acquire_exclusive() does while a writer is entered. False when `d`
  // passed first; then nothing is held.
  QUORL_API bool acquire_shared_hold(const deadline& d, const char* type, const char* operation);

  wait_word state{0};  // the layout above
  // The exclusive holder; pthread_t{} (no thread's id) while none. Its
  // address names the parking word of the draining writer.
  std::atomic<pthread_t> owner{pthread_t{}};

 private:
  friend struct shared_mutex_waits;  // the steps of the waits, in src/
};

// `Type` names the public type in messages ("shared_mutex").
template <const char* Type>
class QUORL_CAPABILITY("shared_mutex") shared_mutex_core : public shared_mutex_word {
 public:
  // Makes nothing of the platform's; never throws.
  shared_mutex_core() noexcept = default;
  // REQUIRES: not held, and no thread waits for it.
  ~shared_mutex_core() = default;

  // Blocks until held exclusively. Interruption point when it has to wait.
  // Throws lock_error EDEADLK when the caller holds it exclusively already.
  // REQUIRES: the caller holds no shared hold (that would wait for itself).
  void lock() QUORL_ACQUIRE() {
    if (!try_lock()) (void)acquire(deadline::none(), "lock");
  }

  // Takes it exclusively if no thread holds it and no writer waits; never
  // blocks; false also when the caller holds it.
  bool try_lock() noexcept QUORL_TRY_ACQUIRE(true) { return try_take(); }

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
  bool try_lock_shared() noexcept QUORL_TRY_ACQUIRE_SHARED(true) { return try_take_shared(); }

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
  // acquire_exclusive and acquire_shared_hold, for this type. A hold is the
  // state word's bits: where they take it, these say so to the analysis.
  bool acquire(const deadline& d, const char* operation) QUORL_TRY_ACQUIRE(true) {
    if (!acquire_exclusive(d, Type, operation)) return false;
    assert_held();
    return true;
  }
  bool acquire_shared(const deadline& d, const char* operation) QUORL_TRY_ACQUIRE_SHARED(true) {
    if (!acquire_shared_hold(d, Type, operation)) return false;
    assert_shared_held();
    return true;
  }
};

}  // namespace detail
}  // namespace quorl
