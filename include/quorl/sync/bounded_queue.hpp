// SPDX-License-Identifier: Apache-2.0
// quorl::bounded_queue: a closable multi-producer, multi-consumer FIFO of a
// capacity fixed at construction, whose blocking pushes and pops are
// interruption points; with queue_op_status and queue_closed.
//
// One mutex guards the items, the closed flag and the counts of blocked
// pushers and poppers; pushers wait on `not_full`, poppers on `not_empty`.
// A push or pop wakes the other side only when one of it is counted as
// waiting, with the mutex held, so that a woken caller may destroy the
// queue as soon as it has what it came for.
//
// Before an untimed push() or pop() blocks, it gives the mutex up for a
// short poll of the item count (an atomic copy of it, written under the
// mutex), so that room or an item that comes within microseconds costs no
// sleep and no wake-up.
//
// Interruption: push(), pop(), push_for/until() and pop_for/until() are
// interruption points when they block (a pending request is delivered
// before blocking, one arriving while blocked wakes the caller); a call that
// finds room, an item or a closed queue does not block and is not one. An
// interrupted pop consumes nothing and an interrupted push stores nothing,
// and a wake-up that an interrupted or timed-out caller received is passed
// to another waiter, so no item or room is stranded: nothing is lost or
// delivered twice, and the order is kept.
//
// Arguments: push(T&&) and the status-returning pushes move from their
// argument only when they store it; on any exception (thread_interrupted,
// queue_closed, condition_error) or a status other than success it is left
// as it was. If T's own move or copy constructor throws, that exception
// propagates and the queue is unchanged.
//
// Thread-safety: every member may be called from any threads at once.
// Destroying a queue while a thread is inside one of its members is a
// precondition violation; close() first and let the callers leave.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <utility>

#include "quorl/detail/config.hpp"
#include "quorl/exception/throw_exception.hpp"
#include "quorl/sync/condition_variable.hpp"
#include "quorl/sync/detail/brief_spin.hpp"
#include "quorl/sync/detail/counted_waiter.hpp"
#include "quorl/sync/detail/ring_buffer.hpp"
#include "quorl/sync/mutex.hpp"
#include "quorl/sync/unique_lock.hpp"
#include "quorl/system/detail/throw_errors.hpp"

namespace quorl {

// The outcome of the queue operations that report instead of throwing.
enum class queue_op_status { success, empty, full, closed };

// Thrown by push() on a closed queue and by pop() on a closed, drained one.
class QUORL_API queue_closed : public std::runtime_error {
 public:
  queue_closed() : std::runtime_error("quorl::bounded_queue is closed") {}
};

template <class T>
class bounded_queue {
 public:
  using value_type = T;

  // An open, empty queue for at most `capacity` items, allocated now.
  // Throws std::invalid_argument for a capacity of 0, std::bad_alloc (or
  // std::bad_array_new_length) when the items' room cannot be allocated,
  // thread_resource_error when its mutex cannot be made.
  explicit bounded_queue(std::size_t capacity) : items(checked_capacity(capacity)) {}
  bounded_queue(const bounded_queue&) = delete;
  bounded_queue& operator=(const bounded_queue&) = delete;
  // REQUIRES: no thread is inside a member. Destroys the items left.
  ~bounded_queue() = default;

  // Appends `item`, blocking while the queue is full. Throws queue_closed
  // once the queue is closed (also while blocked), condition_error if the
  // platform wait fails. Interruption point when it blocks.
  void push(const T& item) { push_blocking(item); }
  void push(T&& item) { push_blocking(std::move(item)); }

  // Appends `item` if there is room now: success, full or closed. Never
  // blocks; not an interruption point.
  queue_op_status try_push(T&& item) {
    lock_guard<mutex> hold(m);
    return store_if_room(std::move(item));
  }
  // As push(T&&), but gives up after `d` (on the monotonic clock) or at `t`
  // (see condition_variable for the clocks): success, full (no room in
  // time) or closed. Interruption point when it blocks.
  template <class Rep, class Period>
  queue_op_status push_for(T&& item, const std::chrono::duration<Rep, Period>& d) {
    unique_lock<mutex> lock(m);
    const auto counted = count_pusher();
    not_full.wait_for(lock, d, [this]() QUORL_NO_THREAD_SAFETY_ANALYSIS { return can_push(); });
    return store_if_room(std::move(item));
  }
  template <class Clock, class Duration>
  queue_op_status push_until(T&& item, const std::chrono::time_point<Clock, Duration>& t) {
    unique_lock<mutex> lock(m);
    const auto counted = count_pusher();
    not_full.wait_until(lock, t, [this]() QUORL_NO_THREAD_SAFETY_ANALYSIS { return can_push(); });
    return store_if_room(std::move(item));
  }

  // Removes and returns the first item, blocking while the queue is empty
  // and open. Throws queue_closed when it is closed and drained,
  // condition_error if the platform wait fails. Interruption point when it
  // blocks.
  T pop() {
    unique_lock<mutex> lock(m);
    if (!can_pop()) poll_unlocked(lock, [this] { return queued.load(std::memory_order_relaxed) > 0; });
    const auto counted = count_popper();
    not_empty.wait(lock, [this]() QUORL_NO_THREAD_SAFETY_ANALYSIS { return can_pop(); });
    if (items.empty()) throw_exception(queue_closed());
    T item(std::move(items.front()));
    remove_front();
    return item;
  }

