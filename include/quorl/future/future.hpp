// SPDX-License-Identifier: Apache-2.0
/// \file
/// future and shared_future: the receiving ends of an asynchronous result.
/// A future is the single, movable owner of its right to the result and takes
/// it once; a shared_future is copyable and lets any number of threads read
/// the same result. Unlike the standard library's, every wait here is an
/// interruption point: a thread blocked in wait, wait_for, wait_until or get
/// receives thread_interrupted when it is interrupted, and its future stays
/// valid.
///
/// Memory ordering: if thread X makes a result ready (a promise's set_*, a
/// packaged_task's call, the end of an async function or a pool task), any
/// action X took before is visible to a thread Y after Y returns from a wait
/// on a future or shared_future of that result which finds it ready (get(),
/// wait(), a wait_for / wait_until that returns future_status::ready).
///
/// then() chains a continuation on the result; cancel() asks the producer of
/// the result to stop (see detail/step_state.hpp for what it reaches).
#pragma once

#include <chrono>
#include <type_traits>
#include <utility>

#include "quorl/detail/invocable.hpp"
#include "quorl/future/detail/shared_state.hpp"
#include "quorl/future/future_error.hpp"
#include "quorl/future/future_status.hpp"
#include "quorl/smart_ptr/shared_ptr.hpp"

namespace quorl {

template <class R>
class future;
template <class R>
class shared_future;

namespace detail {

// How the producers and wait_for_any reach the state of a future.
struct future_access {
  template <class R>
  static future<R> make(shared_ptr<shared_state<R>> state) noexcept {
    return future<R>(std::move(state));
  }
  // The state of `f`, or null for an invalid future.
  template <class Future>
  static future_state_core* core(const Future& f) noexcept {
    return f.state.get();
  }
  // The state of the valid future `f`, with its result type.
  template <class Future>
  static auto& state(const Future& f) noexcept {
    return *f.state.get();
  }
};

struct inline_execution;
template <class R, class Parent, class Fn, class Executor>
class then_state;

// What a continuation's future holds: the function's result, or the result
// of the future<U> it returns.
template <class T>
struct unwrapped_result {
  using type = T;
};
template <class U>
struct unwrapped_result<future<U>> {
  using type = U;
};
template <class F, class Parent>
using then_result_t = typename unwrapped_result<decay_invoke_result_t<F, Parent>>::type;

// Stands for the state of a continuation then() cannot run: its chain() is
// the one error such a then() reports, at the user's call.
template <class F, class Parent>
struct unrunnable_continuation {
  template <class... Any>
  static future<then_result_t<F, Parent>> chain(Any&&...) {
    static_assert(
        decay_copyable_v<F>,
        "quorl::future::then: the continuation must be copyable or movable (std::move a move-only one)");
    static_assert(
        decay_invocable_v<F, Parent>,
        "quorl::future::then: the continuation must be invocable with the future as an rvalue (it takes "
        "the future, not its value)");
    return {};
  }
};
template <class F, class Parent, class Executor = inline_execution>
using then_state_for =
    std::conditional_t<decay_callable_v<F, Parent>,
                       then_state<then_result_t<F, Parent>, Parent, std::decay_t<F>, Executor>,
                       unrunnable_continuation<F, Parent>>;

// What future and shared_future share: the state they refer to and the
// members that wait on it or ask it, the same for both.
template <class R>
class future_handle {
 public:
  // Whether the handle refers to a state (for a future: get() has not been
  // called, and it was not moved from or shared).
  bool valid() const noexcept { return static_cast<bool>(state); }

  // Blocks until the result is ready (running a deferred function on the
  // calling thread). Interruption point while it blocks. Throws
  // future_error(no_state) on an invalid handle.
  void wait() const { checked_state().wait(); }
  // Waits at most `d`: ready, timeout, or deferred (a deferred function is
  // not started by a timed wait). Interruption point while it blocks.
  // Throws future_error(no_state) on an invalid handle.
  template <class Rep, class Period>
  future_status wait_for(const std::chrono::duration<Rep, Period>& d) const {
    return checked_state().wait_for(d);
  }
  // As wait_for, up to a time point of any clock.
  template <class Clock, class Duration>
  future_status wait_until(const std::chrono::time_point<Clock, Duration>& t) const {
    return checked_state().wait_until(t);
  }

  // Whether the result is ready (a deferred function not yet run is not).
  // Not an interruption point. Throws future_error(no_state) on an invalid
  // handle.
  bool is_ready() const { return checked_state().is_ready(); }

