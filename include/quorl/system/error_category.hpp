// SPDX-License-Identifier: Apache-2.0
/// \file
/// Error categories: the interface that gives error numbers their meaning,
/// the generic category for operating-system error numbers, and the
/// error_code / error_condition values that pair a number with a category.
/// An enumeration marked with is_error_code_enum (is_error_condition_enum)
/// converts to a code (condition) through its make_error_code
/// (make_error_condition), found in the enumeration's namespace. A generic
/// code compares equal to a std::error_code of the same number in
/// std::generic_category().
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>
#include <type_traits>

#include "quorl/detail/config.hpp"

namespace quorl {
namespace system {

class error_category;

/// Specialised as true for the enumerations whose values convert to an
/// error_code (or error_condition) implicitly.
template <class T>
struct is_error_code_enum : std::false_type {};
template <class T>
struct is_error_condition_enum : std::false_type {};

namespace detail {

// The shared shape of error_code and error_condition: a number within a
// category, with the category's verdict on whether the number is a failure,
// taken once when the value is made. Plain value type.
class error_value {
 public:
  int value() const noexcept { return code_number; }
  const error_category& category() const noexcept { return *code_category; }
  inline std::string message() const;
  explicit operator bool() const noexcept { return is_failure; }

  int code_number;
  bool is_failure;
  const error_category* code_category;  // never null, not owned

 protected:
  inline error_value(int number, const error_category& category) noexcept;
};

}  // namespace detail

/// A number as a condition to compare against.
/// Its observers, shared with the other value type: value(), the number;
/// category(), the category; message(), the category's text for the number
/// (may throw std::bad_alloc); explicit operator bool, whether the category
/// calls the number a failure. The public fields code_number, is_failure and
/// code_category (never null, not owned) hold them. A value type: copies may
/// be used from any thread.
class error_condition : public detail::error_value {
 public:
  inline error_condition() noexcept;
  /// `number` in `category`.
  error_condition(int number, const error_category& category) noexcept : error_value(number, category) {}
  /// make_error_condition(e), looked up in the namespace of E.
  template <class E, class = std::enable_if_t<is_error_condition_enum<E>::value>>
  error_condition(E e) noexcept : error_condition(make_error_condition(e)) {}
  /// make_error_condition(e), as the converting constructor.
  template <class E, class = std::enable_if_t<is_error_condition_enum<E>::value>>
  error_condition& operator=(E e) noexcept {
    return *this = make_error_condition(e);
  }
};

/// A number as an operation reports it.
/// Its observers, shared with the other value type: value(), the number;
/// category(), the category; message(), the category's text for the number
/// (may throw std::bad_alloc); explicit operator bool, whether the category
/// calls the number a failure. The public fields code_number, is_failure and
/// code_category (never null, not owned) hold them. A value type: copies may
/// be used from any thread.
class error_code : public detail::error_value {
 public:
  inline error_code() noexcept;
  /// `number` in `category`.
  error_code(int number, const error_category& category) noexcept : error_value(number, category) {}
  /// make_error_code(e), looked up in the namespace of E.
  template <class E, class = std::enable_if_t<is_error_code_enum<E>::value>>
  error_code(E e) noexcept : error_code(make_error_code(e)) {}
  /// make_error_code(e), as the converting constructor.
  template <class E, class = std::enable_if_t<is_error_code_enum<E>::value>>
  error_code& operator=(E e) noexcept {
    return *this = make_error_code(e);
  }
};

/// \class quorl::system::error_category
/// A category is a long-lived singleton identified by `category_id`, or by
/// its address when the id is 0. It has no virtual destructor: categories are
/// never destroyed through a pointer to this base. Categories are immutable:
/// every operation may be called from any threads at once.
///
/// The virtual table is fixed (the seven operations below in this order, no
/// slot for a destructor), so -Wnon-virtual-dtor is silenced for this class
/// and the categories below, which derive from it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class QUORL_API error_category {
 public:
  /// A category identified by `id`, or by its address when `id` is 0.
  constexpr explicit error_category(std::uint64_t id = 0) noexcept : category_id(id) {}
  error_category(const error_category&) = delete;
  error_category& operator=(const error_category&) = delete;

  /// A short static name ("generic", "future").
  virtual const char* name() const noexcept = 0;
  /// The condition `number` of this category stands for: by default the same
  /// number in this category.
  virtual error_condition default_error_condition(int number) const noexcept {
    return error_condition(number, *this);
  }
  /// Whether `number` of this category matches `condition`: by default,
  /// whether its default condition equals it.
  virtual bool equivalent(int number, const error_condition& condition) const noexcept {
    const error_condition d = default_error_condition(number);
    return d.code_number == condition.code_number && *d.code_category == *condition.code_category;
  }
  /// Whether `code` matches the condition `condition_number` of this
  /// category: by default, the same category and number.
  virtual bool equivalent(const error_code& code, int condition_number) const noexcept {
    return *this == *code.code_category && code.code_number == condition_number;
  }
  /// The text for `number`. May throw std::bad_alloc.
  virtual std::string message(int number) const = 0;
  /// Copies the text of `number` into `buffer` (at most length - 1 characters
  /// and a terminating zero) and returns `buffer`; never throws.
  virtual const char* message(int number, char* buffer, std::size_t length) const noexcept {
    return copy_message(number, buffer, length);
  }
  /// Whether `number` means a failure: by default any number but 0.
  virtual bool failed(int number) const noexcept { return number != 0; }

