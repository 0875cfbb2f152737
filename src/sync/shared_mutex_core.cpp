// SPDX-License-Identifier: Apache-2.0
// The waits of the reader-writer lock: the writer's entry and drain, and
// the readers' wait while a writer is entered. The state word and the
// hand-overs are told in shared_mutex_core.hpp.
#include "quorl/sync/detail/shared_mutex_core.hpp"

#include "quorl/detail/wait_note.hpp"

namespace quorl {
namespace detail {

struct shared_mutex_waits {
  using word = shared_mutex_word;

  // Tests before a sleep: about as long as a short hold, well below the
  // cost of a sleep and its wake-up.
  static constexpr int spin_limit = 300;
  static constexpr const char* wait_failed = "quorl::shared_mutex: the platform wait failed";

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

  // The exclusive holder of `lock` (a shared_mutex_word) for a wait's
  // description; none while it is held shared only.
  static wait_holder holder_of(const void* lock) noexcept {
    const word& m = *static_cast<const word*>(lock);
    if ((m.state.load(std::memory_order_relaxed) & word::writer_bit) == 0) return {};
    const pthread_t held_by = m.owner.load(std::memory_order_relaxed);
    return pthread_equal(held_by, pthread_t{}) ? wait_holder{} : wait_holder::thread(held_by);
  }

  static void refuse_owner_again(const word& m, const char* type, const char* operation) {
    if (m.owned_by_caller())
      throw_lock_error(EDEADLK, type, operation, "held exclusively by this thread already");
  }

  // A waiter that found it cannot go on, having read `s`: true (sleep) once
  // `bit` is set in the word, false when the word moved first (then `s` is
  // its new value: look again). seq_cst, with the releases' swaps: either a
  // release sees the bit and wakes, or this sees the release.
  static bool announced(word& m, std::uint32_t& s, std::uint32_t bit) noexcept {
    return (s & bit) != 0 || m.state.compare_exchange_weak(s, s | bit);
  }

  // Sets writer_bit if no other writer is entered; never blocks.
  static bool try_enter(word& m) noexcept {
    // seq_cst: a sleeper that set entry_waiting tests the word after that.
    std::uint32_t s = m.state.load();
    while ((s & word::writer_bit) == 0) {
      if (m.state.compare_exchange_weak(s, s | word::writer_bit)) return true;
    }
    return false;
  }

  // Sets writer_bit once no other writer is entered; false when `d` passed
  // first.
  static bool enter_as_writer(word& m, const deadline& d) {
    return wait_parked(&m, d, true, wait_failed, [&m] {
      std::uint32_t s = m.state.load();
      for (;;) {
        if ((s & word::writer_bit) != 0) {
          if (announced(m, s, word::entry_waiting)) return false;
        } else if (m.state.compare_exchange_weak(s, s | word::writer_bit)) {
          return true;
        }
      }
    });
  }

  // Waits, entered, for the readers already in to leave: true once they
  // have (then `draining` is clear).
  static bool drain_readers(word& m, const deadline& d) {
    struct draining_flag {
      // Clears `draining` unless the last reader out did.
      ~draining_flag() { lock.state.fetch_and(~word::draining); }
      word& lock;
    } flagged{m};
    return wait_parked(&m.owner, d, true, wait_failed, [&m] {
      // acquire at least: the readers' critical sections come before the
      // writer's.
      std::uint32_t s = m.state.load();
      while ((s & word::reader_mask) != 0) {
        if (announced(m, s, word::draining)) return false;
      }
      return true;
    });
  }
};

bool shared_mutex_word::acquire_exclusive(const deadline& d, const char* type, const char* operation) {
  using waits = shared_mutex_waits;
  if (try_take()) return true;
  waits::refuse_owner_again(*this, type, operation);
  const wait_note note(wait_kind::shared_mutex_exclusive, this, &waits::holder_of);
  if (!waits::spin_until([this] { return waits::try_enter(*this); }) && !waits::enter_as_writer(*this, d)) {
    return false;
  }
  // Gives up the entered writer's claim on every way out but success, and
  // lets in the readers and writers it held back.
  struct entry_undo {
    ~entry_undo() {
      if (entered) lock.release_entry();
    }
    shared_mutex_word& lock;
    bool entered = true;
  } undo{*this};
  if (!waits::spin_until([this] { return (state.load() & reader_mask) == 0; }) &&
      !waits::drain_readers(*this, d)) {
    return false;
  }
  undo.entered = false;
  owner.store(pthread_self(), std::memory_order_relaxed);
  return true;
}

bool shared_mutex_word::acquire_shared_hold(const deadline& d, const char* type, const char* operation) {
  using waits = shared_mutex_waits;
  if (try_take_shared()) return true;
  waits::refuse_owner_again(*this, type, operation);
  const wait_note note(wait_kind::shared_mutex_shared, this, &waits::holder_of);
  return waits::spin_until([this] { return try_take_shared(); }) ||
         wait_parked(this, d, true, waits::wait_failed, [&] {
           std::uint32_t s = state.load();
           for (;;) {
             if ((s & writer_bit) != 0) {
               if (waits::announced(*this, s, entry_waiting)) return false;
             } else if ((s & reader_mask) >= reader_half) {
               throw_lock_error(EAGAIN, type, operation, "the most shared holders it can count hold it");
             } else if (state.compare_exchange_weak(s, s + 1)) {
               return true;
             }
           }
         });
}

}  // namespace detail
}  // namespace quorl
