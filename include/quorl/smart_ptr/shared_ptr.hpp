// SPDX-License-Identifier: Apache-2.0
/// \class quorl::shared_ptr
/// quorl::shared_ptr, the counted owning pointer through which the library
/// shares per-thread records, asynchronous states and captured exceptions,
/// and enable_shared_from_this, which gives an object a weak self-reference.
///
/// Thread-safety: handles to one object may be copied and released on any
/// threads at once; one handle object must not be written concurrently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "quorl/detail/address_of.hpp"
#include "quorl/smart_ptr/bad_weak_ptr.hpp"
#include "quorl/smart_ptr/detail/sp_counted_base.hpp"

namespace quorl {

template <class T>
class shared_ptr;
template <class T>
class enable_shared_from_this;

namespace detail {

template <class X, class Y, class T>
void sp_enable_shared_from_this(const shared_ptr<X>* owner, Y* object,
                                const enable_shared_from_this<T>* base) noexcept {
  if (base != nullptr) base->_internal_accept_owner(owner, object);
}
inline void sp_enable_shared_from_this(...) noexcept {}

// Makes `count` own `new_object` through a fresh block. If the block cannot
// be allocated, the object is deleted and the exception propagates.
template <class T, class Y>
void sp_pointer_construct(shared_ptr<T>* owner, Y* new_object, shared_count& count) {
  sp_counted_base* block = nullptr;
  try {
    block = new sp_counted_impl_p<Y>(new_object);
  } catch (...) {
    delete new_object;
    throw;
  }
  shared_count(block).swap(count);
  if (new_object != nullptr) detail::sp_enable_shared_from_this(owner, new_object, new_object);
}

// A handle to `object` that takes over `block`, which owns the object and
// holds one strong reference for the handle.
template <class T>
shared_ptr<T> sp_adopt(T* object, sp_counted_base* block) noexcept;

}  // namespace detail

template <class T>
class shared_ptr {
 public:
  /// The type of the object pointed to.
  using element_type = T;

  /// An empty handle: owns nothing, points to nothing.
  /// @{
  constexpr shared_ptr() noexcept = default;
  constexpr shared_ptr(std::nullptr_t) noexcept {}
  /// @}

  /// Owns `p`, which is deleted with `delete` when the last owner lets go;
  /// if `p` derives from enable_shared_from_this, its weak self-reference is
  /// set. Throws std::bad_alloc when the block cannot be allocated; `p` is then
  /// deleted.
  template <class Y, class = std::enable_if_t<std::is_convertible<Y*, T*>::value>>
  explicit shared_ptr(Y* p) : object(p) {
    detail::sp_pointer_construct(this, p, count);
  }
  /// Aliasing: shares `r`'s block, gives out `p`.
  template <class Y>
  shared_ptr(const shared_ptr<Y>& r, T* p) noexcept : object(p), count(r.count) {}

  /// Shares `r`'s object.
  shared_ptr(const shared_ptr& r) noexcept = default;
  /// Takes over `r`'s reference; `r` becomes empty.
  shared_ptr(shared_ptr&& r) noexcept : object(r.object), count(std::move(r.count)) { r.object = nullptr; }
  /// Shares `r`'s object, as a T*.
  template <class Y, class = std::enable_if_t<std::is_convertible<Y*, T*>::value>>
  shared_ptr(const shared_ptr<Y>& r) noexcept : object(r.object), count(r.count) {}
  /// Takes over `r`'s reference, as a T*; `r` becomes empty.
  template <class Y, class = std::enable_if_t<std::is_convertible<Y*, T*>::value>>
  shared_ptr(shared_ptr<Y>&& r) noexcept : object(r.object), count(std::move(r.count)) {
    r.object = nullptr;
  }

  /// Copy and swap, which is safe when `r` is *this (the check misses it).
  shared_ptr& operator=(const shared_ptr& r) noexcept {  // NOLINT(bugprone-unhandled-self-assignment)
    shared_ptr(r).swap(*this);
    return *this;
  }
  /// Releases this handle's reference and takes over `r`'s.
  shared_ptr& operator=(shared_ptr&& r) noexcept {
    shared_ptr(std::move(r)).swap(*this);
    return *this;
  }
  /// Releases this handle's reference and shares `r`'s object.
  template <class Y>
  shared_ptr& operator=(const shared_ptr<Y>& r) noexcept {
    shared_ptr(r).swap(*this);
    return *this;
  }

