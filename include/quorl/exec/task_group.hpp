// SPDX-License-Identifier: Apache-2.0
/// \class quorl::task_group
/// task_group: tasks run on a thread_pool and waited for together, with no
/// future per task. wait() runs the group's tasks not yet started on the
/// waiting thread (the newest first) before it blocks, so a task may run a
/// group of its own and wait for it on any number of workers. Any waiting
/// thread helps this way, a pool worker or not: a task it runs inline runs
/// as on a fresh worker (interruption enabled, no request of the waiter's
/// pending), counts in the pool's stats() as helped and running, and is
/// reached by cancel() like the others. The first exception other than
/// thread_interrupted cancels the group and is rethrown by wait(), as
/// scope() does for threads.
///
/// A task of the group runs once: a worker that takes its queued job or a
/// waiter that finds it in the group's list, whichever claims it first. A
/// cancel (cancel(), a failure, an interrupted wait) keeps the tasks not yet
/// started from running and interrupts the threads running the others, each
/// only while it runs that task.
///
/// No lock is taken to run, start or finish a task: a count of the tasks not
/// finished, a list of the group's tasks that only grows until a wait frees
/// it, and one word per task naming the thread that runs it (the algorithm
/// is told in src/exec/task_group.cpp). A task's node (its function, in one
/// allocation) is freed by the next wait() that returns, or the destructor.
///
/// Memory ordering: what a thread did before run(f) is visible to f; what
/// every task did is visible to a thread once its wait() returns.
///
/// Thread-safety: run, cancel and wait may be called from any thread at
/// once, also from the group's own tasks (run and cancel; a task waiting for
/// its own group would wait for itself). No lock is held while a task runs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <type_traits>
#include <utility>

#include "quorl/detail/config.hpp"
#include "quorl/detail/invoke.hpp"
#include "quorl/exec/detail/node_cache.hpp"
#include "quorl/exec/thread_pool.hpp"

namespace quorl {

class task_group;

namespace detail {

class thread_data_base;

// One task of a group, queued by its address (queued_task). Owned twice: by
// its queued job (group_ticket, made when the task is taken off a queue)
// and by the group's list; the last of the two to let go deletes it. Its
// function is destroyed by whoever claimed the task, once it ran or was
// skipped.
struct group_node : queued_task {
  explicit group_node(task_group& g) noexcept : group(g) {}
  group_node(const group_node&) = delete;
  group_node& operator=(const group_node&) = delete;
  virtual ~group_node() = default;
  // Calls the function. REQUIRES: claimed, not called before.
  virtual void call() = 0;
  // Destroys the function. REQUIRES: claimed, once.
  virtual void drop_function() noexcept = 0;

  // Whether the task has not yet found its runner (or its drop); a relaxed
  // look, which the claim's compare-and-swap decides.
  bool unclaimed() const noexcept { return runner.load(std::memory_order_relaxed) == nullptr; }
  void release() noexcept {
    if (owners.fetch_sub(1) == 1) delete this;
  }
  // The ticket's share, by the ticket that claimed the node: the list
  // still holds it (it lets go only once the task is counted out), so no
  // read-modify-write is needed. Release: the list's release_last may
  // delete the node once it reads 1.
  void let_go_listed() noexcept { owners.store(1, std::memory_order_release); }
  // The list's share: deleted at once if the ticket let go (acquire: after
  // everything the ticket did with it).
  void release_last() noexcept {
    if (owners.load(std::memory_order_acquire) == 1) {
      delete this;
    } else {
      release();
    }
  }

  task_group& group;
  // The next node of the group's list. Set before the node is listed; after
  // that only the list's tail gains a link, when reclaim() joins the lists
  // it keeps (while walkers may read it: hence atomic).
  std::atomic<group_node*> older{nullptr};
  std::atomic<int> owners{2};
  // Null until the task is claimed; then, while it runs, the record of the
  // thread running it, or one of the marks (a cancel's; ended) of
  // task_group.cpp.
  std::atomic<thread_data_base*> runner{nullptr};
};

template <class F>
struct group_node_for final : group_node {
  template <class A>
  group_node_for(task_group& g, A&& f) : group_node(g), function(std::forward<A>(f)) {}
  // The function is gone by now (drop_function).
  ~group_node_for() override {}
  // A node that fits a cache block comes from the node cache: a task made
  // and ended on one thread then costs no heap call (node_cache.hpp).
  static void* operator new(std::size_t) {
    if constexpr (fits_block()) return allocate_node_block();
    if constexpr (over_aligned()) return ::operator new(sizeof(group_node_for), alignment());
    return ::operator new(sizeof(group_node_for));
  }
  static void operator delete(void* node) noexcept {
    if constexpr (fits_block()) {
      free_node_block(node);
    } else if constexpr (over_aligned()) {
      ::operator delete(node, alignment());
    } else {
      ::operator delete(node);
    }
  }
  void call() override { detail::invoke(std::move(function)); }
  void drop_function() noexcept override { function.~F(); }
  union {
    F function;
  };

