// future and shared_future: the receiving ends of an asynchronous result.
// A future is the single, movable owner of its right to the result and takes
// it once; a shared_future is copyable and lets any number of threads read
// the same result. Unlike the standard library's, every wait here is an
// interruption point: a thread blocked in wait, wait_for, wait_until or get
// receives thread_interrupted when it is interrupted, and its future stays
// valid.
#pragma once

#include <chrono>
#include <utility>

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
};

}  // namespace detail

// The single owner of an asynchronous result, taken once by get().
//
// Thread-safety: one future object must not be used from two threads at
// once; distinct futures, and the producer on another thread, are
// independent. The result stored by the producer happens-before the return of
// the wait that sees it ready.
//
// The last owner of the state of an async(launch::async, ...) call waits for
// its thread in its destructor (with interruption disabled).
template <class R>
class future {
 public:
  // An invalid future: it refers to no state.
  future() noexcept = default;
  future(future&&) noexcept = default;
  future& operator=(future&&) noexcept = default;
  future(const future&) = delete;
  future& operator=(const future&) = delete;
  ~future() = default;

  // Whether the future refers to a state (get() has not been called, and it
  // was not moved from or shared).
  bool valid() const noexcept { return static_cast<bool>(state); }

  // Waits for the result and takes it: the value (moved out), the
  // reference, or nothing for future<void>; rethrows the stored exception,
  // e.g. future_error(broken_promise). The future is invalid afterwards,
  // also when the result is an exception. Interruption point while it
  // blocks; an interrupted get() leaves the future valid. Runs a deferred
  // function on the calling thread. Throws future_error(no_state) on an
  // invalid future.
  R get() {
    checked_state().wait();
    // Only a finished wait gives the state up: an interrupted one leaves it.
    const shared_ptr<detail::shared_state<R>> taken(std::move(state));
    return taken->move_result();
  }

  // Blocks until the result is ready (running a deferred function on the
  // calling thread). Interruption point while it blocks. Throws
  // future_error(no_state) on an invalid future.
  void wait() const { checked_state().wait(); }
  // Waits at most `d`: ready, timeout, or deferred (a deferred function is
  // not started by a timed wait). Interruption point while it blocks.
  // Throws future_error(no_state) on an invalid future.
  template <class Rep, class Period>
  future_status wait_for(const std::chrono::duration<Rep, Period>& d) const {
    return checked_state().wait_for(d);
  }
  // As wait_for, up to a time point of any clock.
  template <class Clock, class Duration>
  future_status wait_until(const std::chrono::time_point<Clock, Duration>& t) const {
    return checked_state().wait_until(t);
  }

  // Hands the state to a shared_future; this future becomes invalid. An
  // invalid future gives an invalid shared_future.
  shared_future<R> share() noexcept { return shared_future<R>(std::move(*this)); }

 private:
  friend struct detail::future_access;
  friend class shared_future<R>;

  explicit future(shared_ptr<detail::shared_state<R>> s) noexcept : state(std::move(s)) {}

  detail::shared_state<R>& checked_state() const {
    if (state.get() == nullptr) detail::throw_future_error(future_errc::no_state);
    return *state.get();
  }

  shared_ptr<detail::shared_state<R>> state;
};

// A copyable reader of an asynchronous result: every copy sees the same
// result, and get() may be called any number of times.
//
// Thread-safety: any number of threads may call the const members of one
// shared_future, or of copies of it, at once; assigning to one object while
// another thread uses that same object is a race.
template <class R>
class shared_future {
 public:
  using result_type = typename detail::shared_state<R>::shared_result_type;

  // An invalid shared_future.
  shared_future() noexcept = default;
  shared_future(const shared_future&) noexcept = default;
  shared_future(shared_future&&) noexcept = default;
  shared_future& operator=(const shared_future&) noexcept = default;
  shared_future& operator=(shared_future&&) noexcept = default;
  // Takes over the state of `f`, which becomes invalid.
  // Implicit, so that a future converts where a shared_future is wanted.
  shared_future(future<R>&& f) noexcept : state(std::move(f.state)) {}
  ~shared_future() = default;

  bool valid() const noexcept { return static_cast<bool>(state); }

  // Waits for the result and returns it without taking it: a const
  // reference to the stored value, the stored reference, or nothing;
  // rethrows the stored exception (a copy of the handle: every caller sees
  // the same exception object). Stays valid. Interruption point while it
  // blocks. Throws future_error(no_state) on an invalid shared_future.
  result_type get() const {
    detail::shared_state<R>& s = checked_state();
    s.wait();
    return s.shared_result();
  }

  // As future::wait, wait_for and wait_until.
  void wait() const { checked_state().wait(); }
  template <class Rep, class Period>
  future_status wait_for(const std::chrono::duration<Rep, Period>& d) const {
    return checked_state().wait_for(d);
  }
  template <class Clock, class Duration>
  future_status wait_until(const std::chrono::time_point<Clock, Duration>& t) const {
    return checked_state().wait_until(t);
  }

 private:
  friend struct detail::future_access;

  detail::shared_state<R>& checked_state() const {
    if (state.get() == nullptr) detail::throw_future_error(future_errc::no_state);
    return *state.get();
  }

  shared_ptr<detail::shared_state<R>> state;
};

}  // namespace quorl
