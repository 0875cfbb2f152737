// SPDX-License-Identifier: Apache-2.0
// packaged_task: a callable object whose call stores the result of a wrapped
// function (or the exception it throws) in an asynchronous state, to be read
// through the task's future.
//
// Memory ordering: if thread X calls the task (operator() or
// make_ready_at_thread_exit), any action X took before the call, and the
// wrapped function's, is visible to a thread Y after Y's wait on the task's
// future returns ready.
#pragma once

#include <optional>
#include <string>  // std::allocator
#include <tuple>   // std::allocator_arg_t, std::uses_allocator
#include <type_traits>
#include <utility>

#include "quorl/detail/invoke.hpp"
#include "quorl/future/detail/shared_state.hpp"
#include "quorl/future/future.hpp"
#include "quorl/future/future_error.hpp"
#include "quorl/smart_ptr/detail/allocate_owned.hpp"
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

// std::invoke(f, args...) converted to R; for a void R the result, if any,
// is discarded.
template <class R, class F, class... Args>
R invoke_as(F&& f, Args&&... args) {
  if constexpr (std::is_void<R>::value) {
    detail::invoke(std::forward<F>(f), std::forward<Args>(args)...);
  } else {
    return detail::invoke(std::forward<F>(f), std::forward<Args>(args)...);
  }
}

// The state with the function in it, in one block from (a copy of) the
// allocator, which a fresh state from remake() uses too. `function` is
// empty only in a fresh state that remake() has not filled yet.
template <class F, class Alloc, class R, class... Args>
class task_state final : public task_state_base<R, Args...> {
 public:
  template <class G>
  task_state(const Alloc& a, G&& f) : allocator(a), function(std::forward<G>(f)) {}
  // An empty state, for remake().
  explicit task_state(const Alloc& a) : allocator(a) {}

  void run(Args&&... args) override {
    const detail::producer_note producing(static_cast<const shared_state_base*>(this));
    detail::run_into(
        *this, [&]() -> R { return detail::invoke_as<R>(function.value(), std::forward<Args>(args)...); });
  }
  void run_at_thread_exit(const shared_ptr<shared_state_base>& self, Args&&... args) override {
    detail::run_into_at_thread_exit(*this, self, [&]() -> R {
      return detail::invoke_as<R>(function.value(), std::forward<Args>(args)...);
    });
  }
  // The fresh state is made, with its shared count, before the function
  // moves: a failed allocation leaves the function in this state.
  shared_ptr<task_state_base<R, Args...>> remake() override {
    const shared_ptr<task_state> fresh = detail::allocate_owned<task_state>(allocator, allocator);
    fresh->function.emplace(std::move(function).value());
    return fresh;
  }

 private:
  Alloc allocator;
  std::optional<F> function;
};

}  // namespace detail

template <class Signature>
class packaged_task;

/// Wraps a function of signature R(Args...). Each state runs the function
/// once; reset() makes a fresh state for another run.
///
/// Thread-safety: get_future and a call may run on different threads at once;
/// moving, swapping, resetting and destroying must not overlap any other use
/// of the same object. A call runs the function on the calling thread; it is
/// an interruption point only where the function has one, and a
/// thread_interrupted that leaves the function is stored like any exception.
template <class R, class... Args>
class packaged_task<R(Args...)> {
 public:
  /// A task without a state: valid() is false.
  packaged_task() noexcept = default;
  /// Wraps a decayed copy of `f`. Throws std::bad_alloc, or
  /// thread_resource_error when the state's mutex or condition variable
  /// cannot be made, or what copying `f` throws.
  template <class F, class = std::enable_if_t<!std::is_same<std::decay_t<F>, packaged_task>::value>>
  explicit packaged_task(F&& f)
      : packaged_task(std::allocator_arg_t(), std::allocator<char>(), std::forward<F>(f)) {}
  /// As above, with the state (and the function in it) in memory from `a`
  /// (rebound); reset() takes the fresh state from `a` too. Throws what
  /// allocating from `a` throws too. A packaged_task is not a function to
  /// wrap here either (std::is_constructible says no).
  template <class F, class Alloc,
            class = std::enable_if_t<!std::is_same<std::decay_t<F>, packaged_task>::value>>
  packaged_task(std::allocator_arg_t, const Alloc& a, F&& f)
      : state(detail::allocate_owned<detail::task_state<std::decay_t<F>, Alloc, R, Args...>>(
            a, a, std::forward<F>(f))) {}

