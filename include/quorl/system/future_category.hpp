// The "future" error category, for failures of asynchronous results, and the
// numbers it knows.
#pragma once

#include "quorl/detail/config.hpp"
#include "quorl/system/error_category.hpp"

namespace quorl {

// Failures of asynchronous results, numbered within future_category().
enum class future_errc {
  broken_promise = 1,
  future_already_retrieved,
  promise_already_satisfied,
  no_state,
};

// The future category singleton: constant data, never destroyed.
// Thread-safe; does nothing but return the object.
QUORL_API const system::error_category& future_category() noexcept;

inline system::error_code make_error_code(future_errc e) noexcept {
  return system::error_code(static_cast<int>(e), future_category());
}

inline system::error_condition make_error_condition(future_errc e) noexcept {
  return system::error_condition(static_cast<int>(e), future_category());
}

}  // namespace quorl
