// SPDX-License-Identifier: Apache-2.0
// The fixed-size copy of a thread name that the platform accepts: at most
// 15 bytes and a terminating zero, cut at a UTF-8 character boundary. Kept
// free of <string_view>, since every per-thread record holds one.
#pragma once

#include <cstddef>

namespace quorl {
namespace detail {

// The length of the longest prefix of text[0, size) of at most `limit`
// bytes that does not split a UTF-8 sequence: the byte after the cut starts
// a character (is no continuation byte 10xxxxxx).
constexpr std::size_t utf8_prefix_length(const char* text, std::size_t size, std::size_t limit) noexcept {
  if (size <= limit) return size;
  std::size_t length = limit;
  while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
  return length;
}

class thread_name_buffer {
 public:
  // The longest name the platform keeps, in bytes (Linux's limit).
  static constexpr std::size_t max_bytes = 15;

  // Keeps the longest prefix of text[0, size) that fits in max_bytes
  // without splitting a UTF-8 sequence; a zero byte ends the name there.
  void assign(const char* text_in, std::size_t size) noexcept {
    std::size_t end = 0;
    while (end < size && text_in[end] != '\0') ++end;
    const std::size_t length = utf8_prefix_length(text_in, end, max_bytes);
    for (std::size_t i = 0; i < length; ++i) text[i] = text_in[i];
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
