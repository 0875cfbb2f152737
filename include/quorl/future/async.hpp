// SPDX-License-Identifier: Apache-2.0
// async: runs a function on a new quorl::thread, or later on the thread that
// first waits for its result, and returns the future of that result.
#pragma once

#include <tuple>
#include <type_traits>
#include <utility>

#include "quorl/detail/invocable.hpp"
#include "quorl/detail/invoke.hpp"
#include "quorl/exception/detail/forced_unwind.hpp"
#include "quorl/future/detail/shared_state.hpp"
#include "quorl/future/detail/step_state.hpp"
#include "quorl/future/future.hpp"
#include "quorl/smart_ptr/shared_ptr.hpp"
#include "quorl/system/exceptions.hpp"
#include "quorl/thread/joining_thread.hpp"
#include "quorl/thread/thread.hpp"

namespace quorl {

/// How async runs its function. The values are bits of a bitmask type:
/// combine and test them with | & ^ ~ and their assignments.
/// async: on a new thread at once. deferred: in the first wait() or get() on
/// the result, on the waiting thread.
enum class launch : unsigned { async = 1, deferred = 2 };

///@{
/// The bitmask operations on launch values, bit by bit.
constexpr launch operator|(launch a, launch b) noexcept {
  return static_cast<launch>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr launch operator&(launch a, launch b) noexcept {
  return static_cast<launch>(static_cast<unsigned>(a) & static_cast<unsigned>(b));
}
constexpr launch operator^(launch a, launch b) noexcept {
  return static_cast<launch>(static_cast<unsigned>(a) ^ static_cast<unsigned>(b));
}
constexpr launch operator~(launch a) noexcept { return static_cast<launch>(~static_cast<unsigned>(a)); }
constexpr launch& operator|=(launch& a, launch b) noexcept { return a = a | b; }
constexpr launch& operator&=(launch& a, launch b) noexcept { return a = a & b; }
constexpr launch& operator^=(launch& a, launch b) noexcept { return a = a ^ b; }
///@}

namespace detail {

// A decayed copy of a function and its arguments, made on the calling
// thread, invoked once with the copies moved in.
template <class F, class... Args>
class bound_call {
 public:
  using result_type = detail::decay_invoke_result_t<F, Args...>;

  template <class G, class... A>
  explicit bound_call(G&& f, A&&... args) : parts(std::forward<G>(f), std::forward<A>(args)...) {}

  result_type operator()() {
    return std::apply(
        [](auto& fn, auto&... a) -> result_type { return detail::invoke(std::move(fn), std::move(a)...); },
        parts);
  }

 private:
  std::tuple<std::decay_t<F>, std::decay_t<Args>...> parts;
};

// The state of one async call. With a worker thread, the destructor (run by
// the last owner of the state) joins that thread first, with interruption
// disabled, so the thread never outlives the state it writes. The worker
// reaches the state through a plain pointer and owns no reference to it. A
// cancel reaches the worker while it runs the function (see step_state).
template <class R, class Call>
class call_state final : public step_state<R> {
 public:
  // Makes the call's decayed copies of `parts` (the function and its
  // arguments) in place.
  template <class... Parts>
  explicit call_state(bool deferred, Parts&&... parts) : call(std::forward<Parts>(parts)...) {
    if (deferred) make_deferred();
    this->mark_future_retrieved();
  }
  // When the worker itself releases the last reference (from its exit
  // work), its call is over and it is let go rather than joined.
  ~call_state() override { detail::end_owned_thread(worker, false); }

  // Starts the worker thread. Throws thread_resource_error when it cannot
  // be started (then nothing runs).
  void start_worker() {
    worker = thread([this] {
      run_or_abandon([this] {
        detail::step_outcome<R> out;
        if (this->run_step(call, out)) this->store(out);
      });
    });
    // Only a started worker can be cancelled; the future is not out yet.
    this->install_cancel_hook();
  }
  // Turns the state into a deferred one. REQUIRES: not yet shared.
  void make_deferred() noexcept { this->mark_deferred(); }

 protected:
  void run_deferred() override {
    run_or_abandon([this] { detail::run_into(*this, call); });
  }

 private:
  // A forced unwind leaves nobody to store a result: the state is abandoned
  // (broken_promise) and the unwinding goes on.
  template <class Run>
  void run_or_abandon(Run run) {
    exception_detail::run_catching(run, nullptr, [this] { this->abandon(); });
  }

  Call call;
  thread worker;  // joinable only when started with launch::async
};

}  // namespace detail

/// Runs std::invoke(decay-copy(f), decay-copy(args)...) as `policy` asks and
/// returns the future of its result; the function's exception, if any, is
/// stored in the result.
/// - launch::async: on a new quorl::thread (so the function may use
///   interruption points). cancel() on the future interrupts that thread
///   while it runs the function; a cancel that comes before the function
///   starts keeps it from running. Either way the result is then
///   thread_interrupted, unless the function catches it.
///   The last owner of the result's state (the future, or the last
///   shared_future made from it) waits for the thread when it is destroyed.
/// - launch::deferred: on the first thread that calls wait() or get() on the
///   result; timed waits report future_status::deferred until then.
/// - both: on a new thread, or deferred when no thread can be started.
/// Throws thread_resource_error when launch::async alone is asked for and no
/// thread can be started; std::bad_alloc, thread_resource_error, or what
/// copying `f` or `args` throws, when the state cannot be made. Not an
/// interruption point.
template <class F, class... Args, std::enable_if_t<detail::decay_callable_v<F, Args...>, int> = 0>
future<typename detail::bound_call<F, Args...>::result_type> async(launch policy, F&& f, Args&&... args) {
  using call_type = detail::bound_call<F, Args...>;
  using result_type = typename call_type::result_type;
  using state_type = detail::call_state<result_type, call_type>;

  const bool run_now = (policy & launch::async) == launch::async;
  shared_ptr<state_type> state(new state_type(!run_now, std::forward<F>(f), std::forward<Args>(args)...));
  if (run_now) {
    try {
      state->start_worker();
    } catch (const thread_resource_error&) {
      if ((policy & launch::deferred) != launch::deferred) throw;
      state->make_deferred();
    }
  }
  return detail::future_access::make(shared_ptr<detail::shared_state<result_type>>(std::move(state)));
}

/// What a call of async with a function it cannot run reports, at the call.
template <class F, class... Args, std::enable_if_t<!detail::decay_callable_v<F, Args...>, int> = 0>
future<detail::decay_invoke_result_t<F, Args...>> async(launch, F&&, Args&&...) {
  static_assert(
      detail::decay_copyable_v<F, Args...>,
      "quorl::async arguments must be copyable or movable into the call (std::move a move-only one)");
  static_assert(
      detail::decay_invocable_v<F, Args...>,
      "quorl::async arguments must be invocable after conversion to rvalues (std::ref passes a reference)");
  return {};
}

/// async(launch::async | launch::deferred, f, args...).
template <class F, class... Args, class = std::enable_if_t<!std::is_same<std::decay_t<F>, launch>::value>>
future<typename detail::bound_call<F, Args...>::result_type> async(F&& f, Args&&... args) {
  return quorl::async(launch::async | launch::deferred, std::forward<F>(f), std::forward<Args>(args)...);
}

}  // namespace quorl
