// SPDX-License-Identifier: Apache-2.0
/// \class quorl::thread
/// quorl::thread: a handle to an operating-system thread that runs a function
/// object. Joins are interruption points; a thread can be asked to stop with
/// interrupt(), which it sees as thread_interrupted at its next interruption
/// point with interruption enabled.
///
/// Thread-safety: one handle must not be used from two threads at once,
/// except that interrupt(), interruption_requested(), joinable(), the joins
/// and detach() may run concurrently with each other, on one handle or on
/// handles sharing one record.
///
/// Memory ordering: any action a thread took before it constructed a
/// quorl::thread is visible to the new thread's function. If thread X joins
/// thread T (join(), or a try_join_for / try_join_until that returns true),
/// every action of T, its exit work included, is visible to X after the join
/// returns.
///
/// Its error types are defined in quorl/system/exceptions.hpp: include it to
/// catch them by type.
#pragma once

#include <pthread.h>

#include <chrono>
#include <exception>
#include <type_traits>
#include <utility>

#include "quorl/detail/config.hpp"
#include "quorl/detail/invocable.hpp"
#include "quorl/platform/detail/deadline.hpp"
#include "quorl/platform/detail/platform_timepoint.hpp"
#include "quorl/smart_ptr/shared_ptr.hpp"
#include "quorl/system/thread_interrupted.hpp"
#include "quorl/thread/detail/callable_record.hpp"
#include "quorl/thread/detail/thread_data.hpp"
#include "quorl/thread/thread_id.hpp"

namespace quorl {

/// Defined in quorl/thread/thread_attributes.hpp, which a caller that starts
/// threads with attributes includes.
class thread_attributes;

class thread {
 public:
  /// The identity of a thread (thread_id).
  using id = thread_id;
  /// The type of native_handle(): the POSIX thread handle.
  using native_handle_type = pthread_t;

  /// An empty handle: refers to no thread.
  QUORL_API thread() noexcept;

  /// Starts a thread running std::invoke(decay-copy(f), decay-copy(args)...).
  /// An exception other than thread_interrupted leaving f ends the process.
  /// Throws thread_resource_error (EAGAIN) when the thread cannot be started,
  /// std::bad_alloc when its record cannot be made, and what copying f or
  /// args throws; no thread runs then.
  template <class F, class... Args,
            class = std::enable_if_t<!std::is_same<std::decay_t<F>, thread>::value &&
                                     !std::is_same<std::decay_t<F>, thread_attributes>::value>>
  explicit thread(F&& f, Args&&... args) {
    if constexpr (checked_callable<F, Args...>()) {
      thread_record.reset(
          new detail::callable_record_for<F, Args...>(std::forward<F>(f), std::forward<Args>(args)...));
      if (!start_thread_noexcept()) fail_to_start();
    }
  }
  /// As above, with a POSIX attribute object. If the attributes ask for a
  /// detached thread, the handle is empty (not joinable) afterwards.
  template <class F, class... Args>
  thread(const thread_attributes& attributes, F&& f, Args&&... args) {
    if constexpr (checked_callable<F, Args...>()) {
      thread_record.reset(
          new detail::callable_record_for<F, Args...>(std::forward<F>(f), std::forward<Args>(args)...));
      if (!start_thread_noexcept(attributes)) fail_to_start();
    }
  }

  thread(const thread&) = delete;
  thread& operator=(const thread&) = delete;
  /// Takes over `other`'s thread; `other` becomes empty.
  thread(thread&& other) noexcept : thread_record(std::move(other.thread_record)) {}
  /// Terminates the process if this handle is joinable, as std::thread does.
  thread& operator=(thread&& other) noexcept {
    if (joinable()) std::terminate();
    thread_record = std::move(other.thread_record);
    return *this;
  }
  /// Terminates the process if the handle is still joinable.
  ~thread() {
    if (joinable()) std::terminate();
  }

  /// Exchanges the threads the two handles refer to.
  void swap(thread& other) noexcept { thread_record.swap(other.thread_record); }

  /// True while the handle refers to a thread not yet joined or detached.
  QUORL_API bool joinable() const noexcept;

  /// Waits for the thread to end and joins it. Interruption point.
  /// Throws invalid_thread_argument (EINVAL) for an empty handle and
  /// thread_resource_error (EDEADLK) when a thread joins itself.
  /// Memory ordering: a join that returns (and a timed join that returns
  /// true) sees every write of the joined thread, its exit work included.
  void join() {
    check_joinable_by_caller();
    join_noexcept();
  }
  /// Waits at most `d` (on the monotonic clock) for the thread to end; true
  /// when it was joined, false when time ran out (the handle stays joinable).
  /// A zero or negative `d` only checks; a huge one saturates to a century.
  /// Interruption point. Throws as join().
  template <class Rep, class Period>
  bool try_join_for(const std::chrono::duration<Rep, Period>& d) {
    return try_join_toward(detail::deadline::after(d));
  }
  /// As try_join_for, up to a point in time of any clock: system_clock
  /// deadlines wait on the real-time clock, steady_clock ones on the
  /// monotonic clock; other clocks wait in slices re-computed from their own
  /// reading, so false means `t` has passed on Clock.
  template <class Clock, class Duration>
  bool try_join_until(const std::chrono::time_point<Clock, Duration>& t) {
    return try_join_toward(t);
  }

