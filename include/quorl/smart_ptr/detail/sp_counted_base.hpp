// SPDX-License-Identifier: Apache-2.0
// Control blocks of quorl::shared_ptr: lock-free strong and weak counts.
#pragma once

#include <atomic>
#include <cstdint>
#include <typeinfo>

namespace quorl {
namespace detail {

// Counts strong references (`use_count`) and weak ones (`weak_count`, plus
// one held jointly by all strong references while use_count is non-zero).
// Every change is a sequentially consistent read-modify-write; no lock.
class sp_counted_base {
 public:
  sp_counted_base() noexcept = default;
  sp_counted_base(const sp_counted_base&) = delete;
  sp_counted_base& operator=(const sp_counted_base&) = delete;

  virtual ~sp_counted_base() noexcept = default;
  // Destroys the owned object; called once, when use_count reaches zero.
  virtual void dispose() noexcept = 0;
  // Deletes the block; called when weak_count reaches zero.
  virtual void destroy() noexcept { delete this; }
  virtual void* get_deleter(const std::type_info& type) noexcept = 0;
  virtual void* get_local_deleter(const std::type_info& type) noexcept = 0;
  virtual void* get_untyped_deleter() noexcept = 0;

  void add_use() noexcept { use_count.fetch_add(1); }
  // Raises use_count unless it is zero; a count that reached zero stays there.
  bool try_add_use() noexcept {
    std::int32_t seen = use_count.load();
    while (seen != 0) {
      if (use_count.compare_exchange_weak(seen, seen + 1)) return true;
    }
    return false;
  }
  void release_use() noexcept {
    if (use_count.fetch_sub(1) == 1) {
      dispose();
      release_weak();
    }
  }
  void add_weak() noexcept { weak_count.fetch_add(1); }
  void release_weak() noexcept {
    if (weak_count.fetch_sub(1) == 1) destroy();
  }

  // Plain loads: a liveness test and the counts for inspection.
  std::int32_t uses() const noexcept { return use_count.load(); }
  std::int32_t weaks() const noexcept { return weak_count.load(); }

 private:
  std::atomic<std::int32_t> use_count{1};
  std::atomic<std::int32_t> weak_count{1};
};

// Block owning a plain pointer, deleted through X's (virtual) destructor.
template <class X>
class sp_counted_impl_p final : public sp_counted_base {
 public:
  explicit sp_counted_impl_p(X* p) noexcept : owned(p) {}

  void dispose() noexcept override { delete owned; }
  void* get_deleter(const std::type_info&) noexcept override { return nullptr; }
  void* get_local_deleter(const std::type_info&) noexcept override { return nullptr; }
  void* get_untyped_deleter() noexcept override { return nullptr; }

 private:
  X* owned;
};

// The block pointer of a shared_ptr; holds one strong unit when not null.
class shared_count {
 public:
  shared_count() noexcept = default;
  explicit shared_count(sp_counted_base* adopted) noexcept : block(adopted) {}
  shared_count(const shared_count& other) noexcept : block(other.block) {
    if (block != nullptr) block->add_use();
  }
  shared_count(shared_count&& other) noexcept : block(other.block) { other.block = nullptr; }
  shared_count& operator=(shared_count other) noexcept {
    swap(other);
    return *this;
  }
  ~shared_count() {
    if (block != nullptr) block->release_use();
  }
  void swap(shared_count& other) noexcept {
    sp_counted_base* b = block;
    block = other.block;
    other.block = b;
  }

  sp_counted_base* block = nullptr;
};

}  // namespace detail
}  // namespace quorl
