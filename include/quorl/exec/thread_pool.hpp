// SPDX-License-Identifier: Apache-2.0
/// \class quorl::thread_pool
/// thread_pool: a fixed set of named quorl threads that run submitted tasks.
/// Each worker has a deque of its own, the pool has one injection queue and
/// a few lanes (deques owned by the first threads outside the pool that
/// queue into it): work queued from outside goes to the thread's lane, or to
/// the injection queue when no lane was left for it, and each thread's work
/// starts in the order it queued it; work a task queues goes to its worker's deque,
/// which that worker runs last in, first out, while idle workers steal from
/// its other end, oldest first (see detail/work_deque.hpp and
/// detail/injection_queue.hpp). An idle worker looks at every queue (its
/// own, the injection queue, the lanes, then the others'), polls briefly, and then
/// sleeps until new work or the pool's closing wakes it (see
/// detail/pool_sleepers.hpp). Its tasks are interruptible like any quorl
/// thread's function, so shutdown_now() stops the running tasks as well as
/// the queued ones.
///
/// An interruption belongs to one task: a request still pending when a task
/// ends is cleared before its worker takes the next task (unless the pool is
/// being stopped by shutdown_now). A worker holds no pool lock while a task
/// runs, so tasks may submit to their own pool.
///
/// Memory ordering: any action a thread took before submit() or post() is
/// visible to the task when it starts. Every action of a task is visible to a
/// thread after it returns from a wait that finds the task's future ready, or
/// from a wait_for_idle() that returns true or a shutdown() that returns
/// after the task ended.
///
/// Thread-safety: every member may be called from any thread at once, except
/// the destructor. No pool lock is held while a task runs, nor while a
/// worker is interrupted or joined. Lock order: the injection queue's guard,
/// then (for a submit) the task state's guard_mutex; state_mutex is never
/// held with the injection queue's guard, and the sleepers' guard and
/// lane_guard are held with no other lock.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "quorl/detail/config.hpp"
#include "quorl/detail/invocable.hpp"
#include "quorl/exception/throw_exception.hpp"
#include "quorl/exec/detail/injection_queue.hpp"
#include "quorl/exec/detail/pool_job.hpp"
#include "quorl/exec/detail/pool_sleepers.hpp"
#include "quorl/exec/detail/work_deque.hpp"
#include "quorl/exec/worker_hooks.hpp"
#include "quorl/future/async.hpp"
#include "quorl/future/future.hpp"
#include "quorl/platform/detail/chrono.hpp"
#include "quorl/smart_ptr/detail/unique_owner.hpp"
#include "quorl/smart_ptr/shared_ptr.hpp"
#include "quorl/sync/condition_variable.hpp"
#include "quorl/sync/mutex.hpp"
#include "quorl/sync/thread_annotations.hpp"
#include "quorl/sync/unique_lock.hpp"
#include "quorl/system/exceptions.hpp"
#include "quorl/thread/thread.hpp"

namespace quorl {

class task_group;
namespace detail {
struct pool_waker;
}  // namespace detail

/// Thrown by submit() and post() once the pool has been shut down.
class QUORL_API pool_closed : public thread_exception {
 public:
  /// `operation` names the call that met the shut-down pool ("submit").
  explicit pool_closed(const char* operation)
      : thread_exception(
            ECANCELED,
            (std::string("quorl::thread_pool::") + operation + ": the pool has been shut down").c_str()) {}
  ~pool_closed() noexcept override = default;
};

class thread_pool {
 public:
  /// The processors the process may run on (its affinity mask on Linux, so
  /// under `taskset -c 3,4` it is 2); 0 when the platform cannot tell.
  QUORL_API static std::size_t default_size() noexcept;

