// SPDX-License-Identifier: Apache-2.0
/// \class quorl::bounded_queue
/// quorl::bounded_queue: a closable multi-producer, multi-consumer FIFO of a
/// capacity fixed at construction, whose blocking pushes and pops are
/// interruption points; with queue_op_status and queue_closed.
///
/// The queue is lock-free: a push claims the next position only once its
/// slot is free and a pop the oldest only once its item is there, each by one
/// compare-and-swap, and then builds or moves out the item of its position in
/// the slot ring (detail::ring_buffer, which tells the algorithm). A caller
/// that finds the ring full or empty polls briefly, then sleeps on the one
/// slot whose hand-over it waits for; that hand-over wakes the slot's
/// sleepers by address. No lock is taken, so no item's copy or move runs
/// under one, and an item's constructor may use the queue.
///
/// Lifetime: a caller that returned with what it waited for may destroy the
/// queue at once. The call that let it go touches nothing of the queue after
/// that but a wake by address (a slot's hand-over). Callers that blocked,
/// close() and a push whose item threw count themselves in `inside` until
/// their last touch, and the destructor waits for that count to drain: after
/// a close(), woken callers may still be on their way out.
///
/// Interruption: push(), pop(), push_for/until() and pop_for/until() are
/// interruption points when they block (a pending request is delivered
/// before blocking, one arriving while blocked wakes the caller); a call that
/// finds room, an item or a closed queue does not block and is not one. An
/// interrupted pop consumes nothing and an interrupted push stores nothing
/// (a caller claims a position only when it can finish at once), and a
/// hand-over wakes every sleeper of its slot, so no item or room is
/// stranded: nothing is lost or delivered twice, and the order is kept.
///
/// Memory ordering: everything a thread did before the push that stored an
/// item happens before everything the thread whose pop returns that item
/// does after it; everything a popper did before its pop returned happens
/// before the push that reuses the item's slot returns. close() happens
/// before every call that reports the queue closed.
///
/// Arguments: push(T&&) and the status-returning pushes move from their
/// argument only when they store it; on any exception (thread_interrupted,
/// queue_closed, condition_error) or a status other than success it is left
/// as it was. If T's own move or copy constructor throws in a push, that
/// exception propagates and no item is stored (pops skip its position). If
/// it throws (or T's move assignment, for the pops into `out`) while a pop
/// moves an item out, the exception propagates and that item is destroyed.
///
/// Thread-safety: every member may be called from any threads at once.
/// Destroying a queue while a thread is blocked in one of its members, or
/// while one is inside a member it was not let go from, is a precondition
/// violation; close() first and let the callers leave.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>

#include "quorl/detail/config.hpp"
#include "quorl/detail/wait_note.hpp"
#include "quorl/exception/throw_exception.hpp"
#include "quorl/platform/detail/deadline.hpp"
#include "quorl/platform/detail/wait_word.hpp"
#include "quorl/sync/detail/brief_spin.hpp"
#include "quorl/sync/detail/parked_wait.hpp"
#include "quorl/sync/detail/ring_buffer.hpp"
#include "quorl/system/detail/throw_errors.hpp"

namespace quorl {

/// The outcome of the queue operations that report instead of throwing.
enum class queue_op_status { success, empty, full, closed };

/// The queue operation that met a closed queue, as queue_closed reports it.
enum class queue_operation { push, pop };

/// Thrown by push() on a closed queue and by pop() on a closed, drained one;
/// operation() and what() say which of the two it was.
class QUORL_API queue_closed : public std::runtime_error {
 public:
  /// Made by the queue's push() or pop(), named by `op`.
  explicit queue_closed(queue_operation op)
      : std::runtime_error(op == queue_operation::push
                               ? "quorl::bounded_queue::push: the queue is closed"
                               : "quorl::bounded_queue::pop: the queue is closed and drained"),
        failed_operation(op) {}
  /// push or pop: the call that threw.
  queue_operation operation() const noexcept { return failed_operation; }

 private:
  queue_operation failed_operation;
};

template <class T>
class bounded_queue {
 public:
  /// The type of the items.
  using value_type = T;

  /// An open, empty queue for at most `capacity` items, allocated now.
  /// Throws std::invalid_argument for a capacity of 0, std::bad_alloc (or
  /// std::bad_array_new_length) when the items' room cannot be allocated.
  /// Makes nothing of the platform's.
  explicit bounded_queue(std::size_t capacity) : items(checked_capacity(capacity)) {}
  bounded_queue(const bounded_queue&) = delete;
  bounded_queue& operator=(const bounded_queue&) = delete;
  /// REQUIRES: no thread is blocked in a member. Returns once the callers
  /// let go by a close() or a hand-over have left; destroys the items left.
  ~bounded_queue() { detail::drain_parked(inside); }

