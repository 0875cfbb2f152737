// The exception types the library throws. Code-carrying types take an error
// number in the generic category and a fixed message.
#pragma once

#include <exception>

#include "quorl/detail/config.hpp"
#include "quorl/system/error_category.hpp"
#include "quorl/system/system_error.hpp"

namespace quorl {

// Common base of lock and resource errors; never thrown by itself.
class QUORL_API thread_exception : public system::system_error {
 public:
  thread_exception(int number, const char* message)
      : system_error(system::error_code(number, system::generic_category()), message) {}
};

// A lock misuse or a failed platform lock.
class QUORL_API lock_error : public thread_exception {
 public:
  lock_error(int number, const char* message) : thread_exception(number, message) {}
  ~lock_error() noexcept override = default;
};

// A platform object (mutex, condition, thread) could not be created.
class QUORL_API thread_resource_error : public thread_exception {
 public:
  thread_resource_error(int number, const char* message) : thread_exception(number, message) {}
  ~thread_resource_error() noexcept override = default;
};

// A condition wait failed. Not a thread_exception.
class QUORL_API condition_error : public system::system_error {
 public:
  condition_error(int number, const char* message)
      : system_error(system::error_code(number, system::generic_category()), message) {}
  ~condition_error() noexcept override = default;
};

// A misused thread handle: joining an empty handle (EINVAL).
class invalid_thread_argument : public thread_exception {
 public:
  invalid_thread_argument(int number, const char* message) : thread_exception(number, message) {}
  ~invalid_thread_argument() noexcept override = default;
};

// A strong reference was asked of an object that no owner holds any more.
class bad_weak_ptr : public std::exception {
 public:
  const char* what() const noexcept override { return "tr1::bad_weak_ptr"; }
};

// Delivered at an interruption point. Carries nothing; recognised by type.
// Thrown directly, never through throw_exception.
class QUORL_API thread_interrupted {};

}  // namespace quorl
