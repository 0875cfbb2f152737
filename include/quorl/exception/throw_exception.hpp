// SPDX-License-Identifier: Apache-2.0
// throw_exception: every library throw (but thread_interrupted) goes through
// it, so that handlers can clone the object and throw it again elsewhere.
#pragma once

#include "quorl/detail/config.hpp"
#include "quorl/exception/clone_impl.hpp"
#include "quorl/exception/exception.hpp"

namespace quorl {
namespace exception_detail {

// T with an (empty) diagnostic-data part.
template <class T>
class QUORL_API error_info_injector : public T, public quorl::exception {
 public:
  explicit error_info_injector(const T& x) : T(x) {}
  error_info_injector(const error_info_injector&) = default;
  ~error_info_injector() noexcept override = default;
};

template <class T>
struct remove_error_info_injector {
  using type = T;
};
template <class T>
struct remove_error_info_injector<error_info_injector<T>> {
  using type = T;
};

}  // namespace exception_detail

/// What throw_exception<T> throws: still a T, plus quorl::exception and
/// clone_base.
template <class T>
class QUORL_API wrapexcept : public exception_detail::clone_impl<exception_detail::error_info_injector<T>> {
  using base = exception_detail::clone_impl<exception_detail::error_info_injector<T>>;

 public:
  /// A copy of `x`, the thrown T with its diagnostic data.
  explicit wrapexcept(const exception_detail::error_info_injector<T>& x) : base(x) {}
  /// Copies the T and shares the attached values.
  wrapexcept(const wrapexcept&) = default;
  ~wrapexcept() noexcept override = default;
};

namespace exception_detail {

template <class T>
wrapexcept<typename remove_error_info_injector<T>::type> enable_both(const T& e) {
  return wrapexcept<typename remove_error_info_injector<T>::type>(error_info_injector<T>(e));
}

}  // namespace exception_detail

/// Throws a wrapexcept<T> made from `e`.
template <class T>
[[noreturn]] void throw_exception(const T& e) {
  throw exception_detail::enable_both(e);
}

}  // namespace quorl