  /// Starts `workers` threads named "name-0", "name-1", ... (the name part is
  /// cut so that the index survives the platform's 15-byte limit). Throws
  /// invalid_thread_argument (EINVAL) for 0 workers (also when the default
  /// finds no processor count), thread_resource_error when a worker cannot
  /// be started (the workers already started are stopped and joined first),
  /// std::bad_alloc. Not an interruption point.
  QUORL_API explicit thread_pool(std::size_t workers = default_size(), std::string_view name = "quorl-pool");
  /// The same, with `hooks` run on each worker before its first task and
  /// after its last (see worker_hooks.hpp); with a start hook it returns once
  /// that has returned on every worker. Throws what the first start hook to
  /// fail threw, after the workers were stopped and joined. Not an
  /// interruption point.
  QUORL_API thread_pool(std::size_t workers, std::string_view name, worker_hooks hooks);
  thread_pool(const thread_pool&) = delete;
  thread_pool& operator=(const thread_pool&) = delete;
  /// shutdown() with the destroying thread's interruption masked: queued
  /// tasks still run, and it returns once every worker has ended.
  /// REQUIRES: not called from one of the pool's own tasks (that would wait
  /// for itself: the process terminates).
  QUORL_API ~thread_pool();

  /// Queues std::invoke(decay-copy(f), decay-copy(args)...) and returns the
  /// future of its result; the result or the exception it throws (also
  /// thread_interrupted) goes there. A task dropped by shutdown_now() before
  /// it ran leaves thread_interrupted in its future. Throws pool_closed after
  /// shutdown()/shutdown_now(); std::bad_alloc or thread_resource_error when
  /// the task's state cannot be made, and what copying `f` or `args` throws:
  /// nothing is queued then, and an `f` passed as an lvalue is untouched.
  /// Not an interruption point.
  template <class F, class... Args, std::enable_if_t<detail::decay_callable_v<F, Args...>, int> = 0>
  future<typename detail::bound_call<F, Args...>::result_type> submit(F&& f, Args&&... args) {
    using call_type = detail::bound_call<F, Args...>;
    using result_type = typename call_type::result_type;
    using state_type = detail::submitted_state<result_type, call_type>;
    shared_ptr<state_type> state(new state_type(this));
    // The call is filled in once the job is made and before it is
    // published, so that a failed allocation leaves `f` and `args` as they
    // were.
    queue(
        "submit", [&] { state->make_call(std::forward<F>(f), std::forward<Args>(args)...); },
        std::in_place_type<detail::submitted_task<state_type>>, state);
    return detail::future_access::make(shared_ptr<detail::shared_state<result_type>>(std::move(state)));
  }

  /// Queues `f()` with nothing to report back: thread_interrupted ends it
  /// like a return, and any other exception leaving it ends the process, as
  /// a thread function's does. Throws pool_closed after shutdown() or
  /// shutdown_now(); std::bad_alloc and what copying `f` throws: nothing is
  /// queued then, and `f` is untouched when the allocation failed. Not an
  /// interruption point.
  template <class F, std::enable_if_t<detail::decay_callable_v<F>, int> = 0>
  void post(F&& f) {
    queue(
        "post", [] {}, std::in_place_type<detail::posted_task<std::decay_t<F>>>, std::forward<F>(f));
  }

  ///@{
  /// What submit and post report, at the call, for a function they cannot run.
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
  ///@}

  /// Takes no new work (submit and post throw pool_closed from now on), lets
  /// the queued tasks run and returns once every worker has ended. Several
  /// threads may call it; each returns once the workers are joined.
  /// Interruption point while it waits: an interrupted call leaves the pool
  /// closed and its workers finishing the queue; call again (or destroy the
  /// pool) to wait for them. Throws thread_resource_error (EDEADLK) when
  /// called from one of the pool's own tasks, which would wait for itself.
  QUORL_API void shutdown();

  /// Takes no new work, drops every queued task (a submitted task's future
  /// holds thread_interrupted) and interrupts the running ones; returns the
  /// number dropped. Does not wait for the workers: shutdown() or the
  /// destructor does. May be called from a task (which is interrupted too).
  /// Not an interruption point.
  QUORL_API std::size_t shutdown_now();

  /// Waits at most `d` (on the monotonic clock) until nothing is queued and
  /// no task runs; true when that happened. From a task of this pool it can
  /// only time out. Interruption point.
  template <class Rep, class Period>
  bool wait_for_idle(const std::chrono::duration<Rep, Period>& d) {
    return wait_for_idle_until(detail::deadline::after(d));
  }

  /// The number of workers.
  std::size_t size() const noexcept { return slot_count; }