  /// Appends `item`, blocking while the queue is full. Throws queue_closed
  /// once the queue is closed (also while blocked), condition_error if the
  /// platform wait fails. Interruption point when it blocks.
  void push(const T& item) { push_blocking(item); }
  /// As push(const T&), moving `item` in.
  void push(T&& item) { push_blocking(std::move(item)); }

  /// Appends `item` if there is room now: success, full or closed. Never
  /// blocks; not an interruption point.
  queue_op_status try_push(T&& item) { return put(std::move(item), detail::deadline::none(), false); }
  /// As push(T&&), but gives up after `d` (on the monotonic clock) or at `t`
  /// (see condition_variable for the clocks): success, full (no room in
  /// time) or closed. Interruption point when it blocks.
  template <class Rep, class Period>
  queue_op_status push_for(T&& item, const std::chrono::duration<Rep, Period>& d) {
    return put(std::move(item), detail::deadline::after(d), true);
  }
  /// As push_for(), up to `t` of its own clock.
  template <class Clock, class Duration>
  queue_op_status push_until(T&& item, const std::chrono::time_point<Clock, Duration>& t) {
    return toward(t, queue_op_status::full,
                  [&](const detail::deadline& d) { return put(std::move(item), d, true); });
  }

  /// Removes and returns the first item, blocking while the queue is empty
  /// and open. Throws queue_closed when it is closed and drained,
  /// condition_error if the platform wait fails. Interruption point when it
  /// blocks.
  T pop() {
    leaving_guard leaving{*this};
    claim c{};
    if (claim_item(detail::deadline::none(), true, leaving, c) != queue_op_status::success) {
      throw_exception(queue_closed(queue_operation::pop));
    }
    return items.take(c);
  }

  /// Moves the first item into `out` if there is one now: success, empty or
  /// closed (closed and drained). Never blocks; not an interruption point.
  queue_op_status try_pop(T& out) { return take_into(out, detail::deadline::none(), false); }
  /// The first item if there is one now; nullopt when the queue is empty or
  /// closed and drained (is_closed() tells which). Never blocks; not an
  /// interruption point.
  std::optional<T> try_pop() {
    std::optional<T> item;
    take_with(detail::deadline::none(), false, [&](const claim& c) { item.emplace(items.take(c)); });
    return item;
  }
  /// As pop(), into `out`, but gives up after `d` (on the monotonic clock) or
  /// at `t`: success, empty (nothing in time) or closed (closed and
  /// drained). Interruption point when it blocks.
  template <class Rep, class Period>
  queue_op_status pop_for(T& out, const std::chrono::duration<Rep, Period>& d) {
    return take_into(out, detail::deadline::after(d), true);
  }
  /// As pop_for(), up to `t` of its own clock.
  template <class Clock, class Duration>
  queue_op_status pop_until(T& out, const std::chrono::time_point<Clock, Duration>& t) {
    return toward(t, queue_op_status::empty,
                  [&](const detail::deadline& d) { return take_into(out, d, true); });
  }

  /// Closes the queue: later pushes fail, pops drain what is queued and then
  /// fail; every blocked caller is woken. Idempotent. Not an interruption
  /// point.
  void close() noexcept {
    leaving_guard leaving{*this};
    leaving.count_in();
    items.close();
  }
  /// Whether close() has been called. Takes no lock.
  bool is_closed() const noexcept { return items.is_closed(); }
  /// The number of items queued now (counting those whose push is still
  /// building them). Takes no lock.
  std::size_t size() const noexcept { return items.size(); }
  /// The most items the queue holds, fixed at construction. Takes no lock.
  std::size_t capacity() const noexcept { return items.capacity(); }

 private:
  using claim = typename detail::ring_buffer<T>::claim;
  using outcome = typename detail::ring_buffer<T>::outcome;

  static std::size_t checked_capacity(std::size_t capacity) {
    if (capacity == 0) detail::throw_invalid_argument("quorl::bounded_queue::bounded_queue: capacity 0");
    return capacity;
  }

  // Counts a caller in `inside` from its count_in() to the end of its call,
  // its last touch of the queue.
  struct leaving_guard {
    ~leaving_guard() {
      if (counted && q.inside.fetch_sub(1) == (detail::inside_draining | 1)) detail::wake_word(&q.inside, 1);
    }
    // Before the caller's first sleep or release, which the destructor's
    // caller saw: so its swap of `inside` sees this count.
    void count_in() noexcept {
      if (!counted) q.inside.fetch_add(1);
      counted = true;
    }
    bounded_queue& q;
    bool counted = false;
  };

