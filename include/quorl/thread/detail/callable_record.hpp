// SPDX-License-Identifier: Apache-2.0
// The record of a thread started from a function object: decayed copies of
// the callable and its arguments, invoked by run() and destroyed by it, on
// the thread itself, however the call ends.
#pragma once

#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "quorl/thread/detail/thread_data.hpp"

namespace quorl {
namespace detail {

template <class F, class... Args>
class callable_record final : public thread_data_base {
 public:
  template <class G, class... A>
  explicit callable_record(G&& f, A&&... args)
      : payload(std::in_place, std::forward<G>(f), std::forward<A>(args)...) {}

  // Invokes the callable with the arguments, then destroys both, also when
  // the call ends by an exception, thread_interrupted or a forced unwind
  // (pthread_exit, cancellation): before the thread's teardown, and so
  // before it is marked finished. What they own (a packaged task's promise)
  // is released on the thread, not at the join.
  void run() override {
    const destroy_on_exit destroy{payload};
    // std::apply invokes as std::invoke does (member pointers included).
    std::apply(std::move(payload->callable), std::move(payload->arguments));
  }

 private:
  struct call {
    template <class G, class... A>
    explicit call(G&& f, A&&... args) : callable(std::forward<G>(f)), arguments(std::forward<A>(args)...) {}
    F callable;
    std::tuple<Args...> arguments;
  };
  struct destroy_on_exit {
    std::optional<call>& payload;
    ~destroy_on_exit() { payload.reset(); }
  };

  std::optional<call> payload;  // engaged until run() ends
};

template <class F, class... Args>
using callable_record_for = callable_record<std::decay_t<F>, std::decay_t<Args>...>;

}  // namespace detail
}  // namespace quorl
