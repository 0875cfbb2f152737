// SPDX-License-Identifier: Apache-2.0
// An object alone in pages of its own, unmapped as soon as it is destroyed:
// a touch of it after its destructor faults at once (also without a
// sanitizer), which is how the lifetime tests see a releasing call that
// still uses the object it released.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <new>
#include <utility>

namespace test_support {

template <class T>
class mapped_object {
 public:
  template <class... Args>
  explicit mapped_object(Args&&... args)
      : size(rounded_size()),
        page(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {
    if (page == MAP_FAILED) throw std::bad_alloc();
    object = new (page) T(std::forward<Args>(args)...);
  }
  mapped_object(const mapped_object&) = delete;
  mapped_object& operator=(const mapped_object&) = delete;
  ~mapped_object() { destroy(); }

  T* get() const noexcept { return object; }
  // Runs the destructor and unmaps the pages; idempotent.
  void destroy() {
    if (object == nullptr) return;
    object->~T();
    object = nullptr;
    munmap(page, size);
  }

 private:
  static std::size_t rounded_size() {
    const auto page_size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return (sizeof(T) + page_size - 1) / page_size * page_size;
  }

  std::size_t size;
  void* page;
  T* object = nullptr;
};

}  // namespace test_support
