// SPDX-License-Identifier: Apache-2.0
// allocate_owned: one allocation, made through a caller's allocator, that
// holds both a shared_ptr's control block and the object it owns. The
// asynchronous states of promises and packaged tasks made with an allocator
// live in such blocks.
#pragma once

#include <new>
// std::allocator_traits and std::pointer_traits come with the allocator
// support of <string> in every standard library, without the rest of <memory>.
#include <string>
#include <type_traits>
#include <utility>

#include "quorl/detail/address_of.hpp"
#include "quorl/smart_ptr/detail/sp_counted_base.hpp"
#include "quorl/smart_ptr/shared_ptr.hpp"

namespace quorl {
namespace detail {

// A control block with the owned T stored inside it. The block keeps a copy
// of the allocator (rebound to the block's type), which frees the block's
// memory once the weak count reaches zero.
template <class T, class Alloc>
class sp_counted_inplace final : public sp_counted_base {
 public:
  using block_allocator = typename std::allocator_traits<Alloc>::template rebind_alloc<sp_counted_inplace>;
  using block_traits = std::allocator_traits<block_allocator>;

  explicit sp_counted_inplace(const block_allocator& a) noexcept : allocator(a) {}

  // REQUIRES: the object has been constructed in the storage.
  T* object() noexcept { return std::launder(reinterpret_cast<T*>(&storage)); }
  void* storage_address() noexcept { return &storage; }

  void dispose() noexcept override { object()->~T(); }
  void destroy() noexcept override { release_memory(this); }
  void* get_deleter(const std::type_info&) noexcept override { return nullptr; }
  void* get_local_deleter(const std::type_info&) noexcept override { return nullptr; }
  void* get_untyped_deleter() noexcept override { return nullptr; }

  // Ends the block's life and gives its memory back to its allocator.
  static void release_memory(sp_counted_inplace* block) noexcept {
    block_allocator a(std::move(block->allocator));
    block->~sp_counted_inplace();
    block_traits::deallocate(a, std::pointer_traits<typename block_traits::pointer>::pointer_to(*block), 1);
  }

 private:
  block_allocator allocator;
  std::aligned_storage_t<sizeof(T), alignof(T)> storage;
};

// A shared_ptr to a T made from `args`, the T and its control block in one
// allocation from (a copy of) `a`, rebound. Throws what the allocation and
// T's constructor throw; then nothing is left allocated.
template <class T, class Alloc, class... Args>
shared_ptr<T> allocate_owned(const Alloc& a, Args&&... args) {
  using block = sp_counted_inplace<T, Alloc>;
  typename block::block_allocator block_alloc(a);
  block* const b = detail::address_of(*block::block_traits::allocate(block_alloc, 1));
  ::new (static_cast<void*>(b)) block(block_alloc);
  try {
    ::new (b->storage_address()) T(std::forward<Args>(args)...);
  } catch (...) {
    block::release_memory(b);
    throw;
  }
  return detail::sp_adopt(b->object(), b);
}

}  // namespace detail
}  // namespace quorl
