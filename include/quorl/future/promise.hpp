// SPDX-License-Identifier: Apache-2.0
/// \file
/// promise: the producing end of an asynchronous result. A promise stores a
/// value or an exception once, now or at the end of the storing thread, and
/// hands out one future that receives it. A promise destroyed without a result
/// breaks its future: the future's get() throws future_error(broken_promise).
///
/// Memory ordering: if thread X calls set_value or set_exception, any action X
/// took before the call is visible to a thread Y after Y's wait on the future
/// returns ready; for the *_at_thread_exit forms, every action of X up to its
/// end.
#pragma once

#include <exception>
#include <tuple>  // std::allocator_arg_t, std::uses_allocator
#include <utility>

#include "quorl/future/detail/shared_state.hpp"
#include "quorl/future/future.hpp"
#include "quorl/future/future_error.hpp"
#include "quorl/smart_ptr/detail/allocate_owned.hpp"
#include "quorl/smart_ptr/shared_ptr.hpp"

namespace quorl {
namespace detail {

// What promise<R>, promise<R&> and promise<void> share.
//
// Thread-safety: the setting operations and get_future may run on different
// threads at once (each takes the state's mutex); moving, swapping and
// destroying a promise must not overlap any other use of the same object.
// None of the operations is an interruption point.
template <class R>
class promise_base {
 public:
  // Makes a fresh state. Throws std::bad_alloc, or thread_resource_error
  // when the state's mutex or condition variable cannot be made.
  promise_base() : state(new shared_state<R>()) {}
  // Makes a fresh state in memory from `a` (rebound); the state gives it
  // back when its last owner lets go. Throws what allocating from `a`
  // throws, or thread_resource_error as above.
  template <class Alloc>
  promise_base(std::allocator_arg_t, const Alloc& a) : state(detail::allocate_owned<shared_state<R>>(a)) {}
  promise_base(promise_base&&) noexcept = default;
  promise_base(const promise_base&) = delete;
  promise_base& operator=(const promise_base&) = delete;
  // A state that holds no result and whose future was handed out gets
  // future_error(broken_promise) and becomes ready.
  ~promise_base() {
    if (state) state->abandon();
  }

  // The future of this promise. Throws future_error: future_already_retrieved
  // on a second call, no_state on a moved-from promise.
  future<R> get_future() {
    checked_state().claim_future();
    return future_access::make(state);
  }

  // Stores `e` and makes the result ready. Throws future_error:
  // promise_already_satisfied when a result is stored, no_state on a
  // moved-from promise.
  // Memory ordering (every set_* and make-ready): a thread whose get() or
  // wait returns ready sees every write the setting thread made before the
  // set, and for the *_at_thread_exit forms every write of that thread.
  void set_exception(std::exception_ptr e) { checked_state().set_exception(std::move(e)); }
  // Stores `e` now and makes the result ready when the calling thread ends
  // (a thread of the library, or any other). Throws as set_exception, and
  // std::bad_alloc (then nothing is stored).
  void set_exception_at_thread_exit(std::exception_ptr e) {
    checked_state().set_exception_at_thread_exit(state, std::move(e));
  }

 protected:
  // Takes the state of `other` after abandoning its own.
  void take(promise_base& other) noexcept { promise_base(std::move(other)).swap_state(*this); }
  void swap_state(promise_base& other) noexcept { state.swap(other.state); }

  shared_state<R>& checked_state() const {
    if (state.get() == nullptr) throw_future_error(future_errc::no_state);
    return *state.get();
  }

  shared_ptr<shared_state<R>> state;  // null once moved from
};

}  // namespace detail

/// A promise of a value of type R.
///
/// Every promise, of a value, a reference or void, also has these members:
/// - get_future(): the future of this promise. Throws future_error:
///   future_already_retrieved on a second call, no_state on a moved-from
///   promise.
/// - set_exception(e): stores `e` and makes the result ready. Throws
///   future_error: promise_already_satisfied when a result is stored, no_state
///   on a moved-from promise.
/// - set_exception_at_thread_exit(e): stores `e` now and makes the result
///   ready when the calling thread ends (a thread of the library, or any
///   other). Throws as set_exception, and std::bad_alloc (then nothing is
///   stored).
/// - The destructor: a state that holds no result and whose future was
///   handed out gets future_error(broken_promise) and becomes ready.
///
/// Thread-safety: the setting operations and get_future may run on different
/// threads at once; moving, swapping and destroying a promise must not overlap
/// any other use of the same object. None of the operations is an
/// interruption point.
template <class R>
class promise : public detail::promise_base<R> {
 public:
  /// A fresh state. Throws std::bad_alloc, or thread_resource_error when the
  /// state's mutex or condition variable cannot be made.
  promise() = default;
  /// A fresh state in memory from `a` (rebound), given back when its last
  /// owner lets go. Throws what allocating from `a` throws, or
  /// thread_resource_error.
  template <class Alloc>
  promise(std::allocator_arg_t tag, const Alloc& a) : detail::promise_base<R>(tag, a) {}
  /// Takes over `other`'s state; `other` then has none.
  promise(promise&&) noexcept = default;
  /// Abandons the current state (see the destructor) and takes `other`'s.
  promise& operator=(promise&& other) noexcept {
    this->take(other);
    return *this;
  }
  /// Exchanges the states of the two promises.
  void swap(promise& other) noexcept { this->swap_state(other); }

