// SPDX-License-Identifier: Apache-2.0
// raw_array: uninitialised room for a number of T, allocated and freed as
// std::allocator<T> does it (the aligned form of operator new for an
// over-aligned T), for the rings that construct their elements in place
// and must not pull <memory> in.
#pragma once

#include <cstddef>
#include <new>

namespace quorl {
namespace detail {

// Room for `count` T, none constructed. Throws std::bad_array_new_length
// when no allocation can hold them, std::bad_alloc when this one fails.
template <class T>
T* allocate_raw_array(std::size_t count) {
  if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
  if constexpr (alignof(T) > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
    return static_cast<T*>(::operator new (count * sizeof(T), std::align_val_t{alignof(T)}));
  } else {
    return static_cast<T*>(::operator new(count * sizeof(T)));
  }
}

// Frees room from allocate_raw_array<T>, whose elements are destroyed.
template <class T>
void deallocate_raw_array(T* room) noexcept {
  if constexpr (alignof(T) > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
    ::operator delete (room, std::align_val_t{alignof(T)});
  } else {
    ::operator delete(room);
  }
}

}  // namespace detail
}  // namespace quorl