  /// Equality: decided by the right operand. A non-zero id compares ids;
  /// a zero id compares addresses.
  friend bool operator==(const error_category& a, const error_category& b) noexcept {
    return b.category_id != 0 ? a.category_id == b.category_id : &a == &b;
  }
  friend bool operator!=(const error_category& a, const error_category& b) noexcept { return !(a == b); }

  /// The identity given at construction (0: the address identifies it).
  std::uint64_t category_id;

 protected:
  ~error_category() = default;

  /// strncpy into length - 1 bytes, then a terminating zero at length - 1.
  static void copy_truncated(char* buffer, const char* text, std::size_t length) noexcept;

 private:
  // The default allocation-free message: message(number) copied (truncated)
  // into `buffer`, or a fixed text when making it throws.
  const char* copy_message(int number, char* buffer, std::size_t length) const noexcept;
};

namespace detail {

// The generic category's allocation-free message: the platform's text for
// the error `number`, copied (truncated) into `buffer`, or "Unknown error".
QUORL_API const char* generic_message(int number, char* buffer, std::size_t length) noexcept;

// Operating-system error numbers, with the platform's strerror texts.
class QUORL_API generic_error_category final : public error_category {
 public:
  // Not constexpr: the instance is made on first use of generic_category().
  generic_error_category() noexcept : error_category(0xB2AB117A257EDF0DULL) {}

  const char* name() const noexcept override { return "generic"; }
  std::string message(int number) const override {
    char buffer[256];
    return std::string(message(number, buffer, sizeof buffer));
  }
  // Allocation-free form.
  const char* message(int number, char* buffer, std::size_t length) const noexcept override {
    return generic_message(number, buffer, length);
  }
};
#pragma GCC diagnostic pop

}  // namespace detail

/// The generic category. Made on first use (thread-safe), never destroyed:
/// its destructor is trivial, so nothing is registered to run at exit. Each
/// module may hold its own instance; they compare equal through the id.
inline const error_category& generic_category() noexcept {
  static const detail::generic_error_category generic_category_instance;
  return generic_category_instance;
}

namespace detail {
inline error_value::error_value(int number, const error_category& category) noexcept
    : code_number(number), is_failure(category.failed(number)), code_category(&category) {}
inline std::string error_value::message() const { return code_category->message(code_number); }
}  // namespace detail

inline error_condition::error_condition() noexcept : error_condition(0, generic_category()) {}
inline error_code::error_code() noexcept : error_code(0, generic_category()) {}

///@{
/// Equal when the numbers are equal and the categories compare equal.
inline bool operator==(const error_code& a, const error_code& b) noexcept {
  return a.code_number == b.code_number && *a.code_category == *b.code_category;
}
inline bool operator!=(const error_code& a, const error_code& b) noexcept { return !(a == b); }
inline bool operator==(const error_condition& a, const error_condition& b) noexcept {
  return a.code_number == b.code_number && *a.code_category == *b.code_category;
}
inline bool operator!=(const error_condition& a, const error_condition& b) noexcept { return !(a == b); }
///@}

///@{
/// A code matches a condition when either category says so: the code's
/// category through equivalent(number, condition), or the condition's
/// through equivalent(code, number).
inline bool operator==(const error_code& code, const error_condition& condition) noexcept {
  return code.code_category->equivalent(code.code_number, condition) ||
         condition.code_category->equivalent(code, condition.code_number);
}
inline bool operator==(const error_condition& condition, const error_code& code) noexcept {
  return code == condition;
}
inline bool operator!=(const error_code& code, const error_condition& condition) noexcept {
  return !(code == condition);
}
inline bool operator!=(const error_condition& condition, const error_code& code) noexcept {
  return !(code == condition);
}
///@}

///@{
/// A code of the generic category equals a std::error_code of the same
/// number in std::generic_category(); no other pair is equal.
inline bool operator==(const error_code& a, const std::error_code& b) noexcept {
  return a.code_number == b.value() && *a.code_category == generic_category() &&
         b.category() == std::generic_category();
}
inline bool operator==(const std::error_code& a, const error_code& b) noexcept { return b == a; }
inline bool operator!=(const error_code& a, const std::error_code& b) noexcept { return !(a == b); }
inline bool operator!=(const std::error_code& a, const error_code& b) noexcept { return !(b == a); }
///@}

}  // namespace system
}  // namespace quorl
