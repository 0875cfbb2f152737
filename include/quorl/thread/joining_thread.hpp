// SPDX-License-Identifier: Apache-2.0
/// \class quorl::joining_thread
/// joining_thread: a thread handle that, when destroyed, interrupts its
/// thread and joins it. Its destructor never throws and never terminates the
/// process for a joinable thread, so it can be dropped on any exit path.
/// Thread-safety as quorl::thread.
#pragma once

#include <type_traits>
#include <utility>

#include "quorl/interruption/interruption.hpp"
#include "quorl/thread/thread.hpp"

namespace quorl {
namespace detail {

// How an owner that must not throw gives up its thread `t`: optionally
// interrupts it, then joins it with the calling thread's own interruption
// masked (a request pending for the caller stays pending). On `t`'s own
// thread, which cannot wait for itself, it detaches `t` instead. Does
// nothing on an empty handle.
inline void end_owned_thread(thread& t, bool interrupt_first) noexcept {
  if (!t.joinable()) return;
  if (t.get_id() == this_thread::get_id()) {
    t.detach();
    return;
  }
  if (interrupt_first) t.interrupt();
  this_thread::disable_interruption masked;
  t.join_noexcept();
}

}  // namespace detail

class joining_thread {
 public:
  /// Owns no thread.
  joining_thread() noexcept = default;
  template <class F, class... Args,
            class = std::enable_if_t<!std::is_same<std::decay_t<F>, joining_thread>::value &&
                                     !std::is_same<std::decay_t<F>, thread>::value>>
  /// Starts a thread as quorl::thread(f, args...) does, and throws as it does.
  explicit joining_thread(F&& f, Args&&... args) : owned(std::forward<F>(f), std::forward<Args>(args)...) {}
  /// Takes over the thread of `t`, which becomes empty.
  explicit joining_thread(thread&& t) noexcept : owned(std::move(t)) {}
  /// Takes over `other`'s thread; `other` then owns none.
  joining_thread(joining_thread&&) noexcept = default;
  /// Stops the thread this object owned (as the destructor does), then takes
  /// over `other`'s thread.
  joining_thread& operator=(joining_thread&& other) noexcept {
    if (this == &other) return *this;
    stop();
    owned = std::move(other.owned);
    return *this;
  }
  /// Interrupts the thread and joins it, with the destroying thread's own
  /// interruption masked, so it never throws: a request pending for the
  /// destroying thread stays pending. Blocks until the thread ends; a thread
  /// that ignores interruption delays it accordingly. Destroyed on its own
  /// thread, it detaches the thread instead.
  ~joining_thread() { stop(); }

  ///@{
  /// The owned handle, and thread's operations on it (same contracts).
  thread& get() noexcept { return owned; }
  bool joinable() const noexcept { return owned.joinable(); }
  thread::id get_id() const noexcept { return owned.get_id(); }
  void interrupt() { owned.interrupt(); }
  void join() { owned.join(); }
  void detach() { owned.detach(); }
  ///@}

 private:
  void stop() noexcept { detail::end_owned_thread(owned, true); }

  thread owned;
};

}  // namespace quorl