  ~shared_ptr() = default;

  /// Releases the reference, leaving both fields null.
  void reset() noexcept { shared_ptr().swap(*this); }
  /// Takes ownership of `p`; the old reference is released afterwards. If the
  /// block cannot be allocated, `p` is deleted and this handle is unchanged.
  template <class Y>
  void reset(Y* p) {
    shared_ptr(p).swap(*this);
  }

  /// Exchanges the two handles' references.
  void swap(shared_ptr& other) noexcept {
    std::swap(object, other.object);
    count.swap(other.count);
  }

  /// The object pointed to, or null.
  T* get() const noexcept { return object; }
  /// The object pointed to. REQUIRES: not empty.
  template <class U = T, class = std::enable_if_t<!std::is_void<U>::value>>
  U& operator*() const noexcept {
    return *object;
  }
  /// get(). REQUIRES: not empty.
  T* operator->() const noexcept { return object; }
  /// Whether the handle points to an object.
  explicit operator bool() const noexcept { return object != nullptr; }

  ///@{
  /// The block's counts: 0 for an empty handle.
  long use_count() const noexcept { return count.block != nullptr ? count.block->uses() : 0; }
  long weak_count() const noexcept { return count.block != nullptr ? count.block->weaks() : 0; }
  ///@}

 private:
  template <class>
  friend class shared_ptr;
  template <class>
  friend class enable_shared_from_this;
  template <class Y>
  friend shared_ptr<Y> detail::sp_adopt(Y* object, detail::sp_counted_base* block) noexcept;

  T* object = nullptr;
  detail::shared_count count;
};

namespace detail {
template <class T>
shared_ptr<T> sp_adopt(T* object, sp_counted_base* block) noexcept {
  shared_ptr<T> adopted;
  adopted.object = object;
  adopted.count.block = block;
  detail::sp_enable_shared_from_this(detail::address_of(adopted), object, object);
  return adopted;
}
}  // namespace detail

///@{
/// Compares the pointers the handles give out.
template <class T, class U>
bool operator==(const shared_ptr<T>& a, const shared_ptr<U>& b) noexcept {
  return a.get() == b.get();
}
template <class T, class U>
bool operator!=(const shared_ptr<T>& a, const shared_ptr<U>& b) noexcept {
  return a.get() != b.get();
}
///@}

/// Gives T a weak reference to itself, set by the first owner.
template <class T>
class enable_shared_from_this {
 protected:
  constexpr enable_shared_from_this() noexcept = default;
  /// A copy has no owner yet: the weak self-reference is not copied.
  /// @{
  enable_shared_from_this(const enable_shared_from_this&) noexcept {}
  enable_shared_from_this& operator=(const enable_shared_from_this&) noexcept { return *this; }
  /// @}
  ~enable_shared_from_this() {
    if (weak_self.block != nullptr) weak_self.block->release_weak();
  }

 public:
  ///@{
  /// A strong reference sharing the first live owner's block.
  /// Throws bad_weak_ptr when no owner holds the object (any more).
  shared_ptr<T> shared_from_this() { return make_strong(); }
  shared_ptr<const T> shared_from_this() const {
    return const_cast<enable_shared_from_this*>(this)->make_strong();
  }
  ///@}

  /// Called by the owner that takes the object: the first live owner stays.
  template <class X, class Y>
  void _internal_accept_owner(const shared_ptr<X>* owner, Y* new_object) const noexcept {
    detail::sp_counted_base* const owner_block = owner->count.block;
    if (weak_self.block == nullptr || weak_self.block->uses() == 0) {
      owner_block->add_weak();
      if (weak_self.block != nullptr && weak_self.block != owner_block) {
        weak_self.block->release_weak();
      }
      weak_self.object = new_object;
      weak_self.block = owner_block;
    }
  }

 private:
  shared_ptr<T> make_strong() {
    if (weak_self.block == nullptr || !weak_self.block->try_add_use()) {
      detail::throw_bad_weak_ptr();
    }
    shared_ptr<T> strong;
    strong.object = weak_self.object;
    strong.count.block = weak_self.block;
    return strong;
  }

  // The weak self-reference: one unit of block's weak_count while not null.
  struct weak_reference {
    T* object = nullptr;
    detail::sp_counted_base* block = nullptr;
  };
  mutable weak_reference weak_self;
};

}  // namespace quorl
