// SPDX-License-Identifier: Apache-2.0
// Waits that help: a worker waiting for a task of its own pool that has not
// started runs it itself, in every form of wait; naive recursive fork-join
// finishes on any number of workers; a cancel reaches a helped task while
// it runs inline, and the helper's own request stays its own. The cases
// that deadlocked before run on a thread of their own and give up after
// guard_timeout, stopping the pool, rather than hang the suite.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "quorl/quorl.hpp"
#include "support/handshake.hpp"

namespace {

using test_support::gate;
using test_support::guard_timeout;

// Runs `body` on a thread of its own; true when it returned within
// guard_timeout. Otherwise stops `pool` (its blocked waits are
// interruptible), so that the thread ends, and returns false.
bool finishes(quorl::thread_pool& pool, const std::function<void()>& body) {
  gate done;
  quorl::thread runner([&] {
    body();
    done.open();
  });
  const bool finished = done.wait();
  if (!finished) pool.shutdown_now();
  runner.join();
  return finished;
}

long fib(quorl::thread_pool& pool, int n) {
  if (n < 2) return n;
  quorl::future<long> smaller = pool.submit([&pool, n] { return fib(pool, n - 1); });
  const long other = fib(pool, n - 2);
  return smaller.get() + other;
}

TEST(PoolHelping, NaiveFibFinishesOnAnyNumberOfWorkers) {
  for (const std::size_t workers : {1u, 2u, 8u}) {
    SCOPED_TRACE(workers);
    quorl::thread_pool pool(workers);
    long result = 0;
    ASSERT_TRUE(finishes(pool, [&] {
      try {
        result = pool.submit([&pool] { return fib(pool, 18); }).get();
      } catch (const quorl::thread_interrupted&) {
      }
    }));
    EXPECT_EQ(result, 2584);
  }
}

// A task on a one-worker pool waits, in each form of wait, for a task it
// queued behind itself.
TEST(PoolHelping, ATaskWaitingForATaskQueuedBehindItRunsIt) {
  struct wait_case {
    const char* name;
    int (*wait)(quorl::future<int>& inner, quorl::future<int>& other);
  };
  const wait_case cases[] = {
      {"get", [](quorl::future<int>& f, quorl::future<int>&) { return f.get(); }},
      {"wait",
       [](quorl::future<int>& f, quorl::future<int>&) {
         f.wait();
         return f.get();
       }},
      {"wait_for",
       [](quorl::future<int>& f, quorl::future<int>&) {
         return f.wait_for(guard_timeout) == quorl::future_status::ready ? f.get() : -1;
       }},
      {"wait_until",
       [](quorl::future<int>& f, quorl::future<int>&) {
         const auto until = std::chrono::steady_clock::now() + guard_timeout;
         return f.wait_until(until) == quorl::future_status::ready ? f.get() : -1;
       }},
      {"wait_for_all",
       [](quorl::future<int>& f, quorl::future<int>& g) {
         quorl::wait_for_all(f, g);
         return f.get() + g.get() - 1;
       }},
      {"wait_for_any",
       [](quorl::future<int>& f, quorl::future<int>&) { return quorl::wait_for_any(f) == 0 ? f.get() : -1; }},
      {"when_all",
       [](quorl::future<int>& f, quorl::future<int>& g) {
         auto both = quorl::when_all(std::move(f), std::move(g)).get();
         return std::get<0>(both).get() + std::get<1>(both).get() - 1;
       }},
      {"when_any",
       [](quorl::future<int>& f, quorl::future<int>& g) {
         auto any = quorl::when_any(std::move(f), std::move(g)).get();
         return any.index == 0 ? std::get<0>(any.futures).get() : std::get<1>(any.futures).get() + 41;
       }},
  };
  for (const wait_case& c : cases) {
    SCOPED_TRACE(c.name);
    quorl::thread_pool pool(1);
    int result = 0;
    ASSERT_TRUE(finishes(pool, [&] {
      try {
        result = pool.submit([&pool, &c] {
                       quorl::future<int> inner = pool.submit([] { return 42; });
                       quorl::future<int> other = pool.submit([] { return 1; });
                       return c.wait(inner, other);
                     })
                     .get();
      } catch (const quorl::thread_interrupted&) {
      }
    }));
    EXPECT_EQ(result, 42);
  }
}

// A waiter outside the pool never runs a pool task, and a worker never runs
// an unrelated task while it waits: the one it waits for only.
TEST(PoolHelping, OnlyTheAwaitedTaskRunsInline) {
  quorl::thread_pool pool(1);
  const quorl::thread::id outside = quorl::this_thread::get_id();
  auto ran_on = pool.submit([&pool] {
    quorl::future<quorl::thread::id> unrelated = pool.submit([] { return quorl::this_thread::get_id(); });
    quorl::future<quorl::thread::id> awaited = pool.submit([] { return quorl::this_thread::get_id(); });
    const quorl::thread::id here = quorl::this_thread::get_id();
    const bool awaited_here = awaited.get() == here;
    // The unrelated task is still queued: it has not run inline.
    return std::make_pair(awaited_here, unrelated.wait_for(std::chrono::seconds(0)));
  });
  const auto [awaited_here, unrelated_status] = ran_on.get();
  EXPECT_TRUE(awaited_here);
  EXPECT_EQ(unrelated_status, quorl::future_status::timeout);
  EXPECT_NE(pool.submit([] { return quorl::this_thread::get_id(); }).get(), outside);
}

// Opens `started`, then waits in a condition wait that only an
// interruption ends (bounded by guard_timeout).
int wait_for_cancel(gate& started) {
  test_support::wait_for_interruption(started);
  return -1;
}

// What interrupts the worker while a helped task runs inline reaches that
// task: a cancel of the waiting task, and shutdown_now.
TEST(PoolHelping, AnInterruptionReachesAHelpedTaskWhileItRunsInline) {
  struct stop_case {
    const char* name;
    void (*stop)(quorl::thread_pool& pool, quorl::future<int>& outer);
  };
  const stop_case cases[] = {
      {"cancel of the waiting task",
       [](quorl::thread_pool&, quorl::future<int>& outer) { EXPECT_TRUE(outer.cancel()); }},
      {"shutdown_now", [](quorl::thread_pool& pool, quorl::future<int>&) { pool.shutdown_now(); }},
  };
  for (const stop_case& c : cases) {
    SCOPED_TRACE(c.name);
    quorl::thread_pool pool(1);
    gate started;
    quorl::future<int> outer = pool.submit([&] {
      quorl::future<int> inner = pool.submit([&] { return wait_for_cancel(started); });
      try {
        return inner.get();  // runs the inner task here
      } catch (const quorl::thread_interrupted&) {
        return -2;
      }
    });
    ASSERT_TRUE(started.wait());
    c.stop(pool, outer);
    EXPECT_EQ(outer.get(), -2);
  }
}

// A task run inline by a wait made with interruption masked runs as it
// would on a fresh worker: interruptible, so that a cancel aimed at it
// reaches it; the helper's mask is its own again afterwards. Through a
// future's wait and through a task group's.
TEST(PoolHelping, AHelpedTaskRunsInterruptibleUnderAMaskedWait) {
  struct helped_case {
    const char* name;
    // Runs a task that opens `started` and waits for an interruption, and
    // waits for it (helping); `cancel` is set to what cancels that task
    // first. Returns whether the interruption reached the task.
    bool (*run_and_wait)(quorl::thread_pool& pool, gate& started, std::function<void()>& cancel);
  };
  const helped_case cases[] = {
      {"future",
       [](quorl::thread_pool& pool, gate& started, std::function<void()>& cancel) {
         quorl::future<int> inner = pool.submit([&] { return wait_for_cancel(started); });
         cancel = [&inner] { inner.cancel(); };
         try {
           inner.get();
           return false;
         } catch (const quorl::thread_interrupted&) {
           return true;
         }
       }},
      {"task_group",
       [](quorl::thread_pool& pool, gate& started, std::function<void()>& cancel) {
         quorl::task_group group(pool);
         bool reached = false;
         group.run([&] {
           try {
             wait_for_cancel(started);
           } catch (const quorl::thread_interrupted&) {
             reached = true;
             throw;
           }
         });
         cancel = [&group] { group.cancel(); };
         group.wait();
         return reached;
       }},
  };
  for (const helped_case& c : cases) {
    SCOPED_TRACE(c.name);
    quorl::thread_pool pool(1);
    gate started;
    std::function<void()> cancel;
    auto outer = pool.submit([&] {
      quorl::this_thread::disable_interruption masked;
      const bool reached = c.run_and_wait(pool, started, cancel);
      return std::make_pair(reached, quorl::this_thread::interruption_enabled());
    });
    ASSERT_TRUE(started.wait());  // running inline on the only worker, `cancel` set before
    cancel();
    const auto [reached, enabled_after] = outer.get();
    EXPECT_TRUE(reached);
    EXPECT_FALSE(enabled_after);
  }
}

// A request pending, masked, for the helping task is not the helped task's.
TEST(PoolHelping, TheHelpersPendingRequestStaysItsOwn) {
  quorl::thread_pool pool(1);
  auto kept = pool.submit([&pool] {
    quorl::this_thread::disable_interruption masked;
    quorl::thread self;
    self.thread_record = quorl::detail::get_current_thread_data()->shared_from_this();
    self.interrupt();
    self.thread_record.reset();
    const bool helped_saw = pool.submit([] { return quorl::this_thread::interruption_requested(); }).get();
    return std::make_pair(helped_saw, quorl::this_thread::interruption_requested());
  });
  const auto [helped_saw, still_pending] = kept.get();
  EXPECT_FALSE(helped_saw);
  EXPECT_TRUE(still_pending);
}

TEST(PoolHelping, ACancelOfWhenAllOrWhenAnyReachesEveryInput) {
  quorl::thread_pool pool(2);
  gate first_started;
  gate second_started;
  quorl::future<int> a = pool.submit([&] { return wait_for_cancel(first_started); });
  quorl::future<int> b = pool.submit([&] { return wait_for_cancel(second_started); });
  ASSERT_TRUE(first_started.wait() && second_started.wait());
  auto all = quorl::when_all(std::move(a), std::move(b));
  EXPECT_TRUE(all.cancel());
  auto both = all.get();
  EXPECT_THROW(std::get<0>(both).get(), quorl::thread_interrupted);
  EXPECT_THROW(std::get<1>(both).get(), quorl::thread_interrupted);

  gate started;
  quorl::future<int> running = pool.submit([&] { return wait_for_cancel(started); });
  quorl::promise<int> never;
  ASSERT_TRUE(started.wait());
  auto any = quorl::when_any(std::move(running), never.get_future());
  EXPECT_TRUE(any.cancel());
  auto first = any.get();
  EXPECT_EQ(first.index, 0u);
  EXPECT_THROW(std::get<0>(first.futures).get(), quorl::thread_interrupted);
  never.set_value(1);
}

// A step that chains a step on a ready future and waits for its result, at
// every depth: the inner step may be queued on the waiting thread's
// trampoline (past its nesting bound), and the wait runs it first.
int nested_steps(int level) {
  if (level == 0) return 0;
  return quorl::make_ready_future()
      .then([level](quorl::future<void>) { return nested_steps(level - 1) + 1; })
      .get();
}

TEST(PoolHelping, AStepWaitingForAStepItChainedFinishesAtAnyDepth) {
  for (const int depth : {1, 15, 16, 17, 32, 100}) {
    SCOPED_TRACE(depth);
    int result = -1;
    gate done;
    quorl::thread runner([&] {
      try {
        result = nested_steps(depth);
      } catch (const quorl::thread_interrupted&) {
      }
      done.open();
    });
    if (!done.wait()) runner.interrupt();  // a deadlocked wait is interruptible
    runner.join();
    EXPECT_EQ(result, depth);
  }
}

}  // namespace