  /// A snapshot of what the pool does, summed over its workers without
  /// stopping them (each count is exact, the set is not one instant).
  struct statistics {
    std::size_t queued = 0;    ///< jobs in the queues (a cancelled or helped task's job too)
    std::size_t running = 0;   ///< tasks running, those run inline by waits included
    std::uint64_t run = 0;     ///< jobs a worker took from a queue and ran
    std::uint64_t stolen = 0;  ///< of those, taken from another worker's deque
    std::uint64_t helped = 0;  ///< tasks waits ran inline (a task_group waiter outside the pool too)
  };
  /// Reads relaxed counters and the queues' lengths: no lock, no wait.
  QUORL_API statistics stats() const noexcept;

 private:
  struct worker;
  friend bool detail::help_inline(const void*, bool (*)(void*), void*, bool);
  friend bool detail::help_own_newest(const void*, bool (*)(detail::queued_task&, const void*), const void*);
  friend struct detail::pool_waker;
  friend class task_group;

  // Wakes up to `count` sleeping workers for work about to be queued in
  // pieces (see pool_sleepers::wake_some).
  void wake_workers(std::size_t count) noexcept {
    sleepers.wake_some(count < slot_count ? static_cast<std::uint32_t>(count)
                                          : static_cast<std::uint32_t>(slot_count));
  }

  // Queues a job made from `args`, then calls `fill()` (which completes the
  // job and may throw) before the job can be taken; on any failure nothing
  // stays queued. A worker of this pool queues into its own deque, another
  // thread into its lane (a deque of its own that only thieves take from,
  // so its jobs are taken oldest first), or, when the pool had no lane left
  // for it, into the injection queue (under its guard, where it also tests
  // the pool's closed flag, so that shutdown_now, which closes the pool
  // before it drains the queue under that guard, finds every job that
  // passed the test). A deque's owner tests the flag before its push and
  // again after it: a job pushed while the pool closed is taken back (and
  // pool_closed thrown) unless a worker or shutdown_now took it already.
  template <class Fill, class... Args>
  void queue(const char* operation, Fill fill, Args&&... args) {
    if (detail::work_deque* const own = own_deque()) {
      throw_if_closed(operation);
      own->reserve();
      detail::job_node* const node = own->make_node(std::forward<Args>(args)...);
      try {
        fill();
      } catch (...) {
        discard(*own, node);
        throw;
      }
      own->push(node);
      if (is_closed()) take_back(*own, operation);
    } else {
      lock_guard<mutex> hold(injection.guard);
      throw_if_closed(operation);
      injection.emplace_back(fill, std::forward<Args>(args)...);
    }
    sleepers.notify();
  }

  // Queues `task` as post() queues a job, by its address where it goes to
  // a deque. On any failure (what post() throws) the task's job is made
  // and dropped, so the task is never left unqueued and alive.
  QUORL_LOCAL void queue_task(detail::queued_task& task);

  void throw_if_closed(const char* operation) const {
    if (is_closed()) throw_exception(pool_closed(operation));
  }
  bool is_closed() const noexcept { return stage.load() != phase::open; }