 protected:
  future_handle() noexcept = default;
  explicit future_handle(shared_ptr<shared_state<R>> s) noexcept : state(std::move(s)) {}
  // Copied and moved only as part of a future or shared_future.
  future_handle(const future_handle&) = default;
  future_handle(future_handle&&) noexcept = default;
  future_handle& operator=(const future_handle&) = default;
  future_handle& operator=(future_handle&&) noexcept = default;
  ~future_handle() = default;

  shared_state<R>& checked_state() const {
    if (state.get() == nullptr) throw_future_error(future_errc::no_state);
    return *state.get();
  }

  shared_ptr<shared_state<R>> state;
};

}  // namespace detail

/// The single owner of an asynchronous result, taken once by get().
///
/// Thread-safety: one future object must not be used from two threads at
/// once; distinct futures, and the producer on another thread, are
/// independent. The result stored by the producer happens-before the return of
/// the wait that sees it ready.
///
/// The last owner of the state of an async(launch::async, ...) call waits for
/// its thread in its destructor (with interruption disabled).
///
/// Shared with shared_future: valid() tells whether the future refers to a
/// state (get() has not been called, and it was not moved from or shared);
/// wait() blocks until the result is ready, running a deferred function on
/// the calling thread; wait_for(d) and wait_until(t) wait at most `d`, or
/// up to a time point of any clock, and return ready, timeout or deferred
/// (a timed wait does not start a deferred function); is_ready() tells
/// whether the result is ready (a deferred function not yet run is not),
/// without blocking. The waits are interruption points while they block;
/// all but valid() throw future_error(no_state) on an invalid future.
template <class R>
class future : public detail::future_handle<R> {
 public:
  /// An invalid future: it refers to no state.
  future() noexcept = default;
  /// Takes over the state of `other`, which becomes invalid.
  future(future&&) noexcept = default;
  /// Lets go of this future's state (see the class comment for the last owner
  /// of an async state) and takes over `other`'s, which becomes invalid.
  future& operator=(future&&) noexcept = default;
  future(const future&) = delete;
  future& operator=(const future&) = delete;
  ~future() = default;

  /// Waits for the result and takes it: the value (moved out), the
  /// reference, or nothing for future<void>; rethrows the stored exception,
  /// e.g. future_error(broken_promise). The future is invalid afterwards,
  /// also when the result is an exception. Interruption point while it
  /// blocks; an interrupted get() leaves the future valid. Runs a deferred
  /// function on the calling thread. Throws future_error(no_state) on an
  /// invalid future.
  /// Memory ordering: get() sees every write made before the result was set
  /// (by the promise's thread, the task or the async function).
  R get() {
    this->checked_state().wait();
    // Only a finished wait gives the state up: an interrupted one leaves it.
    const shared_ptr<detail::shared_state<R>> taken(std::move(this->state));
    return taken->move_result();
  }

  /// Hands the state to a shared_future; this future becomes invalid. An
  /// invalid future gives an invalid shared_future.
  shared_future<R> share() noexcept { return shared_future<R>(std::move(*this)); }

  /// Chains `f` on the result: `f` is called with this future, ready, moved
  /// in, and what it returns (or throws) becomes the returned future's
  /// result; when `f` returns a `future<U>`, the result is that future's, so
  /// the returned future is a `future<U>`. `f` runs on the thread that makes
  /// this result ready, right after, outside every lock of the state; or at
  /// once, on the calling thread, when it is ready already (a deferred
  /// function is run first, on the calling thread). Chains made ready at once
  /// run in bounded stack: beyond a few nested levels, a step runs on the
  /// same thread after the step that made it ready returns. This future is
  /// invalid afterwards. A cancel of the returned future before `f` starts
  /// also cancels this one's producer. Not an interruption point. Throws
  /// future_error(no_state) on an invalid future, std::bad_alloc,
  /// thread_resource_error, or what copying `f` throws; this future is then
  /// left valid.
  template <class F>
  future<detail::then_result_t<F, future>> then(F&& f) {
    this->checked_state();
    return detail::then_state_for<F, future>::chain(*this, std::forward<F>(f), true);
  }

