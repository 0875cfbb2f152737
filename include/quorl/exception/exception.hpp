// SPDX-License-Identifier: Apache-2.0
// quorl::exception: the diagnostic-data part of every thrown wrapper (where
// it was thrown, and a shared store of attached values), and the interface
// that the library needs of such a store.
#pragma once

#include "quorl/detail/config.hpp"

namespace quorl {
namespace exception_detail {

// A reference-counted container of values attached to an exception. The
// library never creates one; it only copies, clones and releases stores that
// a caller has attached. Only these three operations are used.
class diagnostic_info_store {
 public:
  virtual void add_reference() const = 0;
  // Drops one reference; true when it was the last one and the store has
  // destroyed itself.
  virtual bool release_reference() const = 0;
  // A deep copy of the store and every value in it, holding one reference.
  virtual diagnostic_info_store* clone_store() const = 0;

 protected:
  ~diagnostic_info_store() = default;
};

// Counted pointer to a store: copying adds a reference, dropping releases it.
class info_store_ptr {
 public:
  info_store_ptr() noexcept = default;
  // Adopts a reference that the caller already holds.
  explicit info_store_ptr(diagnostic_info_store* adopted) noexcept : store(adopted) {}
  info_store_ptr(const info_store_ptr& other) noexcept : store(other.store) {
    if (store != nullptr) store->add_reference();
  }
  info_store_ptr& operator=(const info_store_ptr& other) noexcept {
    info_store_ptr copy(other);
    swap(copy);
    return *this;
  }
  ~info_store_ptr() { release(); }

  void swap(info_store_ptr& other) noexcept {
    diagnostic_info_store* s = store;
    store = other.store;
    other.store = s;
  }
  void release() noexcept {
    if (store != nullptr) store->release_reference();
    store = nullptr;
  }
  diagnostic_info_store* get() const noexcept { return store; }

 private:
  diagnostic_info_store* store = nullptr;
};

class clone_base;

}  // namespace exception_detail

/// Diagnostic data of a thrown object. Exists only as a part of other objects.
class QUORL_API exception {
 public:
  /// The values attached to the thrown object, shared by its copies; null
  /// when none was attached.
  exception_detail::info_store_ptr info_store;
  /// Where it was thrown, when the thrower said so: the function and file
  /// (static text, not owned, null when unknown) and the line (-1 when unknown).
  /// @{
  const char* thrown_in_function = nullptr;  // static text, not owned
  const char* thrown_in_file = nullptr;      // static text, not owned
  int thrown_at_line = -1;
  /// @}

 protected:
  exception() noexcept = default;
  /// Copies share the attached values.
  /// @{
  exception(const exception&) noexcept = default;
  exception& operator=(const exception&) noexcept = default;
  /// @}
  QUORL_LOCAL virtual ~exception() noexcept = 0;
};

inline exception::~exception() noexcept = default;

namespace exception_detail {

// Gives `to` the diagnostic data of `from`, with a deep copy of the store.
// The store is cloned first, so `to` is unchanged when cloning throws.
inline void copy_quorl_exception(quorl::exception* to, const quorl::exception* from) {
  diagnostic_info_store* const source = from->info_store.get();
  info_store_ptr cloned(source != nullptr ? source->clone_store() : nullptr);
  to->thrown_at_line = from->thrown_at_line;
  to->thrown_in_function = from->thrown_in_function;
  to->thrown_in_file = from->thrown_in_file;
  to->info_store.swap(cloned);
}

}  // namespace exception_detail
}  // namespace quorl
