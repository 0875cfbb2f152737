// SPDX-License-Identifier: Apache-2.0
// exception_ptr, a shared handle to a thrown object that can be thrown
// again, and the two ready-made handles (out of memory, bad exception) that
// the library makes at load time and releases at exit or unload.
#pragma once

#include <exception>
#include <new>

#include "quorl/detail/config.hpp"
#include "quorl/exception/clone_impl.hpp"
#include "quorl/exception/exception.hpp"
#include "quorl/smart_ptr/shared_ptr.hpp"

namespace quorl {

/// Shares ownership of one cloned exception object (a clone_base made by
/// clone()); empty when default-constructed. Handles to one object may be
/// copied and released on any threads at once; one handle object must not be
/// written concurrently.
class exception_ptr {
 public:
  /// An empty handle.
  exception_ptr() noexcept = default;
  /// Shares the cloned object `held` (may be null: an empty handle).
  explicit exception_ptr(const shared_ptr<exception_detail::clone_base>& held) noexcept
      : held_exception(held) {}

  /// Whether the handle holds an object.
  explicit operator bool() const noexcept { return static_cast<bool>(held_exception); }
  /// Throws a copy of the held object. REQUIRES: not empty.
  [[noreturn]] void rethrow() const {
    held_exception->rethrow();
    // Not reached; GCC does not take a virtual call as [[noreturn]].
    std::terminate();
  }

  /// The shared object, null when empty; public for the library's inline code.
  shared_ptr<exception_detail::clone_base> held_exception;
};

namespace exception_detail {

// The out-of-memory and bad-exception objects of the two ready-made
// handles: the standard exceptions with a diagnostic-data part.
class QUORL_API bad_alloc_ : public quorl::exception, public std::bad_alloc {
 public:
  ~bad_alloc_() noexcept override = default;
};

class QUORL_API bad_exception_ : public quorl::exception, public std::bad_exception {
 public:
  ~bad_exception_() noexcept override = default;
};

template <class Exception>
struct static_exception_text;
template <>
struct static_exception_text<bad_alloc_> {
  static constexpr const char* function =
      "quorl::exception_ptr quorl::exception_detail::get_static_exception_object() "
      "[Exception = quorl::exception_detail::bad_alloc_]";
};
template <>
struct static_exception_text<bad_exception_> {
  static constexpr const char* function =
      "quorl::exception_ptr quorl::exception_detail::get_static_exception_object() "
      "[Exception = quorl::exception_detail::bad_exception_]";
};

// A handle to the one held object for Exception, made by the first call.
// The library's instances are the only ones (declared below), so a call from
// a caller's code shares the library's object and raises its count.
template <class Exception>
exception_ptr get_static_exception_object() {
  Exception plain;
  clone_impl<Exception> located(plain);
  located.thrown_in_function = static_exception_text<Exception>::function;
  located.thrown_in_file = "./quorl/exception/detail/exception_ptr";
  located.thrown_at_line = 129;
  static const exception_ptr ep(shared_ptr<clone_base>(new clone_impl<Exception>(located)));
  return ep;
}

extern template QUORL_API exception_ptr get_static_exception_object<bad_alloc_>();
extern template QUORL_API exception_ptr get_static_exception_object<bad_exception_>();

// The load-time handle for Exception; its guarded initialisation and its
// destruction at exit belong to the library image.
template <class Exception>
struct QUORL_API exception_ptr_static_exception_object {
  static const exception_ptr e;
};

template <class Exception>
const exception_ptr exception_ptr_static_exception_object<Exception>::e =
    get_static_exception_object<Exception>();

// Made in the library, in this order: out of memory, then bad exception.
extern template struct exception_ptr_static_exception_object<bad_alloc_>;
extern template struct exception_ptr_static_exception_object<bad_exception_>;

}  // namespace exception_detail
}  // namespace quorl
