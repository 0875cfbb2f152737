// SPDX-License-Identifier: Apache-2.0
// Submitters on many threads racing shutdown_now: every submit either
// throws pool_closed or returns a future, and every such future holds
// either the task's own result (it ran, once) or thread_interrupted (it
// never ran, and was counted as dropped). None lost, none run twice.
// Trees of tasks queued by tasks, so that owners pop and thieves steal the
// same deques, with and without a shutdown_now racing them: every task runs
// once or is dropped, counted once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "quorl/quorl.hpp"
#include "stress_support.hpp"

namespace {

TEST(PoolStress, SubmitsRaceShutdownNow) {
  constexpr int submitters = 6;
  constexpr int per_submitter = 400;
  stress::budget budget(2000);
  long rounds = 0;
  long operations = 0;
  for (; budget.another_round(rounds); ++rounds) {
    auto g = stress::generator(static_cast<std::uint64_t>(rounds));
    // runs[i]: how often task i ran; results[s]: submitter s's futures and task indexes.
    std::vector<std::atomic<int>> runs(submitters * per_submitter);
    struct submitted {
      int task;
      quorl::future<int> result;
    };
    std::vector<std::vector<submitted>> results(submitters);
    std::size_t dropped = 0;
    {
      quorl::thread_pool pool(1 + stress::pick(g, 4));
      const int stop_after = stress::pick(g, submitters * per_submitter);
      std::atomic<int> submits{0};
      stress::barrier go(submitters + 1);
      std::vector<quorl::thread> threads;
      for (int s = 0; s < submitters; ++s) {
        threads.emplace_back([&, s] {
          go.arrive_and_wait();
          for (int i = 0; i < per_submitter; ++i) {
            const int task = s * per_submitter + i;
            try {
              results[s].push_back({task, pool.submit([&runs, task] {
                                      ++runs[task];
                                      return task;
                                    })});
            } catch (const quorl::pool_closed&) {
              return;
            }
            ++submits;
          }
        });
      }
      go.arrive_and_wait();
      while (submits < stop_after) quorl::this_thread::yield();
      dropped = pool.shutdown_now();
      for (quorl::thread& t : threads) t.join();
      pool.shutdown();
    }
    std::size_t interrupted = 0;
    for (auto& list : results) {
      for (submitted& s : list) {
        ++operations;
        try {
          ASSERT_EQ(s.result.get(), s.task);
          ASSERT_EQ(runs[s.task], 1) << "task " << s.task;
        } catch (const quorl::thread_interrupted&) {
          ++interrupted;
          ASSERT_EQ(runs[s.task], 0) << "task " << s.task;
        }
      }
    }
    ASSERT_EQ(interrupted, dropped);
    for (std::size_t i = 0; i < runs.size(); ++i) ASSERT_LE(runs[i], 1);
  }
  stress::report("pool submits racing shutdown_now", rounds, submitters, operations, budget.elapsed());
}

// Each task of a tree queues `fan` children into its worker's deque until
// `depth` levels; from the outside, `roots` trees.
struct tree {
  quorl::thread_pool& pool;
  std::atomic<long>& ran;
  std::atomic<long>& refused;
  int fan;
  void grow(int depth) const {
    ran.fetch_add(1, std::memory_order_relaxed);
    if (depth == 0) return;
    for (int i = 0; i < fan; ++i) {
      try {
        pool.post([this, depth] { grow(depth - 1); });
      } catch (const quorl::pool_closed&) {
        refused.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }
};

long tree_size(int fan, int depth) { return depth < 0 ? 0 : 1 + fan * tree_size(fan, depth - 1); }

TEST(PoolStress, StealsRacePopsAndShutdownNow) {
  constexpr int roots = 8;
  stress::budget budget(2000);
  long rounds = 0;
  long operations = 0;
  for (; budget.another_round(rounds); ++rounds) {
    auto g = stress::generator(static_cast<std::uint64_t>(rounds));
    const int fan = 2 + stress::pick(g, 3);
    const int depth = 3 + stress::pick(g, 3);
    const bool stop_early = stress::pick(g, 2) == 0;
    std::atomic<long> ran{0};
    std::atomic<long> refused{0};
    std::size_t dropped = 0;
    {
      quorl::thread_pool pool(1 + stress::pick(g, 6));
      const tree t{pool, ran, refused, fan};
      for (int r = 0; r < roots; ++r) pool.post([&t, depth] { t.grow(depth); });
      if (stop_early) {
        while (ran.load(std::memory_order_relaxed) < stress::pick(g, 200)) quorl::this_thread::yield();
        dropped = pool.shutdown_now();
      } else {
        ASSERT_TRUE(pool.wait_for_idle(std::chrono::seconds(30)));  // shutdown() would refuse the children
      }
      pool.shutdown();
    }
    const long expected = roots * tree_size(fan, depth);
    if (stop_early) {
      // A dropped task or a refused post stands for the subtree it would
      // have grown: at most the whole, never more.
      ASSERT_LE(ran.load(), expected);
      ASSERT_LE(static_cast<long>(dropped) + refused.load(), expected - ran.load());
    } else {
      ASSERT_EQ(ran.load(), expected);
      ASSERT_EQ(refused.load(), 0);
    }
    operations += ran.load();
  }
  stress::report("pool task trees, steals racing pops and shutdown_now", rounds, 6, operations,
                 budget.elapsed());
}

}  // namespace
