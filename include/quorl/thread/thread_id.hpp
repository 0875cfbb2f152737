// SPDX-License-Identifier: Apache-2.0
// thread::id: a comparable, hashable, printable identity of a thread.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>  // declares std::hash; the thread record includes it anyway
#include <type_traits>

namespace quorl {
namespace detail {

// pthread_t is an integer on Linux and a pointer on macOS.
inline std::uintptr_t thread_id_value(pthread_t t) noexcept {
  if constexpr (std::is_pointer<pthread_t>::value) {
    return reinterpret_cast<std::uintptr_t>(t);
  } else {
    return static_cast<std::uintptr_t>(t);
  }
}

}  // namespace detail

/// The identity of a thread of execution; a default-constructed id is that of
/// no thread. Ids of threads that have ended may be reused. Ids are totally
/// ordered. A value type: copies may be used from any thread.
class thread_id {
 public:
  thread_id() noexcept = default;
  /// The identity of the POSIX thread `native`.
  explicit thread_id(pthread_t native) noexcept : value(detail::thread_id_value(native)) {}

  friend bool operator==(thread_id a, thread_id b) noexcept;
  friend bool operator<(thread_id a, thread_id b) noexcept;

  /// Prints the id in lower-case hexadecimal ("{Not-any-thread}" for the id
  /// of no thread) as one field: the stream's width, fill and adjustment
  /// apply to the whole text, its other flags are left alone.
  template <class Char, class Traits>
  friend std::basic_ostream<Char, Traits>& operator<<(std::basic_ostream<Char, Traits>& out, thread_id id) {
    constexpr char none[] = "{Not-any-thread}";
    constexpr std::size_t digits = 2 * sizeof(std::uintptr_t);
    Char text[(sizeof(none) > digits ? sizeof(none) : digits + 1)];
    Char* first = text + sizeof(text) / sizeof(Char) - 1;
    *first = Char();
    if (id.value == 0) {
      first -= sizeof(none) - 1;
      for (std::size_t i = 0; i + 1 < sizeof(none); ++i) first[i] = out.widen(none[i]);
    } else {
      for (std::uintptr_t v = id.value; v != 0; v /= 16) *--first = out.widen("0123456789abcdef"[v % 16]);
    }
    return out << static_cast<const Char*>(first);
  }

  /// The id's hash: distinct ids of live threads hash apart.
  std::size_t hash() const noexcept { return static_cast<std::size_t>(value); }

 private:
  std::uintptr_t value = 0;
};

/// The comparisons, also reachable as quorl::operator==, quorl::operator<...
///@{
inline bool operator==(thread_id a, thread_id b) noexcept { return a.value == b.value; }
inline bool operator<(thread_id a, thread_id b) noexcept { return a.value < b.value; }
inline bool operator!=(thread_id a, thread_id b) noexcept { return !(a == b); }
inline bool operator<=(thread_id a, thread_id b) noexcept { return !(b < a); }
inline bool operator>(thread_id a, thread_id b) noexcept { return b < a; }
inline bool operator>=(thread_id a, thread_id b) noexcept { return !(a < b); }
///@}

}  // namespace quorl

/// Hashes a thread id as thread_id::hash() does, for unordered containers.
template <>
struct std::hash<quorl::thread_id> {
  /// id.hash().
  std::size_t operator()(quorl::thread_id id) const noexcept { return id.hash(); }
};