  /// As then(f), but `f` runs as a task of `executor` (a thread_pool, or
  /// anything with post(job)), posted once this result is ready. A cancel
  /// of the returned future while the task is queued keeps it from running
  /// (its result is thread_interrupted); while it runs, it interrupts the
  /// thread running it. When the task cannot be posted (a pool shut down),
  /// the exception post() threw is the result. REQUIRES: `executor`
  /// outlives the task.
  template <class Executor, class F>
  future<detail::then_result_t<F, future>> then(Executor& executor, F&& f) {
    this->checked_state();
    return detail::then_state_for<F, future, Executor>::chain(*this, std::forward<F>(f), true, &executor);
  }

  /// Asks the producer of the result to stop, and returns whether a request was
  /// made. For async(launch::async, ...), interrupts the thread while it runs
  /// the function (before it starts, the function never runs); for a
  /// continuation not yet started, it never runs and its result is
  /// thread_interrupted (and the cancel reaches the producer of its parent); for
  /// a continuation running, interrupts the thread running it while it does; for
  /// a continuation waiting for the future it returned, cancels that future.
  /// False on a ready result, and when the producer is a promise or a
  /// packaged_task, or a thread the library did not start (which cannot be
  /// interrupted). Either the producer's result or thread_interrupted is stored,
  /// never both. The future stays valid. Not an interruption point. Throws
  /// future_error(no_state) on an invalid future.
  bool cancel() const { return this->checked_state().cancel(); }

 private:
  friend struct detail::future_access;
  friend class shared_future<R>;

  explicit future(shared_ptr<detail::shared_state<R>> s) noexcept : detail::future_handle<R>(std::move(s)) {}
};

/// A copyable reader of an asynchronous result: every copy sees the same
/// result, and get() may be called any number of times.
///
/// Thread-safety: any number of threads may call the const members of one
/// shared_future, or of copies of it, at once; assigning to one object while
/// another thread uses that same object is a race.
///
/// valid(), wait(), wait_for(d), wait_until(t) and is_ready() are shared
/// with future, and behave as there.
template <class R>
class shared_future : public detail::future_handle<R> {
 public:
  /// What get() returns: a const reference to the value, the stored
  /// reference, or void.
  using result_type = typename detail::shared_state<R>::shared_result_type;

  /// An invalid shared_future.
  shared_future() noexcept = default;
  /// Another reader of the same state (or an invalid copy of an invalid one).
  shared_future(const shared_future&) noexcept = default;
  /// Takes over the state of `other`, which becomes invalid.
  shared_future(shared_future&&) noexcept = default;
  /// Lets go of this object's state and reads `other`'s.
  shared_future& operator=(const shared_future&) noexcept = default;
  /// Lets go of this object's state and takes over `other`'s, which becomes
  /// invalid.
  shared_future& operator=(shared_future&&) noexcept = default;
  /// Takes over the state of `f`, which becomes invalid.
  /// Implicit, so that a future converts where a shared_future is wanted.
  shared_future(future<R>&& f) noexcept : detail::future_handle<R>(std::move(f.state)) {}
  ~shared_future() = default;

  /// Waits for the result and returns it without taking it: a const
  /// reference to the stored value, the stored reference, or nothing;
  /// rethrows the stored exception (a copy of the handle: every caller sees
  /// the same exception object). Stays valid. Interruption point while it
  /// blocks. Throws future_error(no_state) on an invalid shared_future.
  /// Memory ordering: as future::get().
  result_type get() const {
    detail::shared_state<R>& s = this->checked_state();
    s.wait();
    return s.shared_result();
  }

  /// As future::then, but `f` is called with a copy of this shared_future,
  /// which stays valid; a cancel of the returned future does not reach this
  /// result's producer (other readers may still want it).
  template <class F>
  future<detail::then_result_t<F, shared_future>> then(F&& f) const {
    this->checked_state();
    shared_future copy(*this);
    return detail::then_state_for<F, shared_future>::chain(copy, std::forward<F>(f), false);
  }

  /// As future::then(executor, f), with a copy of this shared_future.
  template <class Executor, class F>
  future<detail::then_result_t<F, shared_future>> then(Executor& executor, F&& f) const {
    this->checked_state();
    shared_future copy(*this);
    return detail::then_state_for<F, shared_future, Executor>::chain(copy, std::forward<F>(f), false,
                                                                     &executor);
  }

  /// As future::cancel: a cancel through any copy reaches the producer.
  bool cancel() const { return this->checked_state().cancel(); }

 private:
  friend struct detail::future_access;
};

}  // namespace quorl

#include "quorl/future/detail/then_state.hpp"  // IWYU pragma: keep (then() needs it)
