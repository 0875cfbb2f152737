// SPDX-License-Identifier: Apache-2.0
// address_of: std::addressof without <memory>, for the headers that must
// take the address of a caller's object whose type may overload or delete
// operator& (or whose operator& would be looked up in the namespaces of its
// template arguments).
#pragma once

namespace quorl {
namespace detail {

// The address of `object` itself. GCC and Clang provide the builtin.
template <class T>
constexpr T* address_of(T& object) noexcept {
  return __builtin_addressof(object);
}

}  // namespace detail
}  // namespace quorl