  // Moves the first item into `out` if there is one now: success, empty or
  // closed (closed and drained). Never blocks; not an interruption point.
  queue_op_status try_pop(T& out) {
    lock_guard<mutex> hold(m);
    return take_if_any(out);
  }
  // As pop(), into `out`, but gives up after `d` (on the monotonic clock) or
  // at `t`: success, empty (nothing in time) or closed (closed and
  // drained). Interruption point when it blocks.
  template <class Rep, class Period>
  queue_op_status pop_for(T& out, const std::chrono::duration<Rep, Period>& d) {
    unique_lock<mutex> lock(m);
    const auto counted = count_popper();
    not_empty.wait_for(lock, d, [this]() QUORL_NO_THREAD_SAFETY_ANALYSIS { return can_pop(); });
    return take_if_any(out);
  }
  template <class Clock, class Duration>
  queue_op_status pop_until(T& out, const std::chrono::time_point<Clock, Duration>& t) {
    unique_lock<mutex> lock(m);
    const auto counted = count_popper();
    not_empty.wait_until(lock, t, [this]() QUORL_NO_THREAD_SAFETY_ANALYSIS { return can_pop(); });
    return take_if_any(out);
  }

  // Closes the queue: later pushes fail, pops drain what is queued and then
  // fail; every blocked caller is woken. Idempotent. Not an interruption
  // point.
  void close() noexcept {
    lock_guard<mutex> hold(m);
    closed.store(true);
    not_full.notify_all();
    not_empty.notify_all();
  }
  // Whether close() has been called. Takes no lock.
  bool is_closed() const noexcept { return closed.load(); }
  // The number of items queued now.
  std::size_t size() const {
    lock_guard<mutex> hold(m);
    return items.size();
  }
  std::size_t capacity() const noexcept { return items.capacity(); }

 private:
  static std::size_t checked_capacity(std::size_t capacity) {
    if (capacity == 0) detail::throw_invalid_argument("quorl::bounded_queue: capacity 0");
    return capacity;
  }

  // The predicates and steps below run under m. The analysis checks a
  // lambda on its own, so the predicates handed to the waits, which run
  // under m too, are marked to be skipped.
  bool can_push() const noexcept QUORL_REQUIRES(m) { return closed.load() || !items.full(); }
  bool can_pop() const noexcept QUORL_REQUIRES(m) { return closed.load() || !items.empty(); }

  template <class U>
  void push_blocking(U&& item) {
    unique_lock<mutex> lock(m);
    if (!can_push()) {
      // The capacity never changes: read without m.
      poll_unlocked(lock, [this]() QUORL_NO_THREAD_SAFETY_ANALYSIS {
        return queued.load(std::memory_order_relaxed) < items.capacity();
      });
    }
    const auto counted = count_pusher();
    not_full.wait(lock, [this]() QUORL_NO_THREAD_SAFETY_ANALYSIS { return can_push(); });
    if (closed.load()) throw_exception(queue_closed());
    append(std::forward<U>(item));
  }
  queue_op_status store_if_room(T&& item) QUORL_REQUIRES(m) {
    if (closed.load()) return queue_op_status::closed;
    if (items.full()) return queue_op_status::full;
    append(std::move(item));
    return queue_op_status::success;
  }
  queue_op_status take_if_any(T& out) QUORL_REQUIRES(m) {
    if (items.empty()) return closed.load() ? queue_op_status::closed : queue_op_status::empty;
    out = std::move(items.front());
    remove_front();
    return queue_op_status::success;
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
  template <class U>
  void append(U&& item) QUORL_REQUIRES(m) {
    items.emplace_back(std::forward<U>(item));
    queued.store(items.size(), std::memory_order_relaxed);  // a hint for the polls only
    if (poppers > 0) not_empty.notify_one();
  }
  void remove_front() noexcept QUORL_REQUIRES(m) {
    items.drop_front();
    queued.store(items.size(), std::memory_order_relaxed);  // a hint for the polls only
    if (pushers > 0) not_full.notify_one();
  }

  // Counters of the callers blocked on each side, passing an unused wake-up
  // on while there is room (pushers) or an item (poppers).
  auto count_pusher() QUORL_REQUIRES(m) {
    auto room = [this]() QUORL_NO_THREAD_SAFETY_ANALYSIS { return !items.full(); };
    return detail::counted_waiter<int, decltype(room)>(pushers, not_full, room);
  }
  auto count_popper() QUORL_REQUIRES(m) {
    auto item = [this]() QUORL_NO_THREAD_SAFETY_ANALYSIS { return !items.empty(); };
    return detail::counted_waiter<int, decltype(item)>(poppers, not_empty, item);
  }

  mutable mutex m;
  condition_variable not_full;
  condition_variable not_empty;
  detail::ring_buffer<T> items QUORL_GUARDED_BY(m);
  std::atomic<std::size_t> queued{0};   // items.size(), written under m, read by the polls without it
  std::atomic<bool> closed{false};      // written under m; read by is_closed() without it
  int pushers QUORL_GUARDED_BY(m) = 0;  // callers blocked in a push
  int poppers QUORL_GUARDED_BY(m) = 0;  // callers blocked in a pop
};

}  // namespace quorl
