// SPDX-License-Identifier: Apache-2.0
// The steps of a condition wait and the condition's destructor: the one
// owner of the wait protocol between a waiter, its notifiers and the
// interrupters of its thread. The other waits of the library (the parked
// waits of latch, semaphore and barrier, quorl::io's descriptor waits)
// register with the record in the same way.
//
// State. The condition has two words. `sequence` is what waiters sleep on:
// every notification that finds a waiter moves it, and so does an
// interrupter of a registered waiter. `waiters` counts the waiters from
// before their read of `sequence` to their last touch of the condition;
// its top bit, `destroying`, is set by the destructor. The waiting thread's
// record holds `waiting_word` (the `sequence` it sleeps on, while the wait
// is registered) and `interruption_pending`, which its waits reach through
// the registry's view (current_waiter.hpp); each record has a wake bit of
// its own (wake_bit_of its address).
//
// A waiter (detail::condition_wait, over the file-local steps below):
//   begin_wait   under the caller's lock: counts itself in `waiters`,
//                reads `sequence`; when interruption is enabled, stores
//                `waiting_word` and then reads `interruption_pending`: a
//                pending request is taken and thrown here, with nothing left
//                counted or registered and the caller's lock still held
//   (unlock)     releases the caller's lock through its view
//   sleep_wait   sleeps while `sequence` is unchanged, woken by any
//                notification or by a wake with its record's bit
//   end_wait     unregisters under its own state_mutex, then counts itself
//                out of `waiters`: its last touch of the condition; takes a
//                request when it was registered and one is pending
//   (relock)     takes the caller's lock back, then throws a taken request
// A notifier reads `waiters` and, when a waiter is counted, moves
// `sequence` and wakes its sleepers by address (notify_all_deferred wakes
// after the caller's unlock).
// An interrupter (thread_data_base::post_interruption), under the target's
// state_mutex: sets `interruption_pending`, reads `waiting_word` and, when
// the target is registered, moves that `sequence`; after the unlock it
// wakes, by address, the sleepers that carry the target's bit.
//
// Why nothing is lost. A notifier changed the waited-for state under the
// caller's mutex: either the waiter saw the change before it waited, or it
// was counted and had read `sequence` first, so the notifier finds it
// counted (a relaxed read suffices: the mutex orders the two) and moves the
// word after the waiter's read; the sleep then returns at once or is woken.
// The registration and the request are each a store followed by a read of
// the other's word, all sequentially consistent, so either the waiter sees
// the request (and throws before sleeping) or the interrupter sees the
// registration, which follows the waiter's read of `sequence`.
//
// Why nothing is touched after it is gone. A waiter unregisters only under
// its state_mutex, which the interrupter holds across its read of
// `waiting_word` and its move, and counts out only after unregistering: the
// condition that an interrupter moves is still alive. Every wake is by
// address only, harmless on freed memory. A woken waiter touches nothing
// of the condition after its count-out, and a notifier nothing after its
// move but the wake by address, so a thread whose wait returned may destroy
// the condition at once. The destructor sets `destroying` and sleeps until
// the count has drained; the last count-out wakes it by address. Woken
// waiters take no lock of the caller's on their way out, so the destructor
// returns whatever the caller holds.
//
// Lock order: the caller's mutex, then, with it released, the waiting
// thread's own state_mutex (to unregister). An interrupter holds its
// target's state_mutex only. No step holds two locks.
#include <cerrno>
#include <climits>
#include <exception>

#include "quorl/detail/wait_note.hpp"
#include "quorl/sync/condition_variable.hpp"
#include "quorl/sync/mutex.hpp"
#include "quorl/system/detail/throw_errors.hpp"
#include "sync/current_waiter.hpp"

