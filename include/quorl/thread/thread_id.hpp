// thread::id: a comparable, hashable, printable identity of a thread.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <type_traits>
#include <typeindex>  // the lightest standard header that declares std::hash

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

// The identity of a thread of execution; a default-constructed id is that of
// no thread. Ids of threads that have ended may be reused. A value type:
// copies may be used from any thread.
class thread_id {
 public:
  thread_id() noexcept = default;
  explicit thread_id(pthread_t native) noexcept : value(detail::thread_id_value(native)) {}

  friend bool operator==(thread_id a, thread_id b) noexcept { return a.value == b.value; }
  friend bool operator!=(thread_id a, thread_id b) noexcept { return a.value != b.value; }
  friend bool operator<(thread_id a, thread_id b) noexcept { return a.value < b.value; }
  friend bool operator<=(thread_id a, thread_id b) noexcept { return a.value <= b.value; }
  friend bool operator>(thread_id a, thread_id b) noexcept { return a.value > b.value; }
  friend bool operator>=(thread_id a, thread_id b) noexcept { return a.value >= b.value; }

  // Prints the id in hexadecimal ("{Not-any-thread}" for the id of no
  // thread), leaving the stream's formatting flags as it found them. Only
  // declared streams are needed here: the caller's <ostream> defines them.
  template <class Char, class Traits>
  friend std::basic_ostream<Char, Traits>& operator<<(std::basic_ostream<Char, Traits>& out, thread_id id) {
    using stream = std::basic_ostream<Char, Traits>;
    if (id.value == 0) return out << "{Not-any-thread}";
    const typename stream::fmtflags saved = out.setf(stream::hex, stream::basefield);
    out << id.value;
    out.flags(saved);
    return out;
  }

  // The id's value itself: distinct ids hash apart.
  std::size_t hash() const noexcept { return static_cast<std::size_t>(value); }

 private:
  std::uintptr_t value = 0;
};

}  // namespace quorl

template <>
struct std::hash<quorl::thread_id> {
  std::size_t operator()(quorl::thread_id id) const noexcept { return id.hash(); }
};
