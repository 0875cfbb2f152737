// packaged_task: a callable object whose call stores the result of a wrapped
// function (or the exception it throws) in an asynchronous state, to be read
// through the task's future.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "quorl/detail/invoke.hpp"
#include "quorl/future/detail/shared_state.hpp"
#include "quorl/future/future.hpp"
#include "quorl/future/future_error.hpp"
#include "quorl/smart_ptr/shared_ptr.hpp"

namespace quorl {
namespace detail {

// The state of a packaged task: a result state that also holds the function.
template <class R, class... Args>
class task_state_base : public shared_state<R> {
 public:
  // Calls the function and stores its outcome; ready now.
  virtual void run(Args&&... args) = 0;
  // Calls the function and stores its outcome; ready when the calling
  // thread ends. REQUIRES: `self` owns this state.
  virtual void run_at_thread_exit(const shared_ptr<shared_state_base>& self, Args&&... args) = 0;
  // A fresh state that takes the function over (this one keeps none).
  virtual shared_ptr<task_state_base> remake() = 0;
};

// `function` is empty only in a fresh state that remake() has not filled yet.
template <class F, class R, class... Args>
class task_state final : public task_state_base<R, Args...> {
 public:
  explicit task_state(F&& f) : function(std::move(f)) {}
  explicit task_state(const F& f) : function(f) {}

  void run(Args&&... args) override {
    run_into(*this, [&]() -> R { return detail::invoke(*function, std::forward<Args>(args)...); });
  }
  void run_at_thread_exit(const shared_ptr<shared_state_base>& self, Args&&... args) override {
    run_into_at_thread_exit(*this, self,
                            [&]() -> R { return detail::invoke(*function, std::forward<Args>(args)...); });
  }
  // The fresh state is made, with its shared count, before the function
  // moves: a failed allocation leaves the function in this state.
  shared_ptr<task_state_base<R, Args...>> remake() override {
    const shared_ptr<task_state> fresh(new task_state());
    fresh->function.emplace(std::move(*function));
    return fresh;
  }

 private:
  task_state() = default;

  std::optional<F> function;
};

}  // namespace detail

template <class Signature>
class packaged_task;

// Wraps a function of signature R(Args...). Each state runs the function
// once; reset() makes a fresh state for another run.
//
// Thread-safety: get_future and a call may run on different threads at once;
// moving, swapping, resetting and destroying must not overlap any other use
// of the same object. A call runs the function on the calling thread; it is
// an interruption point only where the function has one, and a
// thread_interrupted that leaves the function is stored like any exception.
template <class R, class... Args>
class packaged_task<R(Args...)> {
 public:
  // A task without a state: valid() is false.
  packaged_task() noexcept = default;
  // Wraps a decayed copy of `f`. Throws std::bad_alloc, or
  // thread_resource_error when the state's mutex or condition variable
  // cannot be made, or what copying `f` throws.
  template <class F, class = std::enable_if_t<!std::is_same<std::decay_t<F>, packaged_task>::value>>
  explicit packaged_task(F&& f)
      : state(new detail::task_state<std::decay_t<F>, R, Args...>(std::forward<F>(f))) {}

  packaged_task(packaged_task&&) noexcept = default;
  // Abandons the current state (see the destructor) and takes `other`'s.
  packaged_task& operator=(packaged_task&& other) noexcept {
    packaged_task(std::move(other)).swap(*this);
    return *this;
  }
  packaged_task(const packaged_task&) = delete;
  packaged_task& operator=(const packaged_task&) = delete;
  // A state that was not run and whose future was handed out gets
  // future_error(broken_promise).
  ~packaged_task() {
    if (state) state->abandon();
  }

  void swap(packaged_task& other) noexcept { state.swap(other.state); }

  // Whether the task has a state (it was made from a function, and was not
  // moved from).
  bool valid() const noexcept { return static_cast<bool>(state); }

  // The future of the current state. Throws future_error:
  // future_already_retrieved on a second call for the same state, no_state
  // without a state.
  future<R> get_future() {
    checked_state().claim_future();
    return detail::future_access::make(shared_ptr<detail::shared_state<R>>(state));
  }

  // Calls the function with `args` and stores its result or exception; the
  // future becomes ready. Throws future_error: promise_already_satisfied
  // when the state already ran, no_state without a state.
  void operator()(Args... args) {
    detail::task_state_base<R, Args...>& s = checked_state();
    s.check_unsatisfied();
    s.run(std::forward<Args>(args)...);
  }

  // As operator(), but the future becomes ready when the calling thread
  // ends (a thread of the library, or any other). Throws as operator(), and
  // std::bad_alloc.
  void make_ready_at_thread_exit(Args... args) {
    detail::task_state_base<R, Args...>& s = checked_state();
    s.check_unsatisfied();
    s.run_at_thread_exit(state, std::forward<Args>(args)...);
  }

  // Moves the function into a fresh state, so that it can run again with a
  // new future; the old state is abandoned (its future, if handed out and
  // not yet satisfied, gets broken_promise). Throws future_error(no_state)
  // without a state, and std::bad_alloc or thread_resource_error when the
  // fresh state cannot be made; the task then keeps its old state.
  void reset() {
    shared_ptr<detail::task_state_base<R, Args...>> fresh = checked_state().remake();
    state.swap(fresh);
    fresh->abandon();
  }

 private:
  detail::task_state_base<R, Args...>& checked_state() const {
    if (!state) detail::throw_future_error(future_errc::no_state);
    return *state;
  }

  shared_ptr<detail::task_state_base<R, Args...>> state;
};

template <class Signature>
void swap(packaged_task<Signature>& a, packaged_task<Signature>& b) noexcept {
  a.swap(b);
}

}  // namespace quorl
