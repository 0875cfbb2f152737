// SPDX-License-Identifier: Apache-2.0
/// \class quorl::system::system_error
/// system_error: a runtime error carrying an error_code, whose what() text is
/// composed from the construction message and the code's text on first use.
#pragma once

#include <stdexcept>
#include <string>

#include "quorl/detail/config.hpp"
#include "quorl/system/error_category.hpp"

namespace quorl {
namespace system {

class QUORL_API system_error : public std::runtime_error {
 public:
  /// Carries `code`; `message` leads the what() text. Throws std::bad_alloc
  /// when the message cannot be copied.
  /// @{
  system_error(const error_code& code, const char* message)
      : std::runtime_error(message), stored_code(code) {}
  system_error(const error_code& code, const std::string& message)
      : std::runtime_error(message), stored_code(code) {}
  /// @}

  /// The code given at construction.
  const error_code& code() const noexcept { return stored_code; }

  /// "<message>: <code text>" (the code text alone for an empty message),
  /// composed once and cached. Never throws: if composing fails, the
  /// construction message is returned. Not safe to call on one object from
  /// two threads at once.
  const char* what() const noexcept override {
    if (!composed_text.empty()) return composed_text.c_str();
    try {
      composed_text = std::runtime_error::what();
      if (!composed_text.empty()) composed_text += ": ";
      composed_text += stored_code.code_category->message(stored_code.code_number);
      return composed_text.c_str();
    } catch (...) {
      return std::runtime_error::what();
    }
  }

  /// The code; public for the library's inline code. Use code().
  error_code stored_code;
  /// The what() text once composed; empty before.
  mutable std::string composed_text;
};

}  // namespace system
}  // namespace quorl
