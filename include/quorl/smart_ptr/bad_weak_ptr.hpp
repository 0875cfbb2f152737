// SPDX-License-Identifier: Apache-2.0
// bad_weak_ptr: what making a shared_ptr from an expired weak reference
// throws.
#pragma once

#include <exception>

namespace quorl {

/// A strong reference was asked of an object that no owner holds any more.
class bad_weak_ptr : public std::exception {
 public:
  /// "tr1::bad_weak_ptr".
  const char* what() const noexcept override { return "tr1::bad_weak_ptr"; }
};

}  // namespace quorl
