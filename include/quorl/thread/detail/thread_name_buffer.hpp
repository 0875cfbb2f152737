// The fixed-size copy of a thread name that the platform accepts: at most
// 15 bytes and a terminating zero, cut at a UTF-8 character boundary.
#pragma once

#include <cstddef>
#include <string_view>

namespace quorl {
namespace detail {

// The length of the longest prefix of `text` of at most `limit` bytes that
// does not split a UTF-8 sequence: the byte after the cut starts a character
// (is no continuation byte 10xxxxxx).
constexpr std::size_t utf8_prefix_length(std::string_view text, std::size_t limit) noexcept {
  if (text.size() <= limit) return text.size();
  std::size_t length = limit;
  while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
  return length;
}

class thread_name_buffer {
 public:
  // The longest name the platform keeps, in bytes (Linux's limit).
  static constexpr std::size_t max_bytes = 15;

  // Keeps the longest prefix of `name` that fits in max_bytes without
  // splitting a UTF-8 sequence; a zero byte in `name` ends it there.
  void assign(std::string_view name) noexcept {
    const std::size_t length = utf8_prefix_length(name.substr(0, name.find('\0')), max_bytes);
    for (std::size_t i = 0; i < length; ++i) text[i] = name[i];
    text[length] = '\0';
  }

  // Whether a name is held.
  bool empty() const noexcept { return text[0] == '\0'; }
  const char* c_str() const noexcept { return text; }

 private:
  char text[max_bytes + 1] = {};
};

}  // namespace detail
}  // namespace quorl
