// SPDX-License-Identifier: Apache-2.0
// One queued task of a thread_pool: a move-only, type-erased object that is
// run at most once. A job destroyed without running is dropped: its task's
// destructor says so to whoever waits for it. Small task objects that move
// without throwing live inside the job; others are kept on the heap.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "quorl/detail/config.hpp"
#include "quorl/detail/invoke.hpp"
#include "quorl/future/detail/step_state.hpp"
#include "quorl/smart_ptr/shared_ptr.hpp"
#include "quorl/system/thread_interrupted.hpp"

namespace quorl {
namespace detail {

// A Task has `void run()`; its exceptions are its own business.
class pool_job {
 public:
  // Makes the job's Task from `args` (brace-initialised), in place. Throws
  // std::bad_alloc when a Task too large for the job cannot be allocated
  // (before `args` are used), and what constructing the Task throws.
  template <class Task, class... A>
  explicit pool_job(std::in_place_type_t<Task>, A&&... args) : operations(&operations_for<Task>) {
    if constexpr (stored_inline<Task>) {
      ::new (static_cast<void*>(storage)) Task{std::forward<A>(args)...};
    } else {
      ::new (static_cast<void*>(storage)) Task*(new Task{std::forward<A>(args)...});
    }
  }
  // A job without a task.
  pool_job() noexcept = default;
  pool_job(pool_job&& other) noexcept : operations(other.operations) {
    operations->relocate(other.storage, storage);
    other.operations = &empty_operations;
  }
  pool_job(const pool_job&) = delete;
  pool_job& operator=(const pool_job&) = delete;
  // Destroys the task held (dropping it if it has not run), then takes
  // `other`'s.
  pool_job& operator=(pool_job&& other) noexcept {
    if (this != &other) {
      operations->destroy(storage);
      operations = other.operations;
      operations->relocate(other.storage, storage);
      other.operations = &empty_operations;
    }
    return *this;
  }
  ~pool_job() { operations->destroy(storage); }

  // Runs the task. REQUIRES: it has one, not run before.
  void run() { operations->run(storage); }
  // Whether the job holds a task.
  explicit operator bool() const noexcept { return operations != &empty_operations; }

 private:
  static constexpr std::size_t inline_bytes = 4 * sizeof(void*);

  // Per instantiation the size and alignment tests are constants, which
  // misc-redundant-expression takes for repeats.
  template <class T>
  static constexpr bool stored_inline =
      sizeof(T) <= inline_bytes &&  // NOLINT(misc-redundant-expression)
      alignof(T) <= alignof(std::max_align_t) && std::is_nothrow_move_constructible<T>::value;

  struct operations_table {
    void (*run)(void* storage);
    void (*relocate)(void* from, void* to) noexcept;  // moves, then destroys the source
    void (*destroy)(void* storage) noexcept;
  };

  template <class T>
  static T& task_in(void* storage) noexcept {
    if constexpr (stored_inline<T>) {
      return *std::launder(static_cast<T*>(storage));
    } else {
      return **std::launder(static_cast<T**>(storage));
    }
  }

  template <class T>
  static constexpr operations_table operations_for = {
      [](void* s) { task_in<T>(s).run(); },
      [](void* from, void* to) noexcept {
        if constexpr (stored_inline<T>) {
          T& source = task_in<T>(from);
          ::new (to) T(std::move(source));
          source.~T();
        } else {
          ::new (to) T*(&task_in<T>(from));
        }
      },
      [](void* s) noexcept {
        if constexpr (stored_inline<T>) {
          task_in<T>(s).~T();
        } else {
          delete &task_in<T>(s);
        }
      },
  };

  static constexpr operations_table empty_operations = {
      [](void*) {},
      [](void*, void*) noexcept {},
      [](void*) noexcept {},
  };