  /// Gives the thread up: the handle becomes empty and the thread's
  /// resources are released when it ends. Does nothing on an empty handle.
  QUORL_API void detach();

  /// The identity of the handle's thread; id() for an empty handle. Takes no
  /// lock: pthread_create wrote native_thread on the starting thread before
  /// the handle held the record, and nothing writes it again.
  id get_id() const noexcept { return thread_record ? id(thread_record->native_thread) : id(); }
  /// The POSIX handle, or a zero pthread_t for an empty handle.
  QUORL_API pthread_t native_handle();

  /// Requests interruption of the handle's thread (merging with a pending
  /// request); wakes it if it is blocked in an interruptible wait. Does
  /// nothing on an empty handle. Callable from any thread.
  /// Memory ordering: the interrupted thread, when it sees the request (as
  /// thread_interrupted or interruption_requested()), sees every write the
  /// interrupting thread made before interrupt().
  QUORL_API void interrupt();
  /// Whether a request is pending for the handle's thread.
  QUORL_API bool interruption_requested() const;

  /// Logical processors, or 0 when the platform cannot tell.
  QUORL_API static unsigned hardware_concurrency() noexcept;
  /// Physical processor cores, or 0 when the platform cannot tell.
  QUORL_API static unsigned physical_concurrency() noexcept;

  /// Building blocks of the operations above, for caller-side code.
  /// Precondition of both starts: thread_record holds a fresh record.
  QUORL_API bool start_thread_noexcept();
  /// As start_thread_noexcept(), with the settings of `attributes`.
  QUORL_API bool start_thread_noexcept(const thread_attributes& attributes);
  /// The handle's thread record (null for an empty handle).
  QUORL_API shared_ptr<detail::thread_data_base> get_thread_info() const;
  /// Waits for the thread and joins it; false only for an empty handle.
  /// REQUIRES (both joins): not the calling thread's own handle, which would
  /// wait on itself for ever; join() and try_join_* report that instead.
  QUORL_API bool join_noexcept();
  /// As join_noexcept, waiting for the thread's end only up to `deadline`
  /// (none: without limit); `joined` says whether it was joined. False only
  /// for an empty handle. The real-time form forwards to the other.
  QUORL_API bool do_try_join_until_noexcept(const detail::deadline& deadline, bool& joined);
  /// do_try_join_until_noexcept() toward a point of the real-time clock.
  QUORL_API bool do_try_join_until_noexcept(const detail::real_platform_timepoint& deadline, bool& joined);

  /// The record shared with the running thread; null for an empty handle.
  /// Public for the library's inline code.
  shared_ptr<detail::thread_data_base> thread_record;

 private:
  // The one slow path of the timed joins: toward `when`, a deadline or a
  // time point of any clock (see detail::wait_toward).
  template <class When>
  bool try_join_toward(const When& when) {
    check_joinable_by_caller();
    return detail::wait_toward(when, [this](const detail::deadline& until) {
      bool joined = false;
      do_try_join_until_noexcept(until, joined);
      return joined;
    });
  }
  // Whether the constructors can start f(args...); a mistake fails here, at
  // the user's call, before anything is instantiated with it.
  template <class F, class... Args>
  static constexpr bool checked_callable() {
    static_assert(
        detail::decay_copyable_v<F, Args...>,
        "quorl::thread arguments must be copyable or movable into the thread (std::move a move-only one)");
    static_assert(detail::decay_invocable_v<F, Args...>,
                  "quorl::thread arguments must be invocable after conversion to rvalues (std::ref passes a "
                  "reference)");
    return detail::decay_callable_v<F, Args...>;
  }
  // Empties the handle and throws thread_resource_error (EAGAIN).
  [[noreturn]] QUORL_API void fail_to_start();
  // Throws as join() does for an empty handle or a thread joining itself.
  QUORL_API void check_joinable_by_caller();
};

/// a.swap(b).
inline void swap(thread& a, thread& b) noexcept { a.swap(b); }

namespace this_thread {

/// The calling thread's identity; equals t.get_id() inside the thread of t.
inline thread::id get_id() noexcept { return thread::id(pthread_self()); }

}  // namespace this_thread
}  // namespace quorl
