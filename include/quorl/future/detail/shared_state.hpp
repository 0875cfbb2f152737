// SPDX-License-Identifier: Apache-2.0
// The concrete asynchronous state behind promise, future, shared_future,
// packaged_task and async: one result (a value, a reference or nothing) or
// one exception, stored once by the producer, and the waits on it.
//
// A state passes through three stages: empty; satisfied (a result is
// stored); completed (the result is visible to waiters). Both marks are set
// together, except by the "at thread exit" operations, which store now and
// complete at the end of the storing thread.
//
// Waiters sleep on result_cv, with guard_mutex as their lock. Every
// notification is made under guard_mutex (completion_cv and the linked
// waiters by mark_finished_internal, result_cv last by after_finished, whose
// wake by address follows the unlock; src/sync/condition_wait.cpp tells why
// that is safe), so nothing of the state is touched by its producer after a
// waiter can see it completed: a waiter may destroy the promise and the
// state as soon as its wait returned.
//
// Steps chained on the state (continuation_node) are taken off it under
// guard_mutex with the notification and run after the wake, on the thread
// that made the state ready, with no lock of the state held. A cancel calls
// the producer's cancel_hook with guard_mutex held.
//
// A result is stored in three steps: the producer claims the state under
// guard_mutex (`satisfied`), builds the result in it with no lock held (a
// value's copy or move is caller code, which may use the state's future),
// and completes it under guard_mutex. Between the first and the last step
// only the claiming producer touches the result's storage, and readers read
// it only once they saw `completed`.
//
// Lock order: guard_mutex only; the notifications take no lock. Nothing here
// holds guard_mutex while caller code runs.
//
// The state's own fields are private: promises, tasks and futures use the
// public operations below, and the states the library derives from it
// (async calls, continuations, pool tasks, when_all/when_any) the protected
// ones as well.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "quorl/exception/detail/forced_unwind.hpp"
#include "quorl/future/detail/continuation.hpp"
#include "quorl/future/detail/shared_state_base.hpp"
#include "quorl/future/future_error.hpp"
#include "quorl/future/future_status.hpp"
#include "quorl/interruption/interruption.hpp"
#include "quorl/platform/detail/deadline.hpp"
#include "quorl/smart_ptr/shared_ptr.hpp"
#include "quorl/sync/condition_variable.hpp"
#include "quorl/sync/mutex.hpp"
#include "quorl/sync/thread_annotations.hpp"
#include "quorl/sync/unique_lock.hpp"
#include "quorl/thread/detail/thread_data.hpp"
#include "quorl/tss/exit_hooks.hpp"

namespace quorl {
namespace detail {

// A handle to the object that throw_future_error(e) would throw, made
// without throwing it.
QUORL_API std::exception_ptr make_future_error_ptr(future_errc e);

// Arranges for `state` to be marked finished when the calling thread ends.
// Only the record of a thread the library started marks its ready states:
// it does so after the thread's teardown, before its joiners wake. A thread
// without a record records nothing, and an adopted record releases its
// states unmarked, so on those threads an exit function marks the state
// instead, during the thread's teardown.
// Throws std::bad_alloc, leaving nothing registered.
QUORL_API void make_state_ready_at_thread_exit(const shared_ptr<shared_state_base>& state);

// What every state has, whatever its result type. Fields are guarded by
// guard_mutex; the stored result is written once, by the producer that
// claimed the state, before `completed` is set, and only read after a
// reader has seen `completed`.
// Of shared_state_base's members, `completed`, `guard_mutex` and
// `linked_waiters` stay public for the waits over several states
// (future_waiter) and the thread's exit work.
class future_state_core : public shared_state_base {
 public:
  // Blocks until the result is ready. On a deferred state the first waiter
  // runs the deferred function instead, on its own thread, and later waiters
  // wait for it. Interruption point while it blocks; running the deferred
  // function is not one (unless the function has its own).
  QUORL_API void wait();

