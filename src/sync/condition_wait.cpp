// SPDX-License-Identifier: Apache-2.0
// The steps of a condition wait and the condition's destructor: the one
// owner of the wait protocol between a waiter, its notifiers and the
// interrupters of its thread.
//
// A waiter: counts itself in `waiters` and reads `sequence` under the
// caller's lock, registers (when interruptible), releases the caller's
// lock, sleeps while `sequence` is unchanged, unregisters under its own
// state_mutex, counts itself out (its last touch of the condition), and
// takes the caller's lock back. A notifier that changed the state under the
// caller's lock either finds the waiter counted and moves `sequence` after
// the waiter read it, or the waiter saw the change before waiting.
#include <climits>

#include "quorl/detail/wait_note.hpp"
#include "quorl/sync/condition_variable.hpp"
#include "quorl/thread/detail/thread_data.hpp"

namespace quorl {
namespace detail {
namespace {

// The last touch: counts the waiter out and, when the destructor waits for
// the count to drain and this was the last, wakes it by address only.
void count_out(condition_variable& cv) noexcept {
  wait_word& waiters = condition_variable_access::waiters(cv);
  if (waiters.fetch_sub(1) == (condition_variable::destroying | 1)) wake_word(&waiters, 1);
}

}  // namespace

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

int sleep_wait(const wait_ticket& ticket, const deadline& until) {
  // A registered waiter can be woken alone by its interrupter.
  const std::uint32_t mask = ticket.record != nullptr ? wake_bit_of(ticket.record) : every_waiter;
  const wait_note note(wait_kind::condition, ticket.cv);
  return wait_on_word(condition_variable_access::sequence(*ticket.cv), ticket.seen, until, true, mask);
}

void abandon_wait(const wait_ticket& ticket) noexcept {
  if (ticket.record != nullptr) ticket.record->unregister_wait();
  count_out(*ticket.cv);
}

bool end_wait(const wait_ticket& ticket) noexcept {
  abandon_wait(ticket);
  return ticket.record != nullptr && ticket.record->take_interruption();
}

}  // namespace detail

condition_variable::~condition_variable() {
  // Woken waiters on their way out hold no lock until their last touch, so
  // this wait ends whatever the caller holds.
  std::uint32_t seen = waiters.fetch_or(destroying) | destroying;
  while (seen != destroying) {
    detail::wait_on_word(waiters, seen, detail::deadline::none(), false);
    seen = waiters.load();
  }
}

}  // namespace quorl
