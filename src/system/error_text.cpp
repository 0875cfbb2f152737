// SPDX-License-Identifier: Apache-2.0
// The allocation-free messages of the categories: the platform's error
// texts behind the generic category, and the truncating copy they share.
#include <cstring>
#include <string>

#include "quorl/system/error_category.hpp"

namespace quorl {
namespace system {
namespace {

// The text strerror_r gave: the GNU form returns it (in `buffer` or a
// static string), the POSIX form returns 0 after writing `buffer`. The
// platform's form picks one overload; the other goes unused.
[[maybe_unused]] const char* strerror_text(const char* text, const char*) noexcept { return text; }
[[maybe_unused]] const char* strerror_text(int result, const char* buffer) noexcept {
  return result == 0 ? buffer : nullptr;
}

void copy_into(char* buffer, const char* text, std::size_t length) noexcept {
  std::strncpy(buffer, text, length - 1);
  buffer[length - 1] = '\0';
}

// Whether `length` leaves room for a character: an empty buffer is left
// alone, a buffer of one byte gets the terminating zero only.
bool has_room(char* buffer, std::size_t length) noexcept {
  if (length == 1) buffer[0] = '\0';
  return length > 1;
}

}  // namespace

void error_category::copy_truncated(char* buffer, const char* text, std::size_t length) noexcept {
  copy_into(buffer, text, length);
}

const char* error_category::copy_message(int number, char* buffer, std::size_t length) const noexcept {
  if (!has_room(buffer, length)) return buffer;
  try {
    const std::string text = message(number);
    copy_into(buffer, text.c_str(), length);
    return buffer;
  } catch (...) {
    return "Message text unavailable";
  }
}

namespace detail {

const char* generic_message(int number, char* buffer, std::size_t length) noexcept {
  if (!has_room(buffer, length)) return buffer;
  // strerror_r, unlike strerror, is safe from several threads at once.
  const char* text = strerror_text(strerror_r(number, buffer, length), buffer);
  if (text == nullptr) return "Unknown error";
  if (text != buffer) copy_into(buffer, text, length);
  return buffer;
}

}  // namespace detail
}  // namespace system
}  // namespace quorl