  // Waits until the result is ready or `t` passes; `deferred` at once when a
  // deferred function has not been started (it is not started here).
  // Interruption point while it blocks.
  // A deadline that has passed is answered by poll(), without blocking.
  template <class Clock, class Duration>
  future_status wait_until(const std::chrono::time_point<Clock, Duration>& t) {
    return t <= Clock::now() ? poll() : wait_ready_toward(t);
  }
  // As wait_until, for a duration measured on the monotonic clock; a zero or
  // negative one is answered by poll().
  template <class Rep, class Period>
  future_status wait_for(const std::chrono::duration<Rep, Period>& d) {
    return d <= d.zero() ? poll() : wait_ready_toward(deadline::after(d));
  }

  // What a timed wait whose deadline has passed reports, read from the
  // state without its lock: ready, deferred or timeout. A state seen
  // completed was completed under guard_mutex after its result was stored,
  // so the result is visible to the caller. Interruption point all the
  // same: a pending request is delivered first (its test is inline).
  future_status poll() {
    this_thread::interruption_point();
    if (completed) return future_status::ready;
    return deferred_pending ? future_status::deferred : future_status::timeout;
  }

  // Called by the waits before they block: a producer that can run the
  // awaited work on the waiting thread does so now (a pool's task not yet
  // started, awaited by a worker of its pool; see help_producer), and the
  // continuation steps this thread has queued run (the awaited one may be
  // among them). Returns whether it ran something. Not an interruption
  // point itself.
  bool help() { return !completed && (help_producer() || continuation_runner::run_queued()); }

  // Records that the state's future has been handed out. Throws
  // future_error(future_already_retrieved) when it had been already.
  QUORL_API void claim_future();

  // Throws future_error(promise_already_satisfied) when a result is stored.
  QUORL_API void check_unsatisfied();

  // Stores `e` and makes the state ready. Throws
  // future_error(promise_already_satisfied) when a result is stored already.
  QUORL_API void set_exception(std::exception_ptr e);
  // Stores `e` now and makes the state ready when the calling thread ends.
  // REQUIRES: `self` owns this state. Throws as set_exception, and
  // std::bad_alloc (then nothing is stored).
  QUORL_API void set_exception_at_thread_exit(const shared_ptr<shared_state_base>& self,
                                              std::exception_ptr e);

  // For the producer's destructor: a state whose future was handed out and
  // that holds no result gets future_error(broken_promise) and is made
  // ready. Otherwise does nothing.
  QUORL_API void abandon();

  // Runs a deferred function not yet started, on the calling thread; does
  // nothing otherwise. Not an interruption point.
  QUORL_API void start_deferred();

  // Whether the result is visible to waiters. Not an interruption point.
  QUORL_API bool is_ready();

  // Whether a deferred function waits for its first waiter (wait() would
  // run it). Read without the lock: exact while guard_mutex is held, as
  // the waits over several states hold it; otherwise a snapshot. Not an
  // interruption point.
  bool deferred_not_started() const noexcept { return deferred_pending; }

  // Runs `node` once the state is ready: at once on the calling thread when
  // it is ready already, otherwise on the thread that makes it ready.
  QUORL_API void add_continuation(continuation_node* node);

  // Takes `node` off the steps waiting for this state; false when it is not
  // among them (it ran or runs already, or was never added). A search of
  // the list, which holds the steps of the pending calls on this state.
  QUORL_API bool remove_continuation(const continuation_node* node);

  // Asks the producer to stop, through the hook it installed; false when no
  // hook is installed or a result is stored already.
  QUORL_API bool cancel();

 protected:
  // For the states whose maker hands their one future out itself (so
  // claim_future never runs on them). REQUIRES: the state is not yet shared.
  void mark_future_retrieved() noexcept QUORL_NO_THREAD_SAFETY_ANALYSIS { future_retrieved = true; }

  // Gives the state a deferred function: run_deferred() runs it in the
  // first wait. REQUIRES: the state is not yet shared.
  void mark_deferred() noexcept { deferred_pending = true; }

  // Makes a cancel of the state's future go to `hook`. REQUIRES: the
  // future is not handed out yet, so no cancel can run meanwhile.
  void set_cancel_hook(cancel_hook* hook) noexcept QUORL_NO_THREAD_SAFETY_ANALYSIS { producer = hook; }

  // Whether a result or an exception is stored (the state may not be
  // completed yet: see the "at thread exit" operations).
  bool holds_result() const QUORL_REQUIRES(guard_mutex) { return satisfied; }

