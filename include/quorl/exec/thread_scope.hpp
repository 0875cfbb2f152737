// SPDX-License-Identifier: Apache-2.0
/// \class quorl::thread_scope
/// thread_scope and scope(body): threads that cannot outlive a block.
/// scope(body) calls body(s) with a thread_scope `s`; s.spawn(f, args...)
/// starts a quorl thread, which may use the locals of the code around
/// scope(). scope() returns only after every spawned thread has ended.
///
/// Failure: the first exception other than thread_interrupted that leaves a
/// spawned function (or the body) interrupts every other thread of the
/// scope, and scope() rethrows it once all have ended; later ones are
/// dropped. An interruption of the thread that runs scope() (while the body
/// runs or while scope() waits) interrupts the scope's threads too, and
/// scope() throws thread_interrupted once they have ended (a recorded
/// failure takes precedence). The final joins run with interruption masked,
/// so no thread is ever left running.
///
/// Memory ordering: any action a thread took before spawn() is visible to the
/// spawned function when it starts. Every action of a spawned thread is
/// visible to the caller of scope() after scope() returns or throws.
///
/// Lock order: the scope's mutex is held only for its own fields: threads
/// are started, interrupted and joined with it released.
#pragma once

#include <cstddef>
#include <exception>
#include <tuple>
#include <type_traits>
#include <utility>

#include "quorl/detail/config.hpp"
#include "quorl/detail/invoke.hpp"
#include "quorl/sync/condition_variable.hpp"
#include "quorl/sync/mutex.hpp"
#include "quorl/sync/thread_annotations.hpp"
#include "quorl/sync/unique_lock.hpp"
#include "quorl/system/thread_interrupted.hpp"
#include "quorl/thread/thread.hpp"

namespace quorl {

class thread_scope;

template <class F>
void scope(F&& body);

class thread_scope {
 public:
  thread_scope(const thread_scope&) = delete;
  thread_scope& operator=(const thread_scope&) = delete;

  /// Starts a quorl thread running std::invoke(decay-copy(f),
  /// decay-copy(args)...) as part of this scope. May be called from the body
  /// and from the scope's own threads. A thread spawned after a failure (or
  /// an interruption of the scope) starts with an interruption request
  /// pending. Throws invalid_thread_argument (EINVAL) once the scope has
  /// finished, thread_resource_error (EAGAIN) when the thread cannot be
  /// started, std::bad_alloc, and what copying `f` or `args` throws: no
  /// thread runs then. Not an interruption point.
  template <class F, class... Args, std::enable_if_t<detail::decay_callable_v<F, Args...>, int> = 0>
  void spawn(F&& f, Args&&... args) {
    member_slot* const slot = reserve_slot();
    try {
      thread started([this, call = std::tuple<std::decay_t<F>, std::decay_t<Args>...>(
                                std::forward<F>(f), std::forward<Args>(args)...)]() mutable {
        run_member([&call] {
          std::apply([](auto& fn, auto&... a) { detail::invoke(std::move(fn), std::move(a)...); }, call);
        });
      });
      place(slot, std::move(started));
    } catch (...) {
      release_slot(slot);
      throw;
    }
  }

  /// What spawn reports, at the call, for a function it cannot run.
  template <class F, class... Args, std::enable_if_t<!detail::decay_callable_v<F, Args...>, int> = 0>
  void spawn(F&&, Args&&...) {
    static_assert(detail::decay_copyable_v<F, Args...>,
                  "quorl::thread_scope::spawn arguments must be copyable or movable into the thread "
                  "(std::move a move-only one)");
    static_assert(detail::decay_invocable_v<F, Args...>,
                  "quorl::thread_scope::spawn arguments must be invocable after conversion to rvalues "
                  "(std::ref passes a reference)");
  }

 private:
  template <class F>
  friend void scope(F&& body);

  QUORL_API thread_scope();
  QUORL_API ~thread_scope();

  // Runs one spawned function: records its failure, then counts the
  // thread out.
  template <class Run>
  void run_member(Run&& run) noexcept {
    const detail::thread_group_note member(detail::thread_group_kind::scope, this);
    member_started();
    try {
      run();
    } catch (const thread_interrupted&) {
      // Ends the thread like a return.
    } catch (...) {
      fail(std::current_exception());
    }
    member_ended();
  }

  // Records `error` if it is the first failure, and interrupts every thread
  // of the scope but the calling one.
  QUORL_API void fail(std::exception_ptr error) noexcept;
  // The thread running scope() was interrupted: interrupt the scope's threads.
  QUORL_API void owner_interrupted() noexcept;
  // Joins every thread (interruption point until the first interruption,
  // then masked) and rethrows the outcome.
  QUORL_API void finish();

  // One spawned thread's place in the scope (defined in src/, beside the
  // walks over the slots).
  struct member_slot;
  QUORL_API member_slot* reserve_slot();
  QUORL_API void place(member_slot* slot, thread&& started) noexcept;
  QUORL_API void release_slot(member_slot* slot) noexcept;
  // A thread that starts while the scope is stopping asks itself to stop
  // before its function runs. (One whose start raced the stop is
  // interrupted by place() or by the stopping thread.)
  QUORL_API void member_started() noexcept;
  QUORL_API void member_ended() noexcept;
  QUORL_LOCAL void interrupt_members() noexcept QUORL_REQUIRES(scope_mutex);

  mutex scope_mutex;
  condition_variable ended_cv;  // running or interrupting reached 0
  // The slots, oldest first, linked through their `next`; guarded by
  // scope_mutex. Never shrinks while the scope lives (the destructor frees
  // it), so an interrupter may walk it with the mutex released between
  // slots; a slot whose thread is not started yet (or failed to) holds an
  // empty handle.
  member_slot* first_member = nullptr;
  member_slot* last_member = nullptr;
  std::size_t running QUORL_GUARDED_BY(scope_mutex) = 0;       // reserved slots whose thread has not ended
  std::size_t interrupting QUORL_GUARDED_BY(scope_mutex) = 0;  // callers interrupting with it released
  std::exception_ptr first_error QUORL_GUARDED_BY(scope_mutex);
  bool stopping QUORL_GUARDED_BY(scope_mutex) = false;     // failed or interrupted
  bool interrupted QUORL_GUARDED_BY(scope_mutex) = false;  // the owner was interrupted
  bool finished QUORL_GUARDED_BY(scope_mutex) = false;
};

/// Calls body(s) with a fresh thread_scope and returns once every thread
/// spawned on it has ended; then rethrows the first failure, or throws
/// thread_interrupted if the calling thread was interrupted meanwhile.
/// Interruption point while the body runs its own interruption points and
/// while it waits for the threads; it never returns before they have ended.
/// Throws what the spawned threads or the body threw (see the top of this
/// header), thread_resource_error when the scope's mutex or condition
/// variable cannot be made.
template <class F>
void scope(F&& body) {
  thread_scope s;
  try {
    detail::invoke(std::forward<F>(body), s);
  } catch (const thread_interrupted&) {
    s.owner_interrupted();
  } catch (...) {
    s.fail(std::current_exception());
  }
  s.finish();
}

}  // namespace quorl
