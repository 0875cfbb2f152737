// SPDX-License-Identifier: Apache-2.0
/// \file
/// worker_hooks: the functions a thread_pool runs on each of its workers,
/// one before the worker's first task and one after its last, for
/// thread-local set-up and tear-down (a profiler's registration, an
/// allocator's arena, a random generator seeded per worker).
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include "quorl/smart_ptr/detail/unique_owner.hpp"

namespace quorl {

/// A move-only function run on a worker, given the worker's index (0 to
/// size() - 1) if it takes one. The same hook runs on every worker, at once:
/// calling it must be safe from several threads.
class worker_hook {
 public:
  /// No function: nothing runs.
  worker_hook() noexcept = default;
  /// Keeps `f` (decay-copied), callable as f(index) or f(). Throws
  /// std::bad_alloc and what copying `f` throws.
  template <class F, std::enable_if_t<!std::is_same<std::decay_t<F>, worker_hook>::value &&
                                          (std::is_invocable<const std::decay_t<F>&, std::size_t>::value ||
                                           std::is_invocable<const std::decay_t<F>&>::value),
                                      int> = 0>
  worker_hook(F&& f)  // NOLINT(google-explicit-constructor): a hook is given as a lambda
      : callable(new holder<std::decay_t<F>>(std::forward<F>(f))) {}

  /// Whether a function is held.
  explicit operator bool() const noexcept { return static_cast<bool>(callable); }
  /// Runs the function for worker `index`. REQUIRES: *this holds one.
  void operator()(std::size_t index) const { callable->call(index); }

 private:
  struct base {
    virtual ~base() = default;
    virtual void call(std::size_t index) const = 0;
  };
  template <class F>
  struct holder final : base {
    explicit holder(const F& f) : function(f) {}
    explicit holder(F&& f) : function(std::move(f)) {}
    void call(std::size_t index) const override {
      if constexpr (std::is_invocable<const F&, std::size_t>::value) {
        function(index);
      } else {
        function();
      }
    }
    F function;
  };

  detail::unique_owner<const base> callable;
};

/// What a thread_pool runs on each worker around its tasks. Both run on the
/// worker thread with interruption masked (a request made meanwhile, by
/// shutdown_now(), stays pending), and no pool lock is held.
struct worker_hooks {
  /// Runs before the worker's first task. The pool's constructor returns
  /// once it has returned on every worker, so it runs before any task of the
  /// pool. An exception leaving it fails the constructor: the other workers
  /// are stopped (their stop hooks run) and joined, and it is rethrown.
  worker_hook on_start;
  /// Runs after the worker's last task, once the pool is shut down (before
  /// shutdown() returns); not on a worker whose start hook threw. An
  /// exception leaving it ends the process, as one leaving a thread's
  /// function does.
  worker_hook on_stop;
};

}  // namespace quorl
