// SPDX-License-Identifier: Apache-2.0
// unique_owner: the sole owner of one object made with new (or of an array
// made with new[], for T = U[]), deleted with the matching delete when the
// owner is destroyed or reset. Moving hands the object over; copying is
// refused. The library's internal stand-in for std::unique_ptr, so that the
// headers holding such owners need not pull <memory> in.
#pragma once

#include <cstddef>
#include <type_traits>

namespace quorl {
namespace detail {

template <class T>
class unique_owner {
  using element = std::remove_extent_t<T>;

 public:
  constexpr unique_owner() noexcept = default;
  // Owns `p` (null for nothing).
  explicit unique_owner(element* p) noexcept : owned(p) {}
  unique_owner(unique_owner&& other) noexcept : owned(other.owned) { other.owned = nullptr; }
  unique_owner& operator=(unique_owner&& other) noexcept {
    element* const taken = other.owned;
    other.owned = nullptr;
    reset(taken);
    return *this;
  }
  ~unique_owner() { destroy(owned); }

  // Deletes the object held (if any) once `p` is owned instead.
  void reset(element* p = nullptr) noexcept {
    element* const old = owned;
    owned = p;
    destroy(old);
  }

  element* get() const noexcept { return owned; }
  element& operator*() const noexcept { return *owned; }
  element* operator->() const noexcept { return owned; }
  element& operator[](std::size_t index) const noexcept { return owned[index]; }
  explicit operator bool() const noexcept { return owned != nullptr; }

 private:
  static void destroy(element* p) noexcept {
    if constexpr (std::is_array<T>::value) {
      delete[] p;
    } else {
      delete p;
    }
  }

  element* owned = nullptr;
};

}  // namespace detail
}  // namespace quorl
