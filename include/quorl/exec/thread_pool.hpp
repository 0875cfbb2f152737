// SPDX-License-Identifier: Apache-2.0
// thread_pool: a fixed set of named quorl threads that run submitted tasks
// in the order they were queued. Its tasks are interruptible like any quorl
// thread's function, so shutdown_now() stops the running tasks as well as
// the queued ones.
//
// An interruption belongs to one task: a request still pending when a task
// ends is cleared before its worker takes the next task (unless the pool is
// being stopped by shutdown_now). A worker holds no pool lock while a task
// runs, so tasks may submit to their own pool.
//
// Memory ordering: any action a thread took before submit() or post() is
// visible to the task when it starts. Every action of a task is visible to a
// thread after it returns from a wait that finds the task's future ready, or
// from a wait_for_idle() that returns true or a shutdown() that returns
// after the task ended.
//
// Thread-safety: every member may be called from any thread at once, except
// the destructor. The pool's mutex is never held while a task runs, nor
// while a worker is interrupted or joined.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "quorl/detail/config.hpp"
#include "quorl/detail/invocable.hpp"
#include "quorl/detail/thread_annotations.hpp"
#include "quorl/exception/throw_exception.hpp"
#include "quorl/exec/detail/job_queue.hpp"
#include "quorl/exec/detail/pool_job.hpp"
#include "quorl/future/async.hpp"
#include "quorl/future/future.hpp"
#include "quorl/smart_ptr/shared_ptr.hpp"
#include "quorl/sync/condition_variable.hpp"
#include "quorl/sync/detail/chrono.hpp"
#include "quorl/sync/mutex.hpp"
#include "quorl/sync/unique_lock.hpp"
#include "quorl/system/exceptions.hpp"
#include "quorl/thread/thread.hpp"

namespace quorl {

// Thrown by submit() and post() once the pool has been shut down.
class QUORL_API pool_closed : public thread_exception {
 public:
  pool_closed() : thread_exception(ECANCELED, "quorl::thread_pool: the pool has been shut down") {}
  ~pool_closed() noexcept override = default;
};

class thread_pool {
 public:
  // Starts `workers` threads named "name-0", "name-1", ... (the name part is
  // cut so that the index survives the platform's 15-byte limit). Throws
  // invalid_thread_argument (EINVAL) for 0 workers (also when the default
  // finds no processor count), thread_resource_error when a worker cannot
  // be started (the workers already started are stopped and joined first),
  // std::bad_alloc. Not an interruption point.
  QUORL_API explicit thread_pool(std::size_t workers = thread::hardware_concurrency(),
                                 std::string_view name = "quorl-pool");
  thread_pool(const thread_pool&) = delete;
  thread_pool& operator=(const thread_pool&) = delete;
  // shutdown() with the destroying thread's interruption masked: queued
  // tasks still run, and it returns once every worker has ended.
  // REQUIRES: not called from one of the pool's own tasks (that would wait
  // for itself: the process terminates).
  QUORL_API ~thread_pool();

  // Queues std::invoke(decay-copy(f), decay-copy(args)...) and returns the
  // future of its result; the result or the exception it throws (also
  // thread_interrupted) goes there. A task dropped by shutdown_now() before
  // it ran leaves thread_interrupted in its future. Throws pool_closed after
  // shutdown()/shutdown_now(); std::bad_alloc or thread_resource_error when
  // the task's state cannot be made, and what copying `f` or `args` throws:
  // nothing is queued then, and an `f` passed as an lvalue is untouched.
  // Not an interruption point.
  template <class F, class... Args, std::enable_if_t<detail::decay_callable_v<F, Args...>, int> = 0>
  future<typename detail::bound_call<F, Args...>::result_type> submit(F&& f, Args&&... args) {
    using call_type = detail::bound_call<F, Args...>;
    using result_type = typename call_type::result_type;
    using state_type = detail::submitted_state<result_type, call_type>;
    shared_ptr<state_type> state(new state_type());
    bool wake = false;
    {
      unique_lock<mutex> lock(queue_mutex);
      throw_if_closed();
      queue.emplace_back(std::in_place_type<detail::submitted_task<state_type>>, state);
      // The job is queued but cannot run before the lock is released, so the
      // call is filled in here; if that throws, the job is taken back.
      try {
        state->make_call(std::forward<F>(f), std::forward<Args>(args)...);
      } catch (...) {
        queue.pop_back();
        throw;
      }
      wake = idle_workers != 0;
    }
    // After the release, so that the woken worker does not meet queue_mutex
    // held: a submitter usually waits for this very result.
    if (wake) work_cv.notify_one();
    return detail::future_access::make(shared_ptr<detail::shared_state<result_type>>(std::move(state)));
  }