  const operations_table* operations = &empty_operations;
  alignas(std::max_align_t) unsigned char storage[inline_bytes];
};

// A task given to post(): thread_interrupted ends it like a return; any
// other exception ends the process (run is noexcept), as it does for a
// thread's function. Dropped, it is only destroyed.
template <class F>
struct posted_task {
  F function;
  void run() noexcept {
    try {
      detail::invoke(std::move(function));
    } catch (const thread_interrupted&) {
      // Ends the task like a return.
    }
  }
};

// Calls `run(task)` on the calling thread, for a wait of that thread on the
// task's result, if the thread may help: it is a worker of `pool` (or any
// thread, with `any_thread`), its helping depth is below the bound, and no
// interruption is pending for its own wait to deliver. `run` returns whether
// it ran the task (false when another runner claimed it first); so does
// help_inline. The task runs as on a fresh worker: interruption enabled, a
// request pending for the helper kept aside, and both given back after; it
// counts as helped and running in the pool's stats(). Defined with the pool.
QUORL_API bool help_inline(const void* pool, bool (*run)(void* task), void* task, bool any_thread = false);

struct queued_task;

// For a wait of a worker of `pool`, or of a thread outside it that has a
// lane there: while the newest job of the caller's own deque (or lane) is a
// task queued by address (work_deque.hpp) that `belongs(task, wait)` says
// the wait is for, takes it off the deque and runs it as help_inline runs a
// task (the same conditions, the same counts), so that a fork-join wait
// runs what it just spawned without leaving a stale job behind. Stops at
// the first job that is not the wait's (it stays queued: waits that help
// never run unrelated work), or when help_inline would not help. Returns
// whether it ran any. Defined with the pool.
QUORL_LOCAL bool help_own_newest(const void* pool, bool (*belongs)(queued_task& task, const void* wait),
                                 const void* wait);

// The state of a task given to submit(): its result state also holds the
// call, which is filled in once the job is made and before it is published
// (see thread_pool::submit).
// The task runs once, on whichever comes first: a worker taking its job, or
// a worker of the same pool waiting for its result (help_producer); the
// other finds it claimed. A cancel of its future reaches the task as
// step_state describes: while it is queued, thread_interrupted is stored at
// once and the job, still queued, does nothing when a worker takes it (the
// queues offer no removal, and the hook runs under guard_mutex); while
// it runs (also inline, in a wait), the thread running it is interrupted;
// afterwards, nothing happens.
template <class R, class Call>
class submitted_state final : public step_state<R> {
 public:
  // Not yet shared: no lock needed.
  explicit submitted_state(const void* owner) : pool(owner) {
    this->mark_future_retrieved();
    this->install_cancel_hook();
  }

  // Makes the call from `args`. REQUIRES: the job is made and not yet
  // published, so nothing can run it, and no call was made before. Throws
  // what making the call throws; then there is none.
  template <class... A>
  void make_call(A&&... args) {
    call.emplace(std::forward<A>(args)...);
  }

  // Runs the call unless it was claimed or a cancel came first; its result
  // or exception (thread_interrupted included) goes to the future.
  // Returns whether it ran the call (or found it cancelled).
  bool run() {
    if (claimed.exchange(true)) return false;
    step_outcome<R> out;
    if (this->run_step(*call, out)) this->store(out);
    return true;
  }
  // The task will never run: its future holds thread_interrupted, unless it
  // was claimed or a cancel stored it already. Terminates if the state's
  // lock fails.
  void drop() noexcept {
    if (claimed.exchange(true)) return;
    this->fail_if_unsatisfied(std::make_exception_ptr(thread_interrupted()));
  }

 private:
  bool help_producer() override {
    // Relaxed: a stale `false` only costs a call; the claim decides.
    if (claimed.load(std::memory_order_relaxed)) return false;
    return help_inline(
        pool, [](void* self) { return static_cast<submitted_state*>(self)->run(); }, this);
  }

  const void* const pool;  // the pool the task was submitted to
  // Set by the one run, or by the drop. A helper reached the state through
  // its future, handed out after make_call: the call is visible to it.
  std::atomic<bool> claimed{false};
  std::optional<Call> call;  // empty until the job is queued
};

// The queued reference to a submitted task's state; destroyed before it ran,
// it drops the task. Only one of a moved pair holds the state.
template <class State>
class submitted_task {
 public:
  explicit submitted_task(shared_ptr<State> s) noexcept : state(std::move(s)) {}
  submitted_task(submitted_task&&) noexcept = default;
  submitted_task& operator=(submitted_task&&) = delete;
  ~submitted_task() {
    if (state) state->drop();
  }
  void run() {
    const shared_ptr<State> taken(std::move(state));
    taken->run();
  }

 private:
  shared_ptr<State> state;
};

}  // namespace detail
}  // namespace quorl