  // Notifies result_cv and releases guard_mutex (the last touch of the
  // state by the producer), then wakes its sleepers by address only, so that
  // a woken waiter finds guard_mutex free. The chained steps are taken off
  // the state before the unlock: they own what they need, so running them
  // touches nothing of a state a woken waiter may have released. Releases a
  // lock its caller holds, which the analysis cannot follow.
  void after_finished(unique_lock<mutex>& lock) override { wake_after_finished(lock); }

  // What help() asks of the producer; nothing by default.
  virtual bool help_producer() { return false; }

  // Runs the deferred function and stores its outcome; called at most once,
  // by the thread that cleared deferred_pending. Only deferred states have one.
  virtual void run_deferred() {}

  // Stores a result with `store()`, run with no lock held, and makes the
  // state ready. If `store()` throws, nothing is stored.
  template <class Store>
  void satisfy(Store store) {
    claim_and_store(store);
    unique_lock<mutex> lock(guard_mutex);
    mark_finished_internal(lock);
  }

  // Stores a result now and registers the state to be made ready at the end
  // of the calling thread; if the registration fails, `clear()` undoes the
  // store and the claim is withdrawn, so the producer can still be
  // abandoned. Both run with no lock held.
  template <class Store, class Clear>
  void satisfy_at_thread_exit(const shared_ptr<shared_state_base>& self, Store store, Clear clear) {
    claim_and_store(store);
    try {
      make_state_ready_at_thread_exit(self);
    } catch (...) {
      clear();
      stored_error = nullptr;
      withdraw_claim();
      throw;
    }
  }

  // Stores `e` and makes the state ready; releases `lock`.
  // REQUIRES: `lock` holds guard_mutex and no result is stored.
  QUORL_API void fail_locked(unique_lock<mutex>& lock, std::exception_ptr e) QUORL_REQUIRES(guard_mutex);

  void throw_if_satisfied() const QUORL_REQUIRES(guard_mutex) {
    if (satisfied) throw_future_error(future_errc::promise_already_satisfied);
  }

  // Claims the state for the calling producer (see the top of this file),
  // then runs `store()` with no lock held; if `store()` leaves by an
  // exception or an unwind, the claim is withdrawn. Throws
  // future_error(promise_already_satisfied) when the state is claimed.
  template <class Store>
  void claim_and_store(Store& store) {
    {
      lock_guard<mutex> hold(guard_mutex);
      throw_if_satisfied();
      satisfied = true;
    }
    struct withdraw_unless_stored {
      future_state_core& state;
      bool stored = false;
      ~withdraw_unless_stored() {
        if (!stored) state.withdraw_claim();
      }
    } guard{*this};
    store();
    guard.stored = true;
  }

  // Gives up a claim whose result was not stored (or was cleared).
  QUORL_API void withdraw_claim();

  // REQUIRES: the state is ready.
  void rethrow_if_error() const {
    if (stored_error) std::rethrow_exception(stored_error);
  }

 private:
  // The one slow path of the timed waits: toward `when`, a deadline or a
  // time point of any clock (see detail::wait_toward).
  template <class When>
  future_status wait_ready_toward(const When& when) {
    help();
    unique_lock<mutex> lock(guard_mutex);
    if (deferred_pending) return future_status::deferred;
    const wait_note note(wait_kind::future, static_cast<const shared_state_base*>(this));
    return condition_variable_access::wait_toward(result_cv, lock, when, [this] { return completed.load(); })
               ? future_status::ready
               : future_status::timeout;
  }

  // after_finished, out of line (the class has no exported vtable).
  QUORL_API void wake_after_finished(unique_lock<mutex>& lock) QUORL_NO_THREAD_SAFETY_ANALYSIS;

  // The chained steps in the order they were added; the list is left empty.
  continuation_node* take_continuations() noexcept QUORL_REQUIRES(guard_mutex);

