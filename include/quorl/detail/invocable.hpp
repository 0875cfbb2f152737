// SPDX-License-Identifier: Apache-2.0
// The checks an entry point that takes a function and its arguments
// (thread, async, a pool's submit, a scope's spawn) makes at the call:
// decayed copies of them can be made, and invoked as rvalues, as the thread
// or task will invoke them. Each entry point static_asserts on these with a
// message in its own name, and reaches its real work only when they hold,
// so that its static_assert is the one error a mistake reports.
#pragma once

#include <type_traits>

namespace quorl {
namespace detail {

// Decayed copies of every argument can be made from the arguments as given.
template <class... Args>
inline constexpr bool decay_copyable_v = (std::is_constructible_v<std::decay_t<Args>, Args&&> && ...);

// Decayed copies of f and args can be invoked as rvalues.
template <class F, class... Args>
inline constexpr bool decay_invocable_v = std::is_invocable_v<std::decay_t<F>, std::decay_t<Args>...>;

// Both of the above: an entry point can do its work.
template <class F, class... Args>
inline constexpr bool decay_callable_v = decay_copyable_v<F, Args...>&& decay_invocable_v<F, Args...>;

// The result of that call, or void when there is none, so that a return
// type naming it does not fail before the entry point's static_assert.
template <bool Invocable, class F, class... Args>
struct decay_invoke_result {
  using type = void;
};
template <class F, class... Args>
struct decay_invoke_result<true, F, Args...> : std::invoke_result<std::decay_t<F>, std::decay_t<Args>...> {};
template <class F, class... Args>
using decay_invoke_result_t = typename decay_invoke_result<decay_invocable_v<F, Args...>, F, Args...>::type;

}  // namespace detail
}  // namespace quorl
