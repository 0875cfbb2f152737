// SPDX-License-Identifier: Apache-2.0
/// \class quorl::bounded_queue
/// quorl::bounded_queue: a closable multi-producer, multi-consumer FIFO of a
/// capacity fixed at construction, whose blocking pushes and pops are
/// interruption points; with queue_op_status and queue_closed.
///
/// A caller first claims a position under the queue's mutex (a push the next
/// free one, a pop the oldest claimed by a push), waiting on `not_full` or
/// `not_empty` while there is none; then, without any lock, it builds or
/// moves out the item of its position in the slot ring (detail::ring_buffer,
/// which tells how a slot is passed between its pusher and its popper). So
/// no item's copy or move runs under the mutex, and an item's constructor
/// may use the queue. A claim wakes one waiter of the other side when one is
/// counted as waiting, with the mutex held.
///
/// Lifetime: a caller that returned with what it waited for may destroy the
/// queue at once. The call that let it go touches nothing of the queue after
/// that but a wake by address (a slot's hand-over) or the end of a mutex
/// unlock. Callers that blocked count themselves in `inside` until their
/// last touch, and the destructor waits for that count to drain: after a
/// close(), woken callers may still be on their way out.
///
/// Before an untimed push() or pop() sleeps, it gives the mutex up for a
/// short poll of the claim counters (atomics written under the mutex), so that room or an
/// item that comes within microseconds costs no sleep and no wake-up.
///
/// Interruption: push(), pop(), push_for/until() and pop_for/until() are
/// interruption points when they block (a pending request is delivered
/// before blocking, one arriving while blocked wakes the caller); a call that
/// finds room, an item or a closed queue does not block and is not one. An
/// interrupted pop consumes nothing and an interrupted push stores nothing,
/// and a wake-up that an interrupted or timed-out caller received is passed
/// to another waiter, so no item or room is stranded: nothing is lost or
/// delivered twice, and the order is kept.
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

#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>

