// SPDX-License-Identifier: Apache-2.0
// The out-of-line throws of quorl/system/detail/throw_errors.hpp, and
// shared_ptr's throw_bad_weak_ptr (quorl/smart_ptr/bad_weak_ptr.hpp).
#include "quorl/system/detail/throw_errors.hpp"

#include <stdexcept>
#include <string>

#include "quorl/exception/throw_exception.hpp"
#include "quorl/system/exceptions.hpp"

namespace quorl {
namespace detail {
namespace {

// Builds the whole message in one place: type "mutex", operation "lock" and reason "failed" give
// "quorl::mutex::lock: failed". None of the three may be null.
std::string compose(const char* type, const char* operation, const char* reason) {
  // Starting from a std::string makes each + a concatenation; two bare literals or pointers could
  // not be added.
  return std::string("quorl::") + type + "::" + operation + ": " + reason;
}

}  // namespace

void throw_lock_error(int number, const char* message) { throw_exception(lock_error(number, message)); }

void throw_thread_resource_error(int number, const char* message) {
  throw_exception(thread_resource_error(number, message));
}

void throw_condition_error(int number, const char* message) {
  throw_exception(condition_error(number, message));
}

// The message goes in unchanged, so the caller writes the "quorl::thread::join: " prefix itself,
// as thread::check_joinable_by_caller does.
void throw_invalid_thread_argument(int number, const char* message) {
  throw_exception(invalid_thread_argument(number, message));
}

void throw_invalid_argument(const char* message) { throw_exception(std::invalid_argument(message)); }

void throw_bad_weak_ptr() { throw_exception(bad_weak_ptr()); }

void throw_lock_error(int number, const char* type, const char* operation, const char* reason) {
  // The composed temporary lives until this full expression ends, so the pointer is valid while
  // the exception is built, but not once a handler runs.
  throw_lock_error(number, compose(type, operation, reason).c_str());
}

void throw_thread_resource_error(int number, const char* type, const char* operation, const char* reason) {
  throw_thread_resource_error(number, compose(type, operation, reason).c_str());
}

}  // namespace detail
}  // namespace quorl
