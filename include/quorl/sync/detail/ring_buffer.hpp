// SPDX-License-Identifier: Apache-2.0
// A fixed-capacity FIFO of T in one allocation made at construction, for
// bounded_queue. Not synchronised: its owner guards it.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace quorl {
namespace detail {

template <class T>
class ring_buffer {
 public:
  // Room for `capacity` items (at least 1). Throws std::bad_alloc (or
  // std::bad_array_new_length for a capacity no allocation can hold).
  explicit ring_buffer(std::size_t capacity)
      : slots(std::allocator<T>().allocate(capacity)), room(capacity) {}
  ring_buffer(const ring_buffer&) = delete;
  ring_buffer& operator=(const ring_buffer&) = delete;
  ~ring_buffer() {
    while (count > 0) drop_front();
    std::allocator<T>().deallocate(slots, room);
  }

  std::size_t size() const noexcept { return count; }
  std::size_t capacity() const noexcept { return room; }
  bool empty() const noexcept { return count == 0; }
  bool full() const noexcept { return count == room; }

  // REQUIRES: !full(). Constructs the new last item from `args`; if that
  // throws, the buffer is unchanged.
  template <class... Args>
  void emplace_back(Args&&... args) {
    std::size_t tail = head + count;
    if (tail >= room) tail -= room;
    ::new (static_cast<void*>(slots + tail)) T(std::forward<Args>(args)...);
    ++count;
  }

  // REQUIRES: !empty().
  T& front() noexcept { return slots[head]; }
  // REQUIRES: !empty(). Destroys the first item.
  void drop_front() noexcept {
    slots[head].~T();
    if (++head == room) head = 0;
    --count;
  }

 private:
  T* const slots;
  const std::size_t room;
  std::size_t head = 0;   // index of the first item
  std::size_t count = 0;  // items held, from head on, wrapping
};

}  // namespace detail
}  // namespace quorl