#include "quorl/detail/config.hpp"
#include "quorl/exception/throw_exception.hpp"
#include "quorl/platform/detail/deadline.hpp"
#include "quorl/platform/detail/wait_word.hpp"
#include "quorl/sync/condition_variable.hpp"
#include "quorl/sync/detail/brief_spin.hpp"
#include "quorl/sync/detail/counted_waiter.hpp"
#include "quorl/sync/detail/deadline_wait.hpp"
#include "quorl/sync/detail/ring_buffer.hpp"
#include "quorl/sync/mutex.hpp"
#include "quorl/sync/unique_lock.hpp"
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
  /// std::bad_array_new_length) when the items' room cannot be allocated,
  /// thread_resource_error when its mutex cannot be made.
  explicit bounded_queue(std::size_t capacity) : items(checked_capacity(capacity)) {}
  bounded_queue(const bounded_queue&) = delete;
  bounded_queue& operator=(const bounded_queue&) = delete;
  /// REQUIRES: no thread is blocked in a member. Returns once the callers
  /// let go by a close() or a hand-over have left; destroys the items left.
  ~bounded_queue() {
    std::uint32_t seen = inside.fetch_or(destroying) | destroying;
    while (seen != destroying) {
      (void)detail::wait_on_word(inside, seen, detail::deadline::none(), false);
      seen = inside.load();
    }
  }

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
    for (;;) {
      leaving_guard leaving{*this};
      std::size_t p = 0;
      if (claim_item(detail::deadline::none(), true, leaving, p) != queue_op_status::success) {
        throw_exception(queue_closed(queue_operation::pop));
      }
      if (items.await_item(p)) return items.take(p);
    }
  }

  /// Moves the first item into `out` if there is one now: success, empty or
  /// closed (closed and drained). Never blocks; not an interruption point.
  queue_op_status try_pop(T& out) { return take_into(out, detail::deadline::none(), false); }
  /// The first item if there is one now; nullopt when the queue is empty or
  /// closed and drained (is_closed() tells which). Never blocks; not an
  /// interruption point.
  std::optional<T> try_pop() {
    std::optional<T> item;
    take_with(detail::deadline::none(), false, [&](std::size_t p) { item.emplace(items.take(p)); });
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
    lock_guard<mutex> hold(m);
    closed.store(true);
    not_full.notify_all();
    not_empty.notify_all();
  }
  /// Whether close() has been called. Takes no lock.
  bool is_closed() const noexcept { return closed.load(); }
  /// The number of items queued now (counting those whose push or pop is
  /// still building or moving them).
  std::size_t size() const {
    lock_guard<mutex> hold(m);
    return queued();
  }
  /// The most items the queue holds, fixed at construction. Takes no lock.
  std::size_t capacity() const noexcept { return items.capacity(); }

 private:
  static constexpr std::uint32_t destroying = 0x80000000u;

  static std::size_t checked_capacity(std::size_t capacity) {
    if (capacity == 0) detail::throw_invalid_argument("quorl::bounded_queue::bounded_queue: capacity 0");
    return capacity;
  }

  // Counts a caller that blocks in `inside` from its first wait to the end
  // of its call, its last touch of the queue.
  struct leaving_guard {
    ~leaving_guard() {
      if (counted && q.inside.fetch_sub(1) == (destroying | 1)) detail::wake_word(&q.inside, 1);
    }
    // Relaxed: under m, and the destructor's wait reads it by seq_cst swaps.
    void count_in() noexcept {
      if (!counted) q.inside.fetch_add(1, std::memory_order_relaxed);
      counted = true;
    }
    bounded_queue& q;
    bool counted = false;
  };

  // Relaxed reads: the counters change only under m; without it they are
  // hints for the polls.
  std::size_t queued() const noexcept {
    return pushed.load(std::memory_order_relaxed) - popped.load(std::memory_order_relaxed);
  }
  bool has_room() const noexcept { return queued() < items.capacity(); }
  bool has_item() const noexcept { return queued() != 0; }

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
    std::size_t p = 0;
    const queue_op_status s = claim_room(d, blocking, leaving, p);
    if (s != queue_op_status::success) return s;
    try {
      items.write(p, std::forward<U>(item));
    } catch (...) {
      give_back(p);
      throw;
    }
    return s;
  }

  // After building position `p`'s item threw: the position is taken back
  // when no later push claimed one and no pop claimed it (the common case),
  // else handed on as a hole, which its pop skips.
  void give_back(std::size_t p) noexcept {
    lock_guard<mutex> hold(m);
    if (pushed.load(std::memory_order_relaxed) == p + 1 && popped.load(std::memory_order_relaxed) <= p) {
      pushed.store(p, std::memory_order_relaxed);
      if (pushers > 0) not_full.notify_one();
    } else {
      items.write_hole(p);
    }
  }

  // Claims the next free position, waiting, when `blocking`, until there is
  // room, the queue is closed or `d` has passed: success (`p` set), full or
  // closed.
  queue_op_status claim_room(const detail::deadline& d, bool blocking, leaving_guard& leaving,
                             std::size_t& p) {
    unique_lock<mutex> lock(m);
    if (closed.load() || has_room() || !blocking) return claim_push(lock, p);
    leaving.count_in();
    if (d.is_none()) poll_unlocked(lock, [this] { return has_room(); });
    // Counted until its claim is made, so that a wake-up it leaves unused is
    // passed on only when room is still left.
    const auto counted = detail::counted_waiter<int, room_test>(pushers, not_full, room_test{this});
    while (!closed.load() && !has_room()) {
      if (!detail::wait_until_deadline(not_full, lock, d)) break;
    }
    return claim_push(lock, p);
  }

  // The one path of every pop into `out`: success, empty or closed.
  queue_op_status take_into(T& out, const detail::deadline& d, bool blocking) {
    return take_with(d, blocking, [&](std::size_t p) { items.take_into(p, out); });
  }

  // Claims the oldest item (as claim_item) and hands its position to
  // `hand`, which takes the item out of it; claim_item's status.
  template <class Hand>
  queue_op_status take_with(const detail::deadline& d, bool blocking, Hand hand) {
    for (;;) {
      leaving_guard leaving{*this};
      std::size_t p = 0;
      const queue_op_status s = claim_item(d, blocking, leaving, p);
      if (s != queue_op_status::success) return s;
      if (items.await_item(p)) {
        hand(p);
        return s;
      }
    }
  }

  // Claims the oldest position a push claimed, waiting, when `blocking`,
  // until there is one, the queue is closed or `d` has passed: success (`p`
  // set), empty or closed (closed and drained).
  queue_op_status claim_item(const detail::deadline& d, bool blocking, leaving_guard& leaving,
                             std::size_t& p) {
    unique_lock<mutex> lock(m);
    if (closed.load() || has_item() || !blocking) return claim_pop(lock, p);
    leaving.count_in();
    if (d.is_none()) poll_unlocked(lock, [this] { return has_item(); });
    const auto counted = detail::counted_waiter<int, item_test>(poppers, not_empty, item_test{this});
    while (!closed.load() && !has_item()) {
      if (!detail::wait_until_deadline(not_empty, lock, d)) break;
    }
    return claim_pop(lock, p);
  }

  // Under `lock` (of m): take the next position for a push or a pop when
  // there is one to take, and wake a waiter of the other side.
  queue_op_status claim_push(const unique_lock<mutex>&, std::size_t& p) QUORL_NO_THREAD_SAFETY_ANALYSIS {
    if (closed.load()) return queue_op_status::closed;
    if (!has_room()) return queue_op_status::full;
    p = pushed.load(std::memory_order_relaxed);
    pushed.store(p + 1, std::memory_order_relaxed);
    if (poppers > 0) not_empty.notify_one();
    return queue_op_status::success;
  }
  queue_op_status claim_pop(const unique_lock<mutex>&, std::size_t& p) QUORL_NO_THREAD_SAFETY_ANALYSIS {
    if (!has_item()) return closed.load() ? queue_op_status::closed : queue_op_status::empty;
    p = popped.load(std::memory_order_relaxed);
    popped.store(p + 1, std::memory_order_relaxed);
    if (pushers > 0) not_full.notify_one();
    return queue_op_status::success;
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

  // Gives m up for a short poll of `ready` (a hint read without m, so that
  // room or an item that comes within microseconds costs no sleep), then
  // takes it back; the caller tests again under m.
  // The analysis cannot follow a lock given up and taken back through a
  // reference.
  template <class Ready>
  void poll_unlocked(unique_lock<mutex>& lock, Ready ready) QUORL_NO_THREAD_SAFETY_ANALYSIS {
    lock.unlock();
    (void)detail::poll_briefly([&] { return ready() || closed.load(std::memory_order_relaxed); });
    lock.lock();
  }

  // What a leaving waiter tests before it passes a wake-up on.
  struct room_test {
    bool operator()() const noexcept { return q->has_room(); }
    const bounded_queue* q;
  };
  struct item_test {
    bool operator()() const noexcept { return q->has_item(); }
    const bounded_queue* q;
  };

  mutable mutex m;
  condition_variable not_full;
  condition_variable not_empty;
  detail::ring_buffer<T> items;
  // Positions claimed by pushes and by pops: written under m, read by the
  // polls without it.
  std::atomic<std::size_t> pushed{0};
  std::atomic<std::size_t> popped{0};
  std::atomic<bool> closed{false};      // written under m; read by is_closed() without it
  int pushers QUORL_GUARDED_BY(m) = 0;  // callers blocked in a push
  int poppers QUORL_GUARDED_BY(m) = 0;  // callers blocked in a pop
  // Callers that blocked and have not made their last touch yet, and
  // `destroying` once the destructor waits for them.
  detail::wait_word inside{0};
};

}  // namespace quorl