  // What the waits of futures sleep on; see the top of this file.
  condition_variable result_cv;
  bool satisfied QUORL_GUARDED_BY(guard_mutex) = false;  // a result or an exception is stored
  bool future_retrieved QUORL_GUARDED_BY(guard_mutex) = false;
  // Written only under guard_mutex (or before the state is shared); atomic
  // for poll(). Set while the deferred function awaits its first waiter.
  std::atomic<bool> deferred_pending{false};
  // Where a cancel goes, if anywhere.
  cancel_hook* producer QUORL_GUARDED_BY(guard_mutex) = nullptr;
  std::exception_ptr stored_error;  // written by the claiming producer before `completed`
  continuation_node* continuations QUORL_GUARDED_BY(guard_mutex) = nullptr;  // newest first
};

// The state of a value result.
template <class R>
class shared_state : public future_state_core {
 public:
  // What shared_future<R>::get returns.
  using shared_result_type = const R&;

  // Stores `v` and makes the state ready. The value is built from `v` in
  // the state with no lock held, so its constructor may use this state's
  // future. Throws future_error(promise_already_satisfied), or what the
  // value's constructor throws (then nothing is stored).
  template <class V>
  void set_value(V&& v) {
    satisfy([&] { value.emplace(std::forward<V>(v)); });
  }
  // Stores `v` now; ready when the calling thread ends. Throws as set_value,
  // and std::bad_alloc. REQUIRES: `self` owns this state.
  template <class V>
  void set_value_at_thread_exit(const shared_ptr<shared_state_base>& self, V&& v) {
    satisfy_at_thread_exit(
        self, [&] { value.emplace(std::forward<V>(v)); }, [this] { value.reset(); });
  }

  // The value, moved out; rethrows a stored exception. REQUIRES: ready.
  R move_result() {
    rethrow_if_error();
    return std::move(value).value();
  }
  // The value, left in place; rethrows a stored exception. REQUIRES: ready.
  const R& shared_result() const {
    rethrow_if_error();
    return value.value();
  }

 private:
  std::optional<R> value;  // written by the claiming producer before `completed`
};

// The state of a reference result: the address of the referred object.
template <class R>
class shared_state<R&> : public future_state_core {
 public:
  using shared_result_type = R&;

  void set_value(R& r) {
    // The builtin behind std::addressof, without <memory>.
    satisfy([&] { referent = __builtin_addressof(r); });
  }
  void set_value_at_thread_exit(const shared_ptr<shared_state_base>& self, R& r) {
    satisfy_at_thread_exit(
        self, [&] { referent = __builtin_addressof(r); }, [this] { referent = nullptr; });
  }

  R& move_result() {
    rethrow_if_error();
    return *referent;
  }
  R& shared_result() const {
    rethrow_if_error();
    return *referent;
  }

 private:
  R* referent = nullptr;  // written by the claiming producer before `completed`
};

// The state of a result without a value.
template <>
class shared_state<void> : public future_state_core {
 public:
  using shared_result_type = void;

  void set_value() {
    satisfy([] {});
  }
  void set_value_at_thread_exit(const shared_ptr<shared_state_base>& self) {
    satisfy_at_thread_exit(
        self, [] {}, [] {});
  }

  void move_result() { rethrow_if_error(); }
  void shared_result() const { rethrow_if_error(); }
};

// Runs `fn()` and stores what it returns, or the exception that leaves it
// (thread_interrupted included), in `state`, which becomes ready. Exceptions
// of the store itself (a throwing move of the value) are stored too. A
// forced unwind (pthread_exit, cancellation) passes through, storing nothing.
template <class R, class Fn>
void run_into(shared_state<R>& state, Fn&& fn) {
  exception_detail::run_catching(
      [&] {
        if constexpr (std::is_void<R>::value) {
          std::forward<Fn>(fn)();
          state.set_value();
        } else {
          state.set_value(std::forward<Fn>(fn)());
        }
      },
      [&] { state.set_exception(std::current_exception()); }, nullptr);
}

// As run_into, but the state becomes ready when the calling thread ends.
// REQUIRES: `self` owns `state`.
template <class R, class Fn>
void run_into_at_thread_exit(shared_state<R>& state, const shared_ptr<shared_state_base>& self, Fn&& fn) {
  exception_detail::run_catching(
      [&] {
        if constexpr (std::is_void<R>::value) {
          std::forward<Fn>(fn)();
          state.set_value_at_thread_exit(self);
        } else {
          state.set_value_at_thread_exit(self, std::forward<Fn>(fn)());
        }
      },
      [&] { state.set_exception_at_thread_exit(self, std::current_exception()); }, nullptr);
}

}  // namespace detail
}  // namespace quorl