  template <class U>
  void push_blocking(U&& item) {
    if (put(std::forward<U>(item), detail::deadline::none(), true) == queue_op_status::closed) {
      throw_exception(queue_closed(queue_operation::push));
    }
  }

  // The one path of every push: claims a position (waiting, when
  // `blocking`, until there is room, the queue is closed or `d` has passed)
  // and builds the item there. success, full or closed.
  template <class U>
  queue_op_status put(U&& item, const detail::deadline& d, bool blocking) {
    leaving_guard leaving{*this};
    claim c{};
    const queue_op_status s =
        claim_when_ready(&detail::ring_buffer<T>::claim_push, queue_op_status::full, d, blocking, leaving, c);
    if (s != queue_op_status::success) return s;
    try {
      items.write(c, std::forward<U>(item));
    } catch (...) {
      leaving.count_in();  // the give-back may let a blocked push go
      items.give_back(c);
      throw;
    }
    return s;
  }

  // The one path of every pop into `out`: success, empty or closed.
  queue_op_status take_into(T& out, const detail::deadline& d, bool blocking) {
    return take_with(d, blocking, [&](const claim& c) { items.take_into(c, out); });
  }

  // Claims the oldest item (as claim_item) and hands its claim to `hand`,
  // which takes the item out; claim_item's status.
  template <class Hand>
  queue_op_status take_with(const detail::deadline& d, bool blocking, Hand hand) {
    leaving_guard leaving{*this};
    claim c{};
    const queue_op_status s = claim_item(d, blocking, leaving, c);
    if (s == queue_op_status::success) hand(c);
    return s;
  }

  // Claims the oldest position that holds an item (skipping holes), waiting
  // as claim_when_ready: success (`c` set), empty or closed (closed and
  // drained).
  queue_op_status claim_item(const detail::deadline& d, bool blocking, leaving_guard& leaving, claim& c) {
    for (;;) {
      const queue_op_status s = claim_when_ready(&detail::ring_buffer<T>::claim_pop, queue_op_status::empty,
                                                 d, blocking, leaving, c);
      if (s != queue_op_status::success || items.is_item(c)) return s;
    }
  }

  // Repeats `attempt` (the ring's claim_push or claim_pop) until it claims
  // (success) or finds the queue closed (closed). While it finds its slot
  // not ready: `blocked` at once unless `blocking`, else a brief poll, then
  // sleeps in wait_for_slot until the slot or the counters move, and gives
  // `blocked` once `d` has passed.
  queue_op_status claim_when_ready(claim (detail::ring_buffer<T>::*attempt)(), queue_op_status blocked,
                                   const detail::deadline& d, bool blocking, leaving_guard& leaving,
                                   claim& c) {
    for (bool polled = false, timed_out = false;;) {
      c = (items.*attempt)();
      if (c.result == outcome::claimed) return queue_op_status::success;
      if (c.result == outcome::closed) return queue_op_status::closed;
      if (!blocking || timed_out) return blocked;
      leaving.count_in();
      if (!polled) {
        polled = true;
        if (detail::poll_briefly([&] { return items.moved(c); })) continue;
      }
      const detail::wait_note note(
          blocked == queue_op_status::full ? detail::wait_kind::queue_push : detail::wait_kind::queue_pop,
          this);
      timed_out = !wait_for_slot(c, d);
    }
  }

  // The one blocking wait of the queue: sleeps on the parking word of the
  // slot blocked claim `c` waits for until the slot or the counters it read
  // move, the queue is closed, `d` passes (false) or an interruption
  // arrives (throws thread_interrupted). Throws condition_error if the
  // platform wait fails.
  bool wait_for_slot(const claim& c, const detail::deadline& d) {
    const std::uint32_t seen = detail::parking_word(c.at).load();
    if (!items.announce(c)) return true;
    const int r = detail::sleep_parked(c.at, seen, d, true);
    if (r == ETIMEDOUT) return false;
    if (r != 0) detail::throw_condition_error(r, "quorl::bounded_queue wait failed in the platform wait");
    return true;
  }

  // The status of `attempt(deadline)` toward `t` of any clock, where
  // `timed_out` is what an attempt whose deadline passed reports.
  template <class Clock, class Duration, class Attempt>
  static queue_op_status toward(const std::chrono::time_point<Clock, Duration>& t, queue_op_status timed_out,
                                Attempt attempt) {
    queue_op_status s = timed_out;
    (void)detail::wait_toward(t, [&](const detail::deadline& d) {
      s = attempt(d);
      return s != timed_out;
    });
    return s;
  }

  detail::ring_buffer<T> items;
  // Callers counted by leaving_guard that have not made their last touch
  // yet, and inside_draining once the destructor waits for them.
  detail::wait_word inside{0};
};

}  // namespace quorl
