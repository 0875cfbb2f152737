// SPDX-License-Identifier: Apache-2.0
// future_error: the exception that promises, futures and packaged tasks throw
// when they are misused or their result can never come (a broken promise).
// Its code lies in future_category(); its text is that category's text.
#pragma once

#include <stdexcept>

#include "quorl/exception/throw_exception.hpp"
#include "quorl/system/error_category.hpp"
#include "quorl/system/future_category.hpp"

namespace quorl {

/// A logic error carrying a future_category() code. what() is the category's
/// text for the code. Copies are independent; all members are thread-safe on
/// distinct objects.
class future_error : public std::logic_error {
 public:
  /// Throws std::bad_alloc when the text cannot be made.
  explicit future_error(system::error_code code) : std::logic_error(code.message()), stored_code(code) {}
  /// future_error(make_error_code(e)).
  explicit future_error(future_errc e) : future_error(make_error_code(e)) {}

  /// The future_category() code given at construction.
  const system::error_code& code() const noexcept { return stored_code; }

 private:
  system::error_code stored_code;
};

namespace detail {

// Throws future_error(e) through throw_exception, so that it can be cloned.
[[noreturn]] inline void throw_future_error(future_errc e) { throw_exception(future_error(e)); }

}  // namespace detail
}  // namespace quorl
