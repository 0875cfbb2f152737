// SPDX-License-Identifier: Apache-2.0
// The platform's error texts behind the generic category, and the
// truncating copy that the categories' message forms share.
#include <cstring>

#include "quorl/system/error_category.hpp"

namespace quorl {
namespace system {
namespace detail {
namespace {

// The text strerror_r gave: the GNU form returns it (in `buffer` or a
// static string), the POSIX form returns 0 after writing `buffer`. The
// platform's form picks one overload; the other goes unused.
[[maybe_unused]] const char* strerror_text(const char* text, const char*) noexcept { return text; }
[[maybe_unused]] const char* strerror_text(int result, const char* buffer) noexcept {
  return result == 0 ? buffer : nullptr;
}

}  // namespace

const char* platform_error_text(int number, char* buffer, std::size_t length) noexcept {
  return strerror_text(strerror_r(number, buffer, length), buffer);
}

}  // namespace detail

void error_category::copy_truncated(char* buffer, const char* text, std::size_t length) noexcept {
  std::strncpy(buffer, text, length - 1);
  buffer[length - 1] = '\0';
}

}  // namespace system
}  // namespace quorl
