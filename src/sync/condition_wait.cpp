// SPDX-License-Identifier: Apache-2.0
// The condition wait and the condition's destructor: the one owner of the
// wait protocol between a waiter, its notifiers and the interrupters of its
// thread.
//
// A waiter: counts itself in `waiters` and reads `sequence` under the
// caller's lock, registers (when interruptible), releases the caller's
// lock, sleeps while `sequence` is unchanged, unregisters under its own
// state_mutex, counts itself out (its last touch of the condition), and
// takes the caller's lock back. A notifier that changed the state under the
// caller's lock either finds the waiter counted and moves `sequence` after
// the waiter read it, or the waiter saw the change before waiting.
#include <cerrno>
#include <climits>

#include "quorl/sync/condition_variable.hpp"
#include "quorl/system/detail/throw_errors.hpp"
#include "quorl/thread/detail/thread_data.hpp"

namespace quorl {
namespace detail {
namespace {

// One wait in progress, from begin_wait to end_wait or abandon_wait.
struct wait_ticket {
  condition_variable* cv;
  thread_data_base* record;  // the waiter's record when registered, else null
  std::uint32_t seen;        // `sequence` as read under the caller's lock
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
  thread_data_base* record = get_current_thread_data();
  if (record != nullptr && !record->interruption_on) record = nullptr;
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
  const std::uint32_t mask = ticket.record != nullptr ? wake_bit_of(ticket.record) : every_waiter;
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

// The lock is taken back on every way out: also when the platform thread is
// cancelled in the sleep (its unwinding passes through the handler below and
// goes on). A request taken on the way out is delivered with the lock held.
bool condition_wait(condition_variable& cv, const lock_view& lock, const deadline& until) {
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
  if (interrupted) throw thread_interrupted();
  if (r == 0) return true;
  if (r == ETIMEDOUT && !until.is_none()) return false;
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
