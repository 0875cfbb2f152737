// SPDX-License-Identifier: Apache-2.0
// then_state: the state of a continuation made by future::then and
// shared_future::then. It is linked into its parent's state and runs its
// function once the parent is ready, on the thread that made the parent
// ready (or at once, when it was ready already), or, given an executor, as
// a job posted to that executor then. When the function returns
// a future<U>, the state links itself into that future's state next and
// takes its result when ready.
//
// Ownership: while linked into a state, the continuation owns itself
// (`self`), the parent future and, when unwrapping, the returned future, so
// a chain lives as long as some step is pending, whoever holds its futures.
// Included at the end of future.hpp: future and shared_future are complete
// here.
#pragma once

#include <type_traits>
#include <utility>

#include "quorl/detail/invoke.hpp"
#include "quorl/exception/detail/forced_unwind.hpp"
#include "quorl/future/detail/continuation.hpp"
#include "quorl/future/detail/step_state.hpp"
#include "quorl/future/future.hpp"

namespace quorl {
namespace detail {

// No executor: the function runs where the parent is made ready.
struct inline_execution {};

template <class R, class Parent, class Fn, class Executor>
class then_state final : public step_state<R>, public continuation_node {
 public:
  // Chains `fn` on `parent` (valid) and returns the continuation's future.
  // A deferred function of the parent runs now, on the calling thread. With
  // `reach_parent`, a cancel before the step starts also cancels the
  // parent's producer. With an `executor` (which must outlive the step), the
  // function runs as a job given to executor->post once the parent is
  // ready. Throws std::bad_alloc, thread_resource_error, or what copying
  // `fn` throws; `parent` is then left as it was.
  template <class F>
  static future<R> chain(Parent& parent, F&& fn, bool reach_parent, Executor* executor = nullptr) {
    future_state_core* const parent_state = future_access::core(parent);
    shared_ptr<then_state> state(new then_state(std::forward<F>(fn), reach_parent ? parent_state : nullptr));
    state->executor = executor;
    state->parent = std::move(parent);
    state->mark_future_retrieved();
    state->install_cancel_hook();
    state->self = state;
    parent_state->start_deferred();
    parent_state->add_continuation(state.get());
    return future_access::make(shared_ptr<shared_state<R>>(std::move(state)));
  }

  // Called once the parent is ready (and, with an executor, again by the
  // posted job), and, when unwrapping, once the returned future is ready.
  void run() override {
    if constexpr (returns_future) {
      if (unwrapping) {
        detail::run_into(*this, [this]() -> R { return future_access::state(inner).move_result(); });
        release();
        return;
      }
    }
    if constexpr (!std::is_same<Executor, inline_execution>::value) {
      if (!posted) {
        post_to_executor();
        return;
      }
    }
    step_outcome<call_result> out;
    bool ran = false;
    // A forced unwind leaves nobody to run the step: broken_promise, and
    // the unwind goes on.
    exception_detail::run_catching(
        [&] {
          ran = this->run_step(
              [this]() -> call_result { return detail::invoke(std::move(function), std::move(parent)); },
              out);
        },
        nullptr,
        [this] {
          this->abandon();
          release();
        });
    if (!ran) {
      release();
      return;
    }
    if constexpr (returns_future) {
      wait_for_returned(out);
    } else {
      this->store(out);
      release();
    }
  }

 private:
  using call_result = std::invoke_result_t<Fn, Parent>;
  static constexpr bool returns_future = !std::is_same<call_result, R>::value;

  // `further`: the parent's state when a cancel reaches its producer, else null.
  then_state(Fn&& f, future_state_core* further) : step_state<R>(further), function(std::move(f)) {}
  then_state(const Fn& f, future_state_core* further) : step_state<R>(further), function(f) {}

  // Links this state into the state of the future the function returned; an
  // invalid one gives broken_promise, as a promise dropped without a result.
  template <class Out>
  void wait_for_returned(Out& out) {
    try {
      inner = out.take();
    } catch (...) {
      this->set_exception(std::current_exception());
      release();
      return;
    }
    future_state_core* const inner_core = future_access::core(inner);
    if (inner_core == nullptr) {
      this->set_exception(make_future_error_ptr(future_errc::broken_promise));
      release();
      return;
    }
    unwrapping = true;
    this->reach_further(inner_core);
    inner_core->start_deferred();
    inner_core->add_continuation(this);
  }

  // Gives the step to the executor; the job owns a reference to this state.
  // A job that cannot be posted (the executor is closed, say) leaves what
  // post threw as the result, unless a cancel stored one first.
  void post_to_executor() {
    posted = true;
    try {
      executor->post([keep = self] { keep->run(); });
    } catch (...) {
      this->fail_if_unsatisfied(std::current_exception());
      release();
    }
  }

  // Drops the self-reference; may destroy this state, so it comes last.
  void release() noexcept { shared_ptr<then_state>().swap(self); }

  Fn function;
  Parent parent;                                                  // moved into the function when it runs
  std::conditional_t<returns_future, call_result, bool> inner{};  // the returned future, when unwrapping
  Executor* executor = nullptr;                                   // null without one
  bool posted = false;          // touched only by run(), which runs once at a time
  bool unwrapping = false;      // touched only by run(), which runs once at a time
  shared_ptr<then_state> self;  // set while linked into a state
};

}  // namespace detail
}  // namespace quorl