namespace quorl {
namespace detail {
namespace {

// One wait in progress, from begin_wait to end_wait or abandon_wait.
struct wait_ticket {
  condition_variable* cv;
  waiting_thread* record;  // the waiter's record when registered, else null
  std::uint32_t seen;      // `sequence` as read under the caller's lock
};

// The last touch: counts the waiter out and, when the destructor waits for
// the count to drain and this was the last, wakes it by address only.
void count_out(condition_variable& cv) noexcept {
  wait_word& waiters = condition_variable_access::waiters(cv);
  if (waiters.fetch_sub(1) == (condition_variable_access::destroying | 1)) wake_word(&waiters, 1);
}

// The steps of one wait; the caller's lock is held around begin_wait and
// released around sleep_wait.
//
// Counts the waiter in, reads the sequence and, when interruption is enabled,
// registers the wait in the calling thread's record. A pending request is
// taken instead (nothing left registered or counted): throws
// thread_interrupted.
wait_ticket begin_wait(condition_variable& cv) {
  waiting_thread* const record = interruptible_waiting_thread();
  // Relaxed count and read: the caller's lock orders both against every
  // notifier that changed the state under it; register_wait (sequentially
  // consistent, so a release) orders the read before an interrupter's move.
  wait_word& sequence = condition_variable_access::sequence(cv);
  condition_variable_access::waiters(cv).fetch_add(1, std::memory_order_relaxed);
  const wait_ticket ticket{&cv, record, sequence.load(std::memory_order_relaxed)};
  if (record != nullptr && record->register_wait(&sequence)) {
    record->unregister_wait();
    count_out(cv);
    record->take_interruption();  // pending: only this thread takes
    throw thread_interrupted();
  }
  return ticket;
}

// Sleeps until the sequence moves, a deadline passes or a signal; 0,
// ETIMEDOUT or the platform's error. A cancellation point.
int sleep_wait(const wait_ticket& ticket, const deadline& until) {
  // A registered waiter can be woken alone by its interrupter.
  const std::uint32_t mask = ticket.record != nullptr ? ticket.record->wake_bit() : every_waiter;
  const wait_note note(wait_kind::condition, ticket.cv);
  return wait_on_word(condition_variable_access::sequence(*ticket.cv), ticket.seen, until, true, mask);
}

// Unregisters, then counts the waiter out: the wait's last touch of the
// condition. Leaves a pending request pending.
void abandon_wait(const wait_ticket& ticket) noexcept {
  if (ticket.record != nullptr) ticket.record->unregister_wait();
  count_out(*ticket.cv);
}

// As abandon_wait, and returns whether an interruption request was taken
// (one is taken when the wait was registered and one is pending).
bool end_wait(const wait_ticket& ticket) noexcept {
  abandon_wait(ticket);
  return ticket.record != nullptr && ticket.record->take_interruption();
}

}  // namespace

bool waiting_thread::register_wait(wait_word* word) noexcept {
  waiting_word->store(word);
  return interruption_pending->load();
}

void waiting_thread::unregister_wait() noexcept {
  // noexcept: a registration that outlived its wait would let an interrupter
  // write a condition that may be gone, so a failing lock ends the process.
  try {
    lock_guard<mutex> hold(*state_mutex);
    waiting_word->store(nullptr, std::memory_order_relaxed);  // under the lock every reader holds
  } catch (...) {
    std::terminate();
  }
}

// The lock is taken back on every way out: also when the platform thread is
// cancelled in the sleep (its unwinding passes through the handler below and
// goes on). A request taken on the way out is reported with the lock held
// (wait_outcome::interrupted), for the caller to throw.
wait_outcome condition_wait(condition_variable& cv, const lock_view& lock, const deadline& until) {
  const wait_ticket ticket = begin_wait(cv);
  try {
    lock.unlock(lock.object);
  } catch (...) {
    abandon_wait(ticket);
    throw;
  }
  int r = 0;
  try {
    r = sleep_wait(ticket, until);
  } catch (...) {
    abandon_wait(ticket);
    lock.lock(lock.object);
    throw;
  }
  const bool interrupted = end_wait(ticket);
  lock.lock(lock.object);
  if (interrupted) return wait_outcome::interrupted;
  if (r == 0) return wait_outcome::woken;
  if (r == ETIMEDOUT && !until.is_none()) return wait_outcome::timed_out;
  throw_condition_error(r, until.is_none()
                               ? "quorl::condition_variable::wait failed in the platform wait"
                               : "quorl::condition_variable::do_wait_until failed in the platform wait");
}

}  // namespace detail

condition_variable::~condition_variable() {
  // Woken waiters on their way out hold no lock until their last touch, so
  // this wait ends whatever the caller holds.
  constexpr std::uint32_t destroying = detail::condition_variable_access::destroying;
  std::uint32_t seen = waiters.fetch_or(destroying) | destroying;
  while (seen != destroying) {
    detail::wait_on_word(waiters, seen, detail::deadline::none(), false);
    seen = waiters.load();
  }
}

}  // namespace quorl
