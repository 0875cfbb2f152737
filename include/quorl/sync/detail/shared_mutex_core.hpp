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
// wakes the entered writer. Each wait spins briefly before it sleeps.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "quorl/detail/wait_note.hpp"
#include "quorl/platform/detail/deadline.hpp"
#include "quorl/platform/detail/wait_word.hpp"
#include "quorl/sync/detail/parked_wait.hpp"
#include "quorl/sync/thread_annotations.hpp"
#include "quorl/system/detail/throw_errors.hpp"

namespace quorl {
namespace detail {

// `Type` names the public type in messages ("shared_mutex").
template <const char* Type>
class QUORL_CAPABILITY("shared_mutex") shared_mutex_core {
 public:
  // Makes nothing of the platform's; never throws.
  shared_mutex_core() noexcept = default;
  shared_mutex_core(const shared_mutex_core&) = delete;
  shared_mutex_core& operator=(const shared_mutex_core&) = delete;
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
  // let in. Each step spins briefly before it sleeps: holds are usually
  // short, and a sleep costs the sleeper and its waker a system call each.
  // A hold is the state word's bits: where this takes it, it says so to the
  // analysis with assert_held(). `operation` names the caller in messages.
  bool acquire(const deadline& d, const char* operation) QUORL_TRY_ACQUIRE(true) {
    if (try_lock()) return true;
    refuse_owner_again(operation);
    const wait_note note(wait_kind::shared_mutex_exclusive, this, &holder_of);
    if (!spin_until([this] { return try_enter(); }) && !enter_as_writer(d)) return false;
    entry_undo undo{*this};
    if (!spin_until([this] { return (state.load() & reader_mask) == 0; }) && !drain_readers(d)) return false;
    undo.entered = false;
    owner.store(pthread_self(), std::memory_order_relaxed);
    assert_held();
    return true;
  }

  // The slow path of every shared acquire: takes a shared hold, waiting as
  // acquire() does while a writer is entered. False when `d` passed first;
  // then nothing is held.
  bool acquire_shared(const deadline& d, const char* operation) QUORL_TRY_ACQUIRE_SHARED(true) {
    if (try_lock_shared()) return true;
    refuse_owner_again(operation);
    const wait_note note(wait_kind::shared_mutex_shared, this, &holder_of);
    const bool taken =
        spin_until([this] { return try_lock_shared(); }) || wait_parked(this, d, true, wait_failed, [&] {
          std::uint32_t s = state.load();
          for (;;) {
            if ((s & writer_bit) != 0) {
              if (announced(s, entry_waiting)) return false;
            } else if ((s & reader_mask) >= reader_half) {
              detail::throw_lock_error(EAGAIN, Type, operation,
                                       "the most shared holders it can count hold it");
            } else if (state.compare_exchange_weak(s, s + 1)) {
              return true;
            }
          }
        });
    if (!taken) return false;
    assert_shared_held();
    return true;
  }

 private:
  static constexpr std::uint32_t reader_mask = (std::uint32_t{1} << 20) - 1;
  static constexpr std::uint32_t reader_half = std::uint32_t{1} << 19;
  static constexpr std::uint32_t entry_waiting = std::uint32_t{1} << 28;
  static constexpr std::uint32_t draining = std::uint32_t{1} << 29;
  static constexpr std::uint32_t writer_bit = std::uint32_t{1} << 31;
  // Tests before a sleep: about as long as a short hold, well below the cost
  // of a sleep and its wake-up.
  static constexpr int spin_limit = 300;
  static constexpr const char* wait_failed = "quorl::shared_mutex: the platform wait failed";

  // Gives up an entered writer's claim on every way out but success, and
  // lets in the readers and writers it held back.
  struct entry_undo {
    ~entry_undo() {
      if (entered) core.release_entry();
    }
    shared_mutex_core& core;
    bool entered = true;
  };

  // The exclusive holder of `core` (a shared_mutex_core) for a wait's
  // description; none while it is held shared only.
  static wait_holder holder_of(const void* core) noexcept {
    const shared_mutex_core& c = *static_cast<const shared_mutex_core*>(core);
    if ((c.state.load(std::memory_order_relaxed) & writer_bit) == 0) return {};
    const pthread_t held_by = c.owner.load(std::memory_order_relaxed);
    return pthread_equal(held_by, pthread_t{}) ? wait_holder{} : wait_holder::thread(held_by);
  }

  bool owned_by_caller() const noexcept {
    return (state.load(std::memory_order_relaxed) & writer_bit) != 0 &&
           pthread_equal(owner.load(std::memory_order_relaxed), pthread_self());
  }

  void refuse_owner_again(const char* operation) const {
    if (owned_by_caller())
      detail::throw_lock_error(EDEADLK, Type, operation, "held exclusively by this thread already");
  }

  // A waiter that found it cannot go on, having read `s`: true (sleep) once
  // `bit` is set in the word, false when the word moved first (then `s` is
  // its new value: look again). seq_cst, with the releases' swaps: either a
  // release sees the bit and wakes, or this sees the release.
  bool announced(std::uint32_t& s, std::uint32_t bit) noexcept {
    return (s & bit) != 0 || state.compare_exchange_weak(s, s | bit);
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

  // Sets writer_bit if no other writer is entered; never blocks.
  bool try_enter() noexcept {
    // seq_cst: a sleeper that set entry_waiting tests the word after that.
    std::uint32_t s = state.load();
    while ((s & writer_bit) == 0) {
      if (state.compare_exchange_weak(s, s | writer_bit)) return true;
    }
    return false;
  }

  // Sets writer_bit once no other writer is entered; false when `d` passed
  // first.
  bool enter_as_writer(const deadline& d) {
    return wait_parked(this, d, true, wait_failed, [this] {
      std::uint32_t s = state.load();
      for (;;) {
        if ((s & writer_bit) != 0) {
          if (announced(s, entry_waiting)) return false;
        } else if (state.compare_exchange_weak(s, s | writer_bit)) {
          return true;
        }
      }
    });
  }

  // Waits, entered, for the readers already in to leave: true once they
  // have (then `draining` is clear).
  bool drain_readers(const deadline& d) {
    struct draining_flag {
      // Clears `draining` unless the last reader out did.
      ~draining_flag() { core.state.fetch_and(~draining); }
      shared_mutex_core& core;
    } flagged{*this};
    return wait_parked(&owner, d, true, wait_failed, [this] {
      // acquire at least: the readers' critical sections come before the
      // writer's.
      std::uint32_t s = state.load();
      while ((s & reader_mask) != 0) {
        if (announced(s, draining)) return false;
      }
      return true;
    });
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
  // The exclusive holder; pthread_t{} (no thread's id) while none. Its
  // address names the parking word of the draining writer.
  std::atomic<pthread_t> owner{pthread_t{}};
};

}  // namespace detail
}  // namespace quorl
