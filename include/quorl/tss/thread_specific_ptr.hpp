// SPDX-License-Identifier: Apache-2.0
/// \class quorl::thread_specific_ptr
/// thread_specific_ptr<T>: a pointer with one value per thread, cleaned up
/// when replaced through reset() and when its thread ends (also threads the
/// library did not start).
///
/// Thread-safety: every operation reads or changes the calling thread's value
/// only, and takes no lock; the object itself must outlive its use on every
/// thread. None of the operations is an interruption point.
#pragma once

#include "quorl/tss/tss_data.hpp"

namespace quorl {

template <class T>
class thread_specific_ptr {
 public:
  /// The type of a cleanup function: called with a value it disposes of.
  using cleanup_t = void (*)(T*);

  /// Values are deleted with `delete`. A new object has no value on any
  /// thread, also where a destroyed one lived at the same address.
  thread_specific_ptr() noexcept : thread_specific_ptr(&delete_value) {}
  /// Values are cleaned up with `f`; a null `f` means no cleanup at all.
  explicit thread_specific_ptr(cleanup_t f) noexcept : key(detail::new_tss_key()), cleanup(f) {}
  thread_specific_ptr(const thread_specific_ptr&) = delete;
  thread_specific_ptr& operator=(const thread_specific_ptr&) = delete;
  /// Cleans up the calling thread's value. Values of other threads stay and
  /// are cleaned up when those threads end (the cleanup does not refer to
  /// this object).
  ~thread_specific_ptr() { detail::set_tss_data(key, nullptr, nullptr, nullptr, true); }

  /// The calling thread's value, or null. Never allocates.
  T* get() const { return static_cast<T*>(detail::get_tss_data(key)); }
  /// get(); the calling thread's value, which must not be null.
  /// @{
  T* operator->() const { return get(); }
  T& operator*() const { return *get(); }
  /// @}

  /// Replaces the calling thread's value, cleaning up the old one (unless it
  /// is `p` itself) after `p` is stored, as std::unique_ptr::reset does: a
  /// cleanup that resets this object finds `p`. Throws std::bad_alloc,
  /// thread_resource_error when the thread cannot be given a record, or what
  /// the cleanup throws (`p` is stored then).
  void reset(T* p = nullptr) {
    if (p == get()) return;
    detail::set_tss_data(key, &call_cleanup, erased(), p, true);
  }
  /// Gives the calling thread's value up without cleaning it up.
  T* release() {
    T* const old = get();
    if (old == nullptr) return nullptr;  // nothing to give up, and no record to make
    detail::set_tss_data(key, &call_cleanup, erased(), nullptr, false);
    return old;
  }

 private:
  static void delete_value(T* p) { delete p; }
  // The cleanup is stored type-erased and cast back here (a round trip
  // through another function pointer type is well defined).
  static void call_cleanup(detail::tss_data_node::cleanup_func_t f, void* value) {
    reinterpret_cast<cleanup_t>(f)(static_cast<T*>(value));
  }
  detail::tss_data_node::cleanup_func_t erased() const noexcept {
    return reinterpret_cast<detail::tss_data_node::cleanup_func_t>(cleanup);
  }

  const void* const key;  // never reused: see new_tss_key
  cleanup_t cleanup;
};

}  // namespace quorl
