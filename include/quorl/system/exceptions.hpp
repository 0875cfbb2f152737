// SPDX-License-Identifier: Apache-2.0
// The exception types the library throws. Code-carrying types take an error
// number in the generic category and a fixed message. bad_weak_ptr and
// thread_interrupted have light headers of their own, included here.
#pragma once

#include "quorl/detail/config.hpp"
#include "quorl/smart_ptr/bad_weak_ptr.hpp"
#include "quorl/system/error_category.hpp"
#include "quorl/system/system_error.hpp"
#include "quorl/system/thread_interrupted.hpp"

namespace quorl {

/// Common base of lock and resource errors; never thrown by itself.
class QUORL_API thread_exception : public system::system_error {
 public:
  /// `number` (an errno value) in the generic category, with `message`.
  thread_exception(int number, const char* message)
      : system_error(system::error_code(number, system::generic_category()), message) {}
};

/// A lock misuse or a failed platform lock.
class QUORL_API lock_error : public thread_exception {
 public:
  /// `number` (an errno value) in the generic category, with `message`.
  lock_error(int number, const char* message) : thread_exception(number, message) {}
  ~lock_error() noexcept override = default;
};

/// A platform object (mutex, condition, thread) could not be created.
class QUORL_API thread_resource_error : public thread_exception {
 public:
  /// `number` (an errno value) in the generic category, with `message`.
  thread_resource_error(int number, const char* message) : thread_exception(number, message) {}
  ~thread_resource_error() noexcept override = default;
};

/// A condition wait failed. Not a thread_exception.
class QUORL_API condition_error : public system::system_error {
 public:
  /// `number` (an errno value) in the generic category, with `message`.
  condition_error(int number, const char* message)
      : system_error(system::error_code(number, system::generic_category()), message) {}
  ~condition_error() noexcept override = default;
};

/// A misused thread handle: joining an empty handle (EINVAL).
class invalid_thread_argument : public thread_exception {
 public:
  /// `number` (an errno value) in the generic category, with `message`.
  invalid_thread_argument(int number, const char* message) : thread_exception(number, message) {}
  ~invalid_thread_argument() noexcept override = default;
};

}  // namespace quorl