  // Queues `f()` with nothing to report back: thread_interrupted ends it
  // like a return, and any other exception leaving it ends the process, as
  // a thread function's does. Throws pool_closed after shutdown() or
  // shutdown_now(); std::bad_alloc and what copying `f` throws: nothing is
  // queued then, and `f` is untouched when the allocation failed. Not an
  // interruption point.
  template <class F, std::enable_if_t<detail::decay_callable_v<F>, int> = 0>
  void post(F&& f) {
    lock_guard<mutex> hold(queue_mutex);
    throw_if_closed();
    queue.emplace_back(std::in_place_type<detail::posted_task<std::decay_t<F>>>, std::forward<F>(f));
    // Under the mutex: for a stream of posted tasks this measured several
    // times faster than waking after the release (the submit case's choice).
    if (idle_workers != 0) work_cv.notify_one();
  }

  // What submit and post report, at the call, for a function they cannot run.
  template <class F, class... Args, std::enable_if_t<!detail::decay_callable_v<F, Args...>, int> = 0>
  future<detail::decay_invoke_result_t<F, Args...>> submit(F&&, Args&&...) {
    static_assert(detail::decay_copyable_v<F, Args...>,
                  "quorl::thread_pool::submit arguments must be copyable or movable into the task (std::move "
                  "a move-only one)");
    static_assert(detail::decay_invocable_v<F, Args...>,
                  "quorl::thread_pool::submit arguments must be invocable after conversion to rvalues "
                  "(std::ref passes a reference)");
    return {};
  }
  template <class F, std::enable_if_t<!detail::decay_callable_v<F>, int> = 0>
  void post(F&&) {
    static_assert(detail::decay_copyable_v<F>,
                  "quorl::thread_pool::post: the task must be copyable or movable into the pool (std::move a "
                  "move-only one)");
    static_assert(detail::decay_invocable_v<F>,
                  "quorl::thread_pool::post: the task must be invocable with no arguments, as an rvalue");
  }

  // Takes no new work (submit and post throw pool_closed from now on), lets
  // the queued tasks run and returns once every worker has ended. Several
  // threads may call it; each returns once the workers are joined.
  // Interruption point while it waits: an interrupted call leaves the pool
  // closed and its workers finishing the queue; call again (or destroy the
  // pool) to wait for them. Throws thread_resource_error (EDEADLK) when
  // called from one of the pool's own tasks, which would wait for itself.
  QUORL_API void shutdown();

  // Takes no new work, drops every queued task (a submitted task's future
  // holds thread_interrupted) and interrupts the running ones; returns the
  // number dropped. Does not wait for the workers: shutdown() or the
  // destructor does. May be called from a task (which is interrupted too).
  // Not an interruption point.
  QUORL_API std::size_t shutdown_now();

  // Waits at most `d` (on the monotonic clock) until nothing is queued and
  // no task runs; true when that happened. From a task of this pool it can
  // only time out. Interruption point.
  template <class Rep, class Period>
  bool wait_for_idle(const std::chrono::duration<Rep, Period>& d) {
    return wait_for_idle_until(detail::mono_deadline_after(detail::clamp_to_wait(d)));
  }

  // The number of workers.
  std::size_t size() const noexcept { return workers.size(); }

 private:
  void throw_if_closed() const QUORL_REQUIRES(queue_mutex) {
    if (closed) throw_exception(pool_closed());
  }

  QUORL_API bool wait_for_idle_until(const detail::mono_platform_timepoint& deadline);
  QUORL_LOCAL void work();
  QUORL_LOCAL detail::pool_job take_job(bool after_task);
  QUORL_LOCAL void notify_if_idle() QUORL_REQUIRES(queue_mutex);

  mutex queue_mutex;
  // A job was queued, or the pool closed. A worker counted in idle_workers
  // under queue_mutex is registered with the condition before that mutex is
  // released, so a wake after the release (submit) still reaches it.
  condition_variable work_cv;
  condition_variable idle_cv;   // the pool became idle
  condition_variable ended_cv;  // the last worker ended, or the joins are done
  detail::job_queue queue QUORL_GUARDED_BY(queue_mutex);
  std::size_t idle_workers QUORL_GUARDED_BY(queue_mutex) = 0;  // waiting for a job
  std::size_t running_tasks QUORL_GUARDED_BY(queue_mutex) = 0;
  std::size_t live_workers QUORL_GUARDED_BY(queue_mutex) = 0;  // started and not yet ended
  bool closed QUORL_GUARDED_BY(queue_mutex) = false;
  std::size_t interrupting QUORL_GUARDED_BY(queue_mutex) = 0;  // shutdown_now calls using `workers`
  bool joining QUORL_GUARDED_BY(queue_mutex) = false;          // one caller joins the workers
  bool joined QUORL_GUARDED_BY(queue_mutex) = false;
  // Filled by the constructor; then read by shutdown_now (counted in
  // `interrupting`) and emptied by the one joining caller, which waits until
  // no shutdown_now uses it.
  std::vector<thread> workers;
};

}  // namespace quorl
