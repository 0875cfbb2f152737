// SPDX-License-Identifier: Apache-2.0
// bad_weak_ptr: what making a shared_ptr from an expired weak reference
// throws.
#pragma once

#include <exception>

#include "quorl/detail/config.hpp"

namespace quorl {

/// A strong reference was asked of an object that no owner holds any more.
class bad_weak_ptr : public std::exception {
 public:
  /// "tr1::bad_weak_ptr".
  const char* what() const noexcept override { return "tr1::bad_weak_ptr"; }
};

namespace detail {

// Throws bad_weak_ptr through throw_exception, out of line: the wrapper is
// made in the library (src/system/throw_errors.cpp), so that shared_ptr
// needs nothing of the exception layer, which itself holds its objects in
// shared_ptrs.
[[noreturn]] QUORL_API void throw_bad_weak_ptr();

}  // namespace detail
}  // namespace quorl
