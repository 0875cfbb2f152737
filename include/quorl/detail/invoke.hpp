// SPDX-License-Identifier: Apache-2.0
// detail::invoke: std::invoke without <functional>. std::apply already
// invokes as std::invoke does (member pointers included), and <tuple> is a
// fraction of <functional>'s size.
#pragma once

#include <tuple>
#include <utility>

namespace quorl {
namespace detail {

// std::invoke(std::forward<F>(f), std::forward<Args>(args)...), returning
// exactly what it returns.
template <class F, class... Args>
decltype(auto) invoke(F&& f, Args&&... args) {
  return std::apply(std::forward<F>(f), std::forward_as_tuple(std::forward<Args>(args)...));
}

}  // namespace detail
}  // namespace quorl
