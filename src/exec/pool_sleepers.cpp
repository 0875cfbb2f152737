// SPDX-License-Identifier: Apache-2.0
// The parking and waking of a thread pool's idle workers (the protocol is
// described in quorl/exec/detail/pool_sleepers.hpp).
#include "quorl/exec/detail/pool_sleepers.hpp"

#include "quorl/detail/wait_note.hpp"
#include "quorl/platform/detail/deadline.hpp"
#include "quorl/platform/detail/wait_word.hpp"
#include "quorl/sync/unique_lock.hpp"

namespace quorl {
namespace detail {

void pool_sleepers::pick(sleeper& me) noexcept {
  for (sleeper** link = &parked; *link != nullptr; link = &(*link)->next) {
    if (*link == &me) {
      *link = me.next;
      break;
    }
  }
  me.listed = false;
  me.next = nullptr;
  // One step: a searcher more and a parked worker less, so that a pusher
  // that reads the state after it sees somebody searching.
  state.fetch_add(1 - one_parked);
  // Release: the woken worker's next look follows everything before the wake.
  me.picked.store(1, std::memory_order_release);
}

bool pool_sleepers::park(sleeper& me) noexcept {
  lock_guard<mutex> hold(guard);
  me.picked.store(0, std::memory_order_relaxed);
  me.next = parked;
  me.listed = true;
  parked = &me;
  // Sequentially consistent, before the caller's second look at the queues.
  return (state.fetch_add(one_parked - 1) & searching_mask) == 1;
}

void pool_sleepers::unpark(sleeper& me) noexcept {
  lock_guard<mutex> hold(guard);
  if (me.listed) pick(me);
}

void pool_sleepers::sleep(sleeper& me) noexcept {
  const wait_note note(wait_kind::pool, this);
  // The word only moves from 0 to 1 while the worker is parked; a spurious
  // return re-tests it.
  while (me.picked.load(std::memory_order_acquire) == 0) wait_on_word(me.picked, 0, deadline::none(), false);
}

void pool_sleepers::wake_one() noexcept {
  sleeper* woken = nullptr;
  {
    lock_guard<mutex> hold(guard);
    // Somebody searching now takes over (see the header); nobody parked:
    // nothing to do.
    if ((state.load() & searching_mask) != 0 || parked == nullptr) return;
    woken = parked;
    pick(*woken);
  }
  // The sleeper record lives as long as the pool, which outlives its
  // workers and every post() and submit() running on it.
  wake_word(&woken->picked, 1);
}

void pool_sleepers::wake_all() noexcept { wake_some(UINT32_MAX); }

void pool_sleepers::wake_some(std::uint32_t count) noexcept {
  // Nobody parked: nothing to do, no lock taken. Sequentially consistent,
  // for wake_all: a worker that counted itself parked after this load sees
  // the pool closed in its second look.
  if ((state.load() >> parked_shift) == 0) return;
  lock_guard<mutex> hold(guard);
  // Woken under the guard: a picked worker may leave its sleep at once and
  // park again, relinking itself, before a wake after the guard.
  for (; count != 0 && parked != nullptr; --count) {
    sleeper* const woken = parked;
    pick(*woken);
    wake_word(&woken->picked, 1);
  }
}

}  // namespace detail
}  // namespace quorl
