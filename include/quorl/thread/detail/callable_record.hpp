// SPDX-License-Identifier: Apache-2.0
// The record of a thread started from a function object: decayed copies of
// the callable and its arguments, invoked by run().
#pragma once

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
      : callable(std::forward<G>(f)), arguments(std::forward<A>(args)...) {}

  void run() override {
    // std::apply invokes as std::invoke does (member pointers included).
    std::apply(std::move(callable), std::move(arguments));
  }

 private:
  F callable;
  std::tuple<Args...> arguments;
};

template <class F, class... Args>
using callable_record_for = callable_record<std::decay_t<F>, std::decay_t<Args>...>;

}  // namespace detail
}  // namespace quorl