  // The deque the calling thread queues into: its own if it is a worker of
  // this pool, else its lane (claimed on its first call, unless the pool is
  // closed), or nullptr for the injection queue: the pool is closed, or its
  // lanes all belong to other threads (then for good, so that the thread's
  // jobs keep one queue and their order).
  QUORL_API detail::work_deque* own_deque() noexcept;
  // Drops the job of `node`, made but not queued, and recycles the node.
  static QUORL_API void discard(detail::work_deque& own, detail::job_node* node) noexcept;
  // After the caller pushed a job into `own` while the pool closed: takes it
  // back, drops it and throws pool_closed, unless it was taken already.
  QUORL_API void take_back(detail::work_deque& own, const char* operation);
  QUORL_API bool wait_for_idle_until(const detail::deadline& until);
  QUORL_LOCAL void work(worker& self);
  QUORL_LOCAL detail::pool_job own_or_injected(worker& self);
  QUORL_LOCAL detail::pool_job search(worker& self);
  QUORL_LOCAL detail::pool_job next_job(worker& self);
  QUORL_LOCAL bool exhausted();
  // The jobs in every queue, each length read sequentially consistent.
  QUORL_LOCAL std::size_t queued_jobs() const noexcept;
  // Counts `jobs` dropped (or finished other than by a worker's run), then
  // wakes wait_for_idle if the pool is idle.
  QUORL_API void finished(std::size_t jobs);
  // Wakes wait_for_idle if somebody waits and the pool is idle.
  QUORL_LOCAL void tell_if_idle();
  // Whether every job ever queued has finished or been dropped.
  QUORL_LOCAL bool idle() const noexcept;
  QUORL_LOCAL void close();
  QUORL_LOCAL void start_workers(std::size_t count, std::string_view name);
  QUORL_LOCAL bool run_start_hook(worker& self);
  QUORL_LOCAL detail::work_deque* claim_lane() noexcept;
  // A job from the lanes' oldest ends (an empty one when none was claimed;
  // `lost` set when a lane still held jobs that others claimed first).
  QUORL_LOCAL detail::pool_job take_from_lanes(bool& lost);
  // The same for `self`, which skips a few looks after looks that lost.
  QUORL_LOCAL detail::pool_job take_from_lanes(worker& self);

  // The injection queue, then one slot per worker (its deque and counts);
  // both fixed once the constructor has started the workers.
  detail::injection_queue injection;
  detail::unique_owner<worker[]> slots;
  std::size_t slot_count = 0;
  worker_hooks hooks;  // fixed before the workers start
  detail::pool_sleepers sleepers;
  // The lanes of threads outside the pool, made with the pool (with their
  // ring and a few job nodes, so that a thread's first posts allocate
  // nothing, as the injection queue's ring does not); each claimed for good
  // by the thread that queues into it first (a lane is never handed on),
  // under lane_guard, and published by lane_count.
  static constexpr std::size_t max_lanes = 4;
  detail::unique_owner<detail::work_deque[]> lanes;
  std::atomic<std::size_t> lane_count{0};  // lanes claimed
  mutex lane_guard;
  std::uint64_t lane_owners[max_lanes] QUORL_GUARDED_BY(lane_guard) = {};  // the owners' serials
  QUORL_LOCAL static std::uint64_t next_serial() noexcept;
  const std::uint64_t serial = next_serial();  // never reused: names the pool in a thread's lane cache
  // The pool is idle when the jobs ever queued (every queue counts its
  // pushes) equal those finished (each worker counts its own, once it has
  // destroyed them) plus these: dropped, or counted by finished(). No
  // shared count is touched per job.
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::size_t> idle_waiters{0};  // threads in wait_for_idle
  // Tasks run inline by waits on threads that are not workers; relaxed.
  std::atomic<std::size_t> outside_running{0};
  std::atomic<std::uint64_t> outside_helped{0};

  // The pool's life, in order; it only moves forward. Written under
  // state_mutex; read without it where only open/closed matters.
  enum class phase : unsigned char {
    open,     // takes work
    closing,  // takes no work; the workers finish (or drop) the queues
    ended,    // every worker has left its loop; none is joined yet
    joining,  // one shutdown() joins the workers, the others wait for it
    joined,   // the workers are joined: shutdown() returns at once
  };
  std::atomic<phase> stage{phase::open};

  mutex state_mutex;
  condition_variable idle_cv;                                  // the pool became idle while idle_waiters != 0
  condition_variable ended_cv;                                 // the stage moved, or interrupting reached 0
  std::size_t live_workers QUORL_GUARDED_BY(state_mutex) = 0;  // started and not yet ended
  std::size_t interrupting QUORL_GUARDED_BY(state_mutex) = 0;  // shutdown_now calls using `workers`
  std::size_t starting QUORL_GUARDED_BY(state_mutex) = 0;      // start hooks not yet returned
  std::exception_ptr start_failure QUORL_GUARDED_BY(state_mutex);  // the first start hook's exception
  // Filled by the constructor; then read by shutdown_now (counted in
  // `interrupting`, only before the joining stage) and emptied by the one
  // joining caller, which enters that stage once no shutdown_now uses it.
  std::vector<thread> workers;
};

}  // namespace quorl
