// SPDX-License-Identifier: Apache-2.0
// task_group and parallel_for over a pool: every task runs once, a wait
// helps (recursive groups finish on one worker), the first failure cancels
// the others and is rethrown, cancel() stops queued and running tasks, an
// interrupted wait cancels, the waiter may destroy the group at once;
// parallel_for covers its range once, stops on an
// exception and rethrows it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <vector>

#include "quorl/quorl.hpp"
#include "support/handshake.hpp"
#include "support/lifetime_rounds.hpp"
#include "support/mapped_object.hpp"

namespace {

using test_support::gate;
using test_support::guard_timeout;

long fib(quorl::thread_pool& pool, int n) {
  if (n < 2) return n;
  long a = 0;
  long b = 0;
  quorl::task_group group(pool);
  group.run([&] { a = fib(pool, n - 1); });
  group.run([&] { b = fib(pool, n - 2); });
  group.wait();
  return a + b;
}

TEST(TaskGroup, RunsEveryTaskOnceAndRecursiveGroupsFinishOnAnyPool) {
  for (const std::size_t workers : {1u, 2u, 8u}) {
    SCOPED_TRACE(workers);
    quorl::thread_pool pool(workers);
    std::vector<std::atomic<int>> runs(1000);
    quorl::task_group group(pool);
    for (auto& r : runs) group.run([&r] { ++r; });
    // Tasks may run more tasks into their group.
    std::atomic<int> nested{0};
    group.run([&] {
      for (int i = 0; i < 10; ++i) group.run([&nested] { ++nested; });
    });
    group.wait();
    for (auto& r : runs) ASSERT_EQ(r.load(), 1);
    EXPECT_EQ(nested, 10);
    EXPECT_EQ(pool.submit([&pool] { return fib(pool, 15); }).get(), 610);
  }
}

// Waits in a condition wait that only an interruption ends (bounded).
void wait_for_interrupt(gate& started) {
  if (!test_support::wait_for_interruption(started)) ADD_FAILURE() << "never interrupted";
}

TEST(TaskGroup, TheFirstFailureCancelsTheOthersAndIsRethrown) {
  quorl::thread_pool pool(2);
  quorl::task_group group(pool);
  gate started;
  group.run([&] { wait_for_interrupt(started); });
  ASSERT_TRUE(started.wait());
  group.run([] { throw std::runtime_error("failed"); });
  EXPECT_THROW(group.wait(), std::runtime_error);
  // Reusable after the wait.
  std::atomic<int> ran{0};
  group.run([&] { ++ran; });
  group.wait();
  EXPECT_EQ(ran, 1);
}

TEST(TaskGroup, CancelStopsRunningAndQueuedTasks) {
  quorl::thread_pool pool(1);
  quorl::task_group group(pool);
  gate started;
  std::atomic<int> queued_ran{0};
  group.run([&] { wait_for_interrupt(started); });
  ASSERT_TRUE(started.wait());
  for (int i = 0; i < 5; ++i) group.run([&] { ++queued_ran; });
  group.cancel();
  EXPECT_TRUE(group.is_canceling());
  group.wait();
  EXPECT_EQ(queued_ran, 0);
  EXPECT_FALSE(group.is_canceling());
}

TEST(TaskGroup, AnInterruptedWaitCancelsTheGroup) {
  quorl::thread_pool pool(1);
  gate started;
  bool interrupted = false;
  quorl::thread waiter([&] {
    quorl::task_group group(pool);
    group.run([&] { wait_for_interrupt(started); });
    started.wait();  // running on the worker: the wait below blocks
    try {
      group.wait();
    } catch (const quorl::thread_interrupted&) {
      interrupted = true;
    }
  });
  ASSERT_TRUE(test_support::wait_until_blocked(waiter));
  waiter.interrupt();
  test_support::join_or_abort(waiter);
  EXPECT_TRUE(interrupted);
}

// A waiter that is not a worker (here the test's own thread, which the
// library did not start) runs the group's tasks it finds unstarted: the
// task counts in the pool's stats as helped and running, and a cancel
// reaches it while it runs there. It takes the task off its own queue, so
// nothing stale stays queued, and the pool counts the task finished.
TEST(TaskGroup, AWaiterOutsideThePoolRunsTheGroupsTasksWithinReachOfACancel) {
  quorl::thread_pool pool(1);
  gate worker_busy;
  gate release_worker;
  pool.post([&] {
    worker_busy.open();
    release_worker.wait();
  });
  ASSERT_TRUE(worker_busy.wait());
  quorl::task_group group(pool);
  gate started;
  std::size_t running_inside = 0;
  bool reached = false;
  group.run([&] {
    running_inside = pool.stats().running;
    try {
      test_support::wait_for_interruption(started);
    } catch (const quorl::thread_interrupted&) {
      reached = true;
    }
  });
  quorl::thread canceller([&] {
    if (started.wait()) group.cancel();
  });
  group.wait();  // the worker is busy: the task runs here
  canceller.join();
  EXPECT_TRUE(reached);
  EXPECT_EQ(running_inside, 2u);  // the worker's task and this one
  EXPECT_EQ(pool.stats().helped, 1u);
  EXPECT_EQ(pool.stats().queued, 0u);
  release_worker.open();
  EXPECT_TRUE(pool.wait_for_idle(guard_timeout));
}

// The thread whose wait() returned destroys the group at once, while the
// worker that ran the last task may still be inside its finishing call: the
// group sits alone in pages unmapped by its destructor, so a touch of it
// after the moment that let the waiter go faults.
TEST(TaskGroup, TheWaiterMayDestroyTheGroupWhileTheLastFinisherIsInItsCall) {
  constexpr int waiters = 4;  // each with groups of its own, for more meetings per second
  quorl::thread_pool pool(waiters);
  const int rounds = test_support::lifetime_rounds();
  // Bounded by time as well, for slow runs (valgrind): a few seconds of
  // rounds still show the fault in most runs.
  const auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto run_rounds = [&pool, rounds, stop] {
    for (int round = 0; round < rounds && std::chrono::steady_clock::now() < stop; ++round) {
      test_support::mapped_object<quorl::task_group> group(pool);
      std::atomic<bool> started{false};
      group.get()->run([&started, round] {
        started = true;
        test_support::jitter(round);
      });
      // Taken by a worker: the wait cannot run it, only wait for it.
      test_support::spin_or_abort([&] { return started.load(); });
      test_support::jitter(round / 2);  // an unrelated stretch, so that both reach the end in every order
      group.get()->wait();
      group.destroy();
    }
  };
  std::vector<quorl::thread> threads;
  for (int i = 0; i < waiters; ++i) threads.emplace_back(run_rounds);
  for (quorl::thread& t : threads) test_support::join_or_abort(t);
}

TEST(ParallelFor, CoversTheRangeOnceAndRethrowsAFailure) {
  struct range_case {
    long first, last, grain;
  };
  const range_case cases[] = {{0, 0, 0}, {0, 1, 0}, {3, 1000, 0}, {0, 100000, 7}, {-50, 50, 1}};
  quorl::thread_pool pool(4);
  for (const range_case& c : cases) {
    SCOPED_TRACE(c.last);
    std::vector<std::atomic<int>> hits(static_cast<std::size_t>(c.last > c.first ? c.last - c.first : 0));
    quorl::parallel_for(
        pool, c.first, c.last, [&](long i) { ++hits[static_cast<std::size_t>(i - c.first)]; }, c.grain);
    for (auto& h : hits) ASSERT_EQ(h.load(), 1);
  }
  std::atomic<long> calls{0};
  EXPECT_THROW(quorl::parallel_for(pool, 0L, 1000000L,
                                   [&](long i) {
                                     ++calls;
                                     if (i == 10) throw std::runtime_error("stop");
                                   }),
               std::runtime_error);
  EXPECT_LT(calls.load(), 1000000);
}

// A loop whose every piece blocks until interrupted ends when its caller is
// interrupted (the caller's own piece is, and the loop cancels the others)
// or when one piece fails (the failure cancels the others): the calls
// running are interrupted and the loop throws what stopped it.
TEST(ParallelFor, AnInterruptionOrAFailureStopsThePiecesThatBlock) {
  struct stop_case {
    const char* name;
    bool fail_one;  // one piece throws; else the caller is interrupted
  };
  const stop_case cases[] = {{"interrupted caller", false}, {"failing piece", true}};
  constexpr long pieces = 4;
  for (const stop_case& c : cases) {
    SCOPED_TRACE(c.name);
    quorl::thread_pool pool(3);
    gate caller_started;
    std::atomic<int> blocked{0};
    std::atomic<int> timed_out{0};
    enum class outcome { returned, interrupted, failed } result = outcome::returned;
    quorl::thread caller([&] {
      try {
        quorl::parallel_for(
            pool, 0L, pieces,
            [&](long i) {
              if (c.fail_one && i == pieces - 1) throw std::runtime_error("piece failed");
              ++blocked;
              gate started;  // opened inside; only the caller's piece needs telling
              if (i == 0) caller_started.open();
              if (!test_support::wait_for_interruption(started)) ++timed_out;
            },
            1L);
      } catch (const quorl::thread_interrupted&) {
        result = outcome::interrupted;
      } catch (const std::runtime_error&) {
        result = outcome::failed;
      }
    });
    if (!c.fail_one) {
      ASSERT_TRUE(caller_started.wait());
      caller.interrupt();
    }
    test_support::join_or_abort(caller);
    EXPECT_EQ(result, c.fail_one ? outcome::failed : outcome::interrupted);
    EXPECT_EQ(timed_out.load(), 0);
  }
}

}  // namespace