 private:
  // Per instantiation both tests are constants, which
  // misc-redundant-expression takes for repeats.
  static constexpr bool fits_block() noexcept {
    return sizeof(group_node_for) <= node_block_bytes &&  // NOLINT(misc-redundant-expression)
           alignof(group_node_for) <= node_block_align;
  }
  static constexpr bool over_aligned() noexcept {
    return alignof(group_node_for) > __STDCPP_DEFAULT_NEW_ALIGNMENT__;
  }
  static constexpr std::align_val_t alignment() noexcept { return std::align_val_t{alignof(group_node_for)}; }
};

// The queued job of a group task.
class group_ticket {
 public:
  explicit group_ticket(group_node* n) noexcept : node(n) {}
  group_ticket(group_ticket&& other) noexcept : node(other.node) { other.node = nullptr; }
  group_ticket& operator=(group_ticket&&) = delete;
  // Dropped unrun: the task will never run.
  QUORL_API ~group_ticket();
  QUORL_API void operator()();

 private:
  group_node* node;
};

}  // namespace detail

class task_group {
 public:
  /// A group whose tasks run on `pool`, which must outlive it.
  explicit task_group(thread_pool& pool) noexcept : executor(pool) {}
  task_group(const task_group&) = delete;
  task_group& operator=(const task_group&) = delete;
  /// Cancels what is still queued or running and waits for it, with the
  /// destroying thread's interruption masked; an exception is dropped.
  QUORL_API ~task_group();

  /// Queues `f()` (decay-copied) as a task of the group. Throws pool_closed
  /// when the pool is shut down, std::bad_alloc and what copying `f` throws;
  /// nothing is queued then. After a cancel the task is queued but does not
  /// run. Not an interruption point.
  template <class F>
  void run(F&& f) {
    add(new detail::group_node_for<std::decay_t<F>>(*this, std::forward<F>(f)));
  }

  /// Runs the group's tasks not yet started on the calling thread (any
  /// thread), then blocks until every task has ended; rethrows the first
  /// exception other than thread_interrupted that left a task (and clears
  /// it: the group may be reused). Interruption point while it blocks, and
  /// before it runs a task while a request is pending: an interrupted wait
  /// cancels the group, waits for its running tasks with interruption masked
  /// and throws thread_interrupted. REQUIRES: not called from a task of this
  /// group.
  QUORL_API void wait();

  /// Tasks not yet started will not run; the threads running tasks of the
  /// group are interrupted. Until the next wait() returns, tasks run into the
  /// group do not run either. Not an interruption point.
  QUORL_API void cancel();

  /// Whether the group was cancelled and not yet waited for.
  bool is_canceling() const noexcept { return cancelled.load(); }

 private:
  friend class detail::group_ticket;
  struct walk;

  QUORL_API void add(detail::group_node* node);
  // Runs the node claimed by the calling thread, whose record is `self`.
  QUORL_LOCAL void execute(detail::group_node& node, detail::thread_data_base* self) noexcept;
  QUORL_LOCAL void finish_one() noexcept;
  // Claims the node at `task` for a waiter and runs it inline; false when it
  // was claimed first.
  QUORL_LOCAL static bool run_helped(void* task);
  QUORL_LOCAL void help_and_block();
  QUORL_LOCAL void fail(std::exception_ptr error) noexcept;
  // The failure held, if any, taken out. REQUIRES: no task pending.
  QUORL_LOCAL std::exception_ptr take_failure() noexcept;
  QUORL_LOCAL void reclaim() noexcept;

  // Three lines: what every task reads (the pool, the cancel flag), the
  // count that every task moves, and what the thread that runs tasks into
  // the group writes, so that the runs do not wait for the tasks' reads.
  thread_pool& executor;
  std::atomic<bool> cancelled{false};
  // Who owns `failure`: nobody (none), a thread writing or taking it
  // (busy, held for one pointer move, never across user code: a word, not
  // a mutex, since a group is made per fork), or a wait to come (held).
  static constexpr std::uint8_t failure_none = 0;
  static constexpr std::uint8_t failure_busy = 1;
  static constexpr std::uint8_t failure_held = 2;
  std::atomic<std::uint8_t> failure_state{failure_none};
  std::exception_ptr failure;
  // Tasks queued or running, and the parked-wait sleepers bit: a waiter may
  // sleep on the group's address until the count is 0.
  alignas(64) std::atomic<std::uint64_t> pending{0};
  // The group's nodes, newest first, linked by `older`; only pushed to,
  // until reclaim() takes the whole list when no task is pending.
  alignas(64) std::atomic<detail::group_node*> newest{nullptr};
  // Lists taken by reclaim() while another walker could still read them.
  std::atomic<detail::group_node*> retired{nullptr};
  // Threads that may read nodes of the list (waits, cancels).
  std::atomic<std::uint32_t> walkers{0};
  // Set by a waiter about to sleep: the next run() wakes it to help.
  std::atomic<bool> help_wanted{false};
};

}  // namespace quorl