  /// Takes over `other`'s state; `other` then has none.
  packaged_task(packaged_task&&) noexcept = default;
  /// Abandons the current state (see the destructor) and takes `other`'s.
  packaged_task& operator=(packaged_task&& other) noexcept {
    packaged_task(std::move(other)).swap(*this);
    return *this;
  }
  packaged_task(const packaged_task&) = delete;
  packaged_task& operator=(const packaged_task&) = delete;
  /// A state that was not run and whose future was handed out gets
  /// future_error(broken_promise).
  ~packaged_task() {
    if (state) state->abandon();
  }

  /// Exchanges the states of the two tasks.
  void swap(packaged_task& other) noexcept { state.swap(other.state); }

  /// Whether the task has a state (it was made from a function, and was not
  /// moved from).
  bool valid() const noexcept { return static_cast<bool>(state); }

  /// The future of the current state. Throws future_error:
  /// future_already_retrieved on a second call for the same state, no_state
  /// without a state.
  future<R> get_future() {
    checked_state().claim_future();
    return detail::future_access::make(shared_ptr<detail::shared_state<R>>(state));
  }

  /// Calls the function with `args` and stores its result or exception; the
  /// future becomes ready. Throws future_error: promise_already_satisfied
  /// when the state already ran, no_state without a state.
  void operator()(Args... args) {
    detail::task_state_base<R, Args...>& s = checked_state();
    s.check_unsatisfied();
    s.run(std::forward<Args>(args)...);
  }

  /// As operator(), but the future becomes ready when the calling thread
  /// ends (a thread of the library, or any other). Throws as operator(), and
  /// std::bad_alloc.
  void make_ready_at_thread_exit(Args... args) {
    detail::task_state_base<R, Args...>& s = checked_state();
    s.check_unsatisfied();
    s.run_at_thread_exit(state, std::forward<Args>(args)...);
  }

  /// Moves the function into a fresh state, so that it can run again with a
  /// new future; the old state is abandoned (its future, if handed out and
  /// not yet satisfied, gets broken_promise). Throws future_error(no_state)
  /// without a state, and std::bad_alloc or thread_resource_error when the
  /// fresh state cannot be made; the task then keeps its old state.
  void reset() {
    shared_ptr<detail::task_state_base<R, Args...>> fresh = checked_state().remake();
    state.swap(fresh);
    fresh->abandon();
  }

 private:
  detail::task_state_base<R, Args...>& checked_state() const {
    if (state.get() == nullptr) detail::throw_future_error(future_errc::no_state);
    return *state.get();
  }

  shared_ptr<detail::task_state_base<R, Args...>> state;
};

/// a.swap(b).
template <class Signature>
void swap(packaged_task<Signature>& a, packaged_task<Signature>& b) noexcept {
  a.swap(b);
}

namespace detail {

// The call signature R(A...) of a member function pointer type
// R (G::*)(A...) with any cv, reference and noexcept qualifiers.
template <class MemberFunction>
struct call_signature;

#define QUORL_CALL_SIGNATURE(QUALIFIERS)                      \
  template <class R, class G, class... A>                     \
  struct call_signature<R (G::*)(A...) QUALIFIERS> {          \
    using type = R(A...);                                     \
  };                                                          \
  template <class R, class G, class... A>                     \
  struct call_signature<R (G::*)(A...) QUALIFIERS noexcept> { \
    using type = R(A...);                                     \
  };
#define QUORL_CALL_SIGNATURE_REFS(CV) \
  QUORL_CALL_SIGNATURE(CV)            \
  QUORL_CALL_SIGNATURE(CV&)           \
  QUORL_CALL_SIGNATURE(CV&&)
QUORL_CALL_SIGNATURE_REFS()
QUORL_CALL_SIGNATURE_REFS(const)
QUORL_CALL_SIGNATURE_REFS(volatile)
QUORL_CALL_SIGNATURE_REFS(const volatile)
#undef QUORL_CALL_SIGNATURE_REFS
#undef QUORL_CALL_SIGNATURE

}  // namespace detail

/// A task made from a function pointer takes the function's signature; one
/// made from a function object with one, non-template operator() takes that
/// operator's signature.
template <class R, class... Args>
packaged_task(R (*)(Args...)) -> packaged_task<R(Args...)>;
/// The signature of a function object's one operator().
template <class F, class Signature = typename detail::call_signature<decltype(&F::operator())>::type>
packaged_task(F) -> packaged_task<Signature>;

}  // namespace quorl

/// A packaged task can be made with any allocator (std::allocator_arg_t first).
template <class Signature, class Alloc>
struct std::uses_allocator<quorl::packaged_task<Signature>, Alloc> : std::true_type {};
