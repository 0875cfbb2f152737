// SPDX-License-Identifier: Apache-2.0
// Submitters on many threads racing shutdown_now: every submit either
// throws pool_closed or returns a future, and every such future holds
// either the task's own result (it ran, once) or thread_interrupted (it
// never ran, and was counted as dropped). None lost, none run twice.
#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
