// SPDX-License-Identifier: Apache-2.0
// The "future" error category, for failures of asynchronous results, and the
// numbers it knows.
#pragma once

#include <type_traits>

#include "quorl/detail/config.hpp"
#include "quorl/system/error_category.hpp"

namespace quorl {

/// Failures of asynchronous results, numbered within future_category().
enum class future_errc {
  broken_promise = 1,         // the producer went away without a result
  future_already_retrieved,   // a second consumer asked for the one result
  promise_already_satisfied,  // a second result was set
  no_state,                   // an operation on an object without a state
};

/// future_errc values convert to system::error_code, so that
/// `future_error.code() == future_errc::no_state` holds.
template <>
struct system::is_error_code_enum<future_errc> : std::true_type {};

/// The future category singleton: constant data, never destroyed.
/// Thread-safe; does nothing but return the object.
QUORL_API const system::error_category& future_category() noexcept;

///@{
/// `e` as a code, and as a condition, in future_category().
inline system::error_code make_error_code(future_errc e) noexcept {
  return system::error_code(static_cast<int>(e), future_category());
}

inline system::error_condition make_error_condition(future_errc e) noexcept {
  return system::error_condition(static_cast<int>(e), future_category());
}
///@}

}  // namespace quorl
