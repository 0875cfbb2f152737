// SPDX-License-Identifier: Apache-2.0
// Trees of nested task groups (a task runs a group of its own and waits for
// it, helping) while leaves fail and the test thread cancels the top group:
// every wait ends, no leaf runs twice, and a round with neither a failure
// nor a cancel runs every leaf once.
// A group reused round after round while another thread cancels it without
// pause: the cancels reach the tasks the waiting task runs inline, and never
// the waiting task itself once the helped task has ended.
// Groups run from more threads outside the pool than it has lanes (so that
// tasks sit in lanes, in the injection queue and, for the groups the tasks
// run, in the workers' deques) while shutdown_now() races them: no task
// runs twice, every wait ends, and nothing stays queued or running.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "quorl/quorl.hpp"
#include "stress_support.hpp"
#include "support/lifetime_rounds.hpp"

namespace {

struct tree_round {
  quorl::thread_pool& pool;
  std::vector<std::atomic<int>>& runs;  // per leaf
  std::vector<bool>& fails;             // per leaf, fixed before the round
  std::atomic<int>& started;
  static constexpr int fan = 3;
  static constexpr int depth = 4;  // fan^depth leaves

  // Runs the subtree whose first leaf is `first`, `levels` above the leaves.
  void subtree(int first, int levels) {
    if (levels == 0) {
      ++started;
      ++runs[static_cast<std::size_t>(first)];
      if (fails[static_cast<std::size_t>(first)]) throw std::runtime_error("leaf failed");
      quorl::this_thread::interruption_point();
      return;
    }
    int width = 1;
    for (int i = 1; i < levels; ++i) width *= fan;
    quorl::task_group group(pool);
    for (int child = 0; child < fan; ++child) {
      group.run([this, first, width, child, levels] { subtree(first + child * width, levels - 1); });
    }
    group.wait();  // rethrows a leaf's failure to the parent's group
  }
};

TEST(TaskGroupStress, NestedGroupsRaceFailuresAndCancels) {
  constexpr int leaves = 81;  // fan^depth
  stress::budget budget(3000);
  long rounds = 0;
  for (; budget.another_round(rounds); ++rounds) {
    auto g = stress::generator(static_cast<std::uint64_t>(rounds));
    std::vector<std::atomic<int>> runs(leaves);
    std::vector<bool> fails(leaves, false);
    const bool with_failure = stress::pick(g, 3) == 0;
    if (with_failure) fails[static_cast<std::size_t>(stress::pick(g, leaves))] = true;
    const bool with_cancel = stress::pick(g, 3) == 0;
    const int cancel_after = stress::pick(g, leaves);
    std::atomic<int> started{0};
    quorl::thread_pool pool(1 + stress::pick(g, 4));
    tree_round tree{pool, runs, fails, started};
    quorl::task_group top(pool);
    top.run([&tree] { tree.subtree(0, tree_round::depth); });
    if (with_cancel) {
      while (started.load() < cancel_after && pool.stats().running != 0) quorl::this_thread::yield();
      top.cancel();
    }
    bool failed = false;
    try {
      top.wait();
    } catch (const std::runtime_error&) {
      failed = true;
    }
    ASSERT_TRUE(!failed || with_failure);
    for (int leaf = 0; leaf < leaves; ++leaf) {
      const int ran = runs[static_cast<std::size_t>(leaf)].load();
      ASSERT_LE(ran, 1) << "leaf " << leaf;
      if (!with_failure && !with_cancel) {
        ASSERT_EQ(ran, 1) << "leaf " << leaf;
      }
    }
  }
  stress::report("task group trees racing failures and cancels", rounds, 5, rounds * leaves,
                 budget.elapsed());
}

TEST(TaskGroupStress, ACancelNeverReachesTheHelpersOwnCode) {
  stress::budget budget(20000);
  quorl::thread_pool pool(1);  // the waiting task runs the group's tasks inline
  quorl::task_group group(pool);
  std::atomic<long> task_round{-1};       // the round whose task runs (or ran)
  std::atomic<long> cancelled_round{-1};  // the round whose task the canceller cancelled
  std::atomic<bool> stop{false};
  quorl::thread canceller([&] {
    for (long seen = -1; !stop.load();) {
      const long round = task_round.load();
      if (round == seen) {
        quorl::this_thread::yield();
        continue;
      }
      seen = round;
      group.cancel();  // while the task runs, or after it ended
      cancelled_round.store(round);
    }
  });
  long rounds = 0;
  long stale = 0;  // requests that reached the waiting task
  auto waiting = pool.submit([&] {
    for (; budget.another_round(rounds); ++rounds) {
      group.run([&task_round, rounds] {
        task_round.store(rounds);
        test_support::jitter(static_cast<int>(rounds));
      });
      try {
        group.wait();
      } catch (const quorl::thread_interrupted&) {
        ++stale;
      }
      // A cancel left over from the round before keeps the task from running.
      if (task_round.load() != rounds) continue;
      test_support::spin_or_abort([&] { return cancelled_round.load() == rounds; });
      if (quorl::this_thread::interruption_requested()) ++stale;
    }
  });
  waiting.get();
  stop = true;
  canceller.join();
  EXPECT_EQ(stale, 0);
  stress::report("task group cancels racing helped tasks", rounds, 2, rounds, budget.elapsed());
}

// The runs of task i and of its children are counted at i * (1 + racing_children) + c.
constexpr int racing_posters = 5;
constexpr int racing_per_poster = 300;
constexpr int racing_children = 2;  // of every fourth task, in a group of its own

TEST(TaskGroupStress, GroupsRaceShutdownNow) {
  stress::budget budget(2000);
  long rounds = 0;
  long operations = 0;
  for (; budget.another_round(rounds); ++rounds) {
    auto g = stress::generator(static_cast<std::uint64_t>(rounds));
    std::vector<std::atomic<int>> runs(racing_posters * racing_per_poster * (1 + racing_children));
    quorl::thread_pool pool(1 + stress::pick(g, 4));
    const int stop_after = stress::pick(g, racing_posters * racing_per_poster);
    std::atomic<int> queued{0};
    stress::barrier go(racing_posters + 1);
    std::vector<quorl::thread> threads;
    for (int p = 0; p < racing_posters; ++p) {
      threads.emplace_back([&, p] {
        quorl::task_group group(pool);
        go.arrive_and_wait();
        for (int i = 0; i < racing_per_poster; ++i) {
          const int task = p * racing_per_poster + i;
          try {
            group.run([&pool, &runs, task] {
              ++runs[static_cast<std::size_t>(task * (1 + racing_children))];
              if (task % 4 != 0) return;
              quorl::task_group inner(pool);
              for (int c = 1; c <= racing_children; ++c) {
                inner.run(
                    [&runs, task, c] { ++runs[static_cast<std::size_t>(task * (1 + racing_children) + c)]; });
              }
              inner.wait();
            });
          } catch (const quorl::pool_closed&) {
            break;
          }
          ++queued;
        }
        try {
          group.wait();
        } catch (const quorl::pool_closed&) {
          // An inner run met the closed pool: the group's failure.
        }
      });
    }
    go.arrive_and_wait();
    while (queued < stop_after) quorl::this_thread::yield();
    pool.shutdown_now();
    for (quorl::thread& t : threads) t.join();
    pool.shutdown();
    const quorl::thread_pool::statistics after = pool.stats();
    ASSERT_EQ(after.queued, 0u);
    ASSERT_EQ(after.running, 0u);
    for (std::size_t i = 0; i < runs.size(); ++i) ASSERT_LE(runs[i], 1) << "task " << i;
    operations += queued;
  }
  stress::report("task groups racing shutdown_now", rounds, racing_posters, operations, budget.elapsed());
}

}  // namespace
