// SPDX-License-Identifier: Apache-2.0
// A pool worker's lock-free deque alone: its owner pushes bursts and pops
// while thieves steal, so that owner and thieves meet on the last job and
// the ring grows while thieves read it. Every job is taken exactly once:
// none lost, none run twice.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "quorl/exec/detail/work_deque.hpp"
#include "stress_support.hpp"

namespace {

using quorl::detail::job_node;
using quorl::detail::work_deque;

// The job of index `n`: counts its run in `runs[n]`.
struct counting_job {
  std::atomic<int>* runs;
  void run() noexcept { runs->fetch_add(1, std::memory_order_relaxed); }
};

TEST(DequeStress, OwnerPopsAndThievesTakeEveryJobOnce) {
  constexpr int thieves = 3;
  constexpr int jobs_per_round = 3000;
  stress::budget budget(400);
  long rounds = 0;
  long operations = 0;
  for (; budget.another_round(rounds); ++rounds) {
    auto g = stress::generator(static_cast<std::uint64_t>(rounds));
    std::vector<std::atomic<int>> runs(jobs_per_round);
    std::atomic<bool> pushing{true};
    std::atomic<long> stolen{0};
    // A fresh deque per round, so that its ring grows again from its
    // smallest size while the thieves steal.
    auto deque = std::make_unique<work_deque>();
    std::vector<std::thread> takers;
    for (int t = 0; t < thieves; ++t) {
      takers.emplace_back([&] {
        for (;;) {
          const bool last_look = !pushing.load();
          while (job_node* const node = deque->steal()) {
            node->job.run();
            delete node;
            stolen.fetch_add(1, std::memory_order_relaxed);
          }
          if (last_look && deque->size() == 0) return;
        }
      });
    }
    int pushed = 0;
    while (pushed < jobs_per_round) {
      // Bursts of one or two meet the thieves on the last job; long ones
      // grow the ring.
      const int burst = stress::pick(g, 4) == 0 ? 1 + stress::pick(g, 300) : 1 + stress::pick(g, 2);
      for (int i = 0; i < burst && pushed < jobs_per_round; ++i, ++pushed) {
        deque->reserve();
        deque->push(deque->make_node(std::in_place_type<counting_job>, &runs[pushed]));
      }
      const int pops = stress::pick(g, burst + 1);
      for (int i = 0; i < pops; ++i) {
        job_node* const node = deque->pop();
        if (node == nullptr) break;
        node->job.run();
        node->job = quorl::detail::pool_job();
        deque->recycle(node);
      }
    }
    pushing = false;
    for (std::thread& t : takers) t.join();
    for (int i = 0; i < jobs_per_round; ++i) ASSERT_EQ(runs[i].load(), 1) << "job " << i;
    operations += jobs_per_round;
  }
  stress::report("work deque, owner pops racing thieves", rounds, thieves + 1, operations, budget.elapsed());
}

}  // namespace