  /// Stores a copy (or the moved) `v` and makes the result ready. Throws
  /// future_error(promise_already_satisfied or no_state), or what the value's
  /// constructor throws (then nothing is stored).
  void set_value(const R& v) { this->checked_state().set_value(v); }
  /// As set_value(const R&), moving `v` in.
  void set_value(R&& v) { this->checked_state().set_value(std::move(v)); }
  /// Stores `v` now; the result becomes ready when the calling thread ends.
  /// Throws as set_value, and std::bad_alloc (then nothing is stored).
  void set_value_at_thread_exit(const R& v) {
    this->checked_state().set_value_at_thread_exit(this->state, v);
  }
  /// As set_value_at_thread_exit(const R&), moving `v` in.
  void set_value_at_thread_exit(R&& v) {
    this->checked_state().set_value_at_thread_exit(this->state, std::move(v));
  }
};

/// A promise of a reference: the future's get() returns `r` itself. Its
/// other members, and the thread-safety rules, are those of promise<R>.
template <class R>
class promise<R&> : public detail::promise_base<R&> {
 public:
  /// A fresh state. Throws std::bad_alloc, or thread_resource_error when the
  /// state's mutex or condition variable cannot be made.
  promise() = default;
  /// A fresh state in memory from `a` (rebound), given back when its last
  /// owner lets go. Throws what allocating from `a` throws, or
  /// thread_resource_error.
  template <class Alloc>
  promise(std::allocator_arg_t tag, const Alloc& a) : detail::promise_base<R&>(tag, a) {}
  /// Takes over `other`'s state; `other` then has none.
  promise(promise&&) noexcept = default;
  /// Abandons the current state (see the destructor) and takes `other`'s.
  promise& operator=(promise&& other) noexcept {
    this->take(other);
    return *this;
  }
  /// Exchanges the states of the two promises.
  void swap(promise& other) noexcept { this->swap_state(other); }

  /// As promise<R>::set_value; the referred object must outlive its readers.
  void set_value(R& r) { this->checked_state().set_value(r); }
  /// Stores `r` now; the result becomes ready when the calling thread ends.
  /// Throws as set_value, and std::bad_alloc (then nothing is stored).
  void set_value_at_thread_exit(R& r) { this->checked_state().set_value_at_thread_exit(this->state, r); }
};

/// A promise of completion without a value. Its other members, and the
/// thread-safety rules, are those of promise<R>.
template <>
class promise<void> : public detail::promise_base<void> {
 public:
  /// A fresh state. Throws std::bad_alloc, or thread_resource_error when the
  /// state's mutex or condition variable cannot be made.
  promise() = default;
  /// A fresh state in memory from `a` (rebound), given back when its last
  /// owner lets go. Throws what allocating from `a` throws, or
  /// thread_resource_error.
  template <class Alloc>
  promise(std::allocator_arg_t tag, const Alloc& a) : detail::promise_base<void>(tag, a) {}
  /// Takes over `other`'s state; `other` then has none.
  promise(promise&&) noexcept = default;
  /// Abandons the current state (see the destructor) and takes `other`'s.
  promise& operator=(promise&& other) noexcept {
    this->take(other);
    return *this;
  }
  /// Exchanges the states of the two promises.
  void swap(promise& other) noexcept { this->swap_state(other); }

  /// As promise<R>::set_value, without a value.
  void set_value() { this->checked_state().set_value(); }
  /// Stores completion now; the result becomes ready when the calling thread
  /// ends. Throws as set_value, and std::bad_alloc (then nothing is stored).
  void set_value_at_thread_exit() { this->checked_state().set_value_at_thread_exit(this->state); }
};

/// a.swap(b).
template <class R>
void swap(promise<R>& a, promise<R>& b) noexcept {
  a.swap(b);
}

}  // namespace quorl

/// A promise can be made with any allocator (std::allocator_arg_t first).
template <class R, class Alloc>
struct std::uses_allocator<quorl::promise<R>, Alloc> : std::true_type {};
