// SPDX-License-Identifier: Apache-2.0
// this_thread::interruption_callback: a wake-up hook for waits the library
// does not own. While one lives, thread::interrupt() of its thread also
// calls its function on the interrupting thread, after the request is
// recorded and the library's own wait (if any) is woken, so a program can
// close a socket, write to an eventfd or a pipe, or cancel a foreign poll,
// and the woken thread then meets the request at its next interruption
// point.
//
// Lock order: the record's state_mutex is released while a function runs;
// a function may therefore lock anything, interrupt other threads, or
// destroy its own callback object.
#pragma once

#include <atomic>
#include <type_traits>
#include <utility>

#include "quorl/detail/config.hpp"
#include "quorl/smart_ptr/shared_ptr.hpp"
#include "quorl/sync/condition_variable.hpp"

namespace quorl {
namespace detail {

class thread_data_base;  // quorl/thread/detail/thread_data.hpp

// The part of a callback that the record's list links. Fields other than
// `call` and `target` are guarded by the owning record's state_mutex.
struct interruption_callback_node {
  void (*call)(void* target) noexcept;  // calls the function of `target`
  void* target;
  shared_ptr<thread_data_base> record;  // the owning thread's; null: inert (no record)
  interruption_callback_node* previous = nullptr;
  interruption_callback_node* next = nullptr;
  // Interrupters that hold the node: calling it, or holding it as the next
  // one to call. The destructor waits until none does.
  int users = 0;
  bool leaving = false;           // the destructor has begun: no new calls
  condition_variable users_gone;  // notified when a user lets go while `leaving`
};

// Links `node` into the calling thread's record (nothing without one) and
// runs its function at once if a request is pending.
QUORL_API void register_interruption_callback(interruption_callback_node& node);
// Stops new calls, waits for the interrupters using `node` (except a call
// made by the calling thread itself, from inside which it is destroyed)
// with interruption masked, and unlinks `node`.
QUORL_API void unregister_interruption_callback(interruption_callback_node& node) noexcept;

}  // namespace detail

namespace this_thread {

/// Registers `f` for the calling thread while the object lives.
///
/// - thread::interrupt() of this thread calls f() on the interrupting thread,
///   after the request is recorded, when no request was pending before: once
///   per request (so callbacks of two threads that interrupt each other end);
///   also while this thread's delivery is masked (it is a wake-up hook, not a
///   delivery). Interrupts after the request was taken may run f on several
///   threads at once.
/// - If a request is already pending when the object is made, f() runs at
///   once, in the constructor, on this thread.
/// - The destructor waits for a running f() to return, unless it is called
///   from inside f() itself. Not an interruption point.
/// - f must not throw: an exception leaving it ends the process.
/// - On a thread without a record (one the library did not start and that
///   never needed one), nothing can interrupt it, and the object does nothing.
///
/// Create and destroy it on the thread it is for. Throws what copying or
/// moving `f` throws; thread_resource_error or lock_error if the record's
/// lock or the node's condition variable fails.
template <class F>
class interruption_callback {
 public:
  /// Registers `f` (copied or moved in) with the calling thread; runs it at
  /// once if a request is pending. Throws as the class comment says.
  template <class G, class = std::enable_if_t<std::is_constructible<F, G>::value>>
  explicit interruption_callback(G&& f) : function(std::forward<G>(f)) {
    node.call = [](void* target) noexcept { static_cast<interruption_callback*>(target)->function(); };
    node.target = this;
    detail::register_interruption_callback(node);
  }
  interruption_callback(const interruption_callback&) = delete;
  interruption_callback& operator=(const interruption_callback&) = delete;
  ~interruption_callback() { detail::unregister_interruption_callback(node); }

 private:
  detail::interruption_callback_node node;
  F function;
};

/// Deduces the callback type from the function object.
template <class F>
interruption_callback(F) -> interruption_callback<F>;

}  // namespace this_thread
}  // namespace quorl
