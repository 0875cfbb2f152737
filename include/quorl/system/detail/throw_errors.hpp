// SPDX-License-Identifier: Apache-2.0
// Out-of-line throws of the library's error types, for headers that throw
// them without defining them: the definitions (quorl/system/exceptions.hpp,
// <stdexcept>) pull <string>, <system_error> and <stdexcept> into every
// includer. Each throws through throw_exception, so what arrives is the
// same wrapexcept<T> an inline throw_exception(T(...)) makes.
//
// A caller that catches one of these types includes its header:
// quorl/system/exceptions.hpp for the quorl types, <stdexcept> for
// std::invalid_argument.
#pragma once

#include "quorl/detail/config.hpp"

namespace quorl {
namespace detail {

// Throws lock_error(number, message).
[[noreturn]] QUORL_API void throw_lock_error(int number, const char* message);
// Throws thread_resource_error(number, message).
[[noreturn]] QUORL_API void throw_thread_resource_error(int number, const char* message);
// Throws condition_error(number, message).
[[noreturn]] QUORL_API void throw_condition_error(int number, const char* message);
// Throws invalid_thread_argument(number, message).
[[noreturn]] QUORL_API void throw_invalid_thread_argument(int number, const char* message);
// Throws std::invalid_argument(message).
[[noreturn]] QUORL_API void throw_invalid_argument(const char* message);

// The same throws with the message "quorl::<type>::<operation>: <reason>",
// composed at the throw, for code that knows its type and operation only as
// parameters (a template over the type's name, a helper shared by several
// operations).
[[noreturn]] QUORL_API void throw_lock_error(int number, const char* type, const char* operation,
                                             const char* reason);
[[noreturn]] QUORL_API void throw_thread_resource_error(int number, const char* type, const char* operation,
                                                        const char* reason);

}  // namespace detail
}  // namespace quorl
