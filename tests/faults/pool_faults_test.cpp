// SPDX-License-Identifier: Apache-2.0
// Failures inside thread pools and scopes: a worker that cannot be started,
// a scope thread that cannot be started, every allocation of a submit,
// a post and a spawn failing in turn, and the growth of a worker's deque
// failing. A failed call leaves nothing queued,
// nothing running and the caller's callable as it was.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "fault_support.hpp"
#include "quorl/quorl.hpp"
#include "support/interpose.hpp"

namespace {

using faults::call;

[[maybe_unused]] const ::testing::Environment* const summary =
    ::testing::AddGlobalTestEnvironment(new faults::summary("faults_pool_test"));

// A callable that counts its runs and whose copies share `alive`; the
// padding keeps it out of the pool job's inline storage.
struct counted_task {
  std::shared_ptr<int> alive;
  std::atomic<int>* runs;
  char padding[64] = {};
  int operator()() const { return ++*runs; }
};

TEST(PoolFaults, AWorkerThatCannotStartStopsTheOthers) {
  for (int failing = 1; failing <= 3; ++failing) {
    SCOPED_TRACE(failing);
    faults::arm(call::pthread_create, {failing, EAGAIN});
    faults::expect_error<quorl::thread_resource_error>([] { quorl::thread_pool pool(3); }, EAGAIN,
                                                       "quorl::thread: the thread could not be started");
    EXPECT_TRUE(faults::fired(call::pthread_create));
    faults::disarm_all();
  }
  // The workers started before the failure were joined: a later pool works.
  quorl::thread_pool pool(2);
  EXPECT_EQ(pool.submit([] { return 1; }).get(), 1);
}

TEST(PoolFaults, AScopeThreadThatCannotStartFailsTheScope) {
  std::atomic<int> ran{0};
  faults::arm(call::pthread_create, {2, EAGAIN});
  faults::expect_error<quorl::thread_resource_error>(
      [&] {
        quorl::scope([&](quorl::thread_scope& s) {
          s.spawn([&] { ++ran; });
          s.spawn([&] { ++ran; });  // refused: the body fails with it
        });
      },
      EAGAIN, "quorl::thread: the thread could not be started");
  faults::disarm_all();
  EXPECT_EQ(ran, 1);
}

TEST(PoolFaults, AllocationFailuresLeaveThePoolAndTheCallableIntact) {
  quorl::thread_pool pool(2);
  std::atomic<int> runs{0};
  auto alive = std::make_shared<int>(0);
  struct operation {
    const char* name;
    void (*attempt)(quorl::thread_pool&, counted_task&);
  };
  const operation operations[] = {
      {"submit", [](quorl::thread_pool& p, counted_task& t) { p.submit(std::move(t)).get(); }},
      {"post", [](quorl::thread_pool& p, counted_task& t) { p.post(std::move(t)); }},
  };
  for (const operation& op : operations) {
    SCOPED_TRACE(op.name);
    int successes = 0;
    const long n = faults::sweep_allocations(
        [&] {
          counted_task task{alive, &runs};
          try {
            op.attempt(pool, task);
          } catch (const std::bad_alloc&) {
            EXPECT_EQ(task.alive, alive) << "a failed call consumed the callable";
            throw;
          }
          ++successes;
        },
        [&](bool) {
          ASSERT_TRUE(pool.wait_for_idle(std::chrono::seconds(10)));
          EXPECT_EQ(runs, successes) << "a failed call queued its task";
          EXPECT_EQ(alive.use_count(), 1) << "a task object leaked";
          runs = 0;
          successes = 0;
        });
    EXPECT_GT(n, 0);
    std::printf("[ sweep  ] thread_pool::%s: %ld allocations, each failed once\n", op.name, n);
  }
}

// A task posting into its worker's deque while every other post's first
// allocation fails: the node's, or the ring's growth when the ring is full
// (at 64, 128 and 256 jobs queued, since the one worker runs nothing until
// the posting task returns). Each failed post queues nothing; each other
// one's job runs once.
TEST(PoolFaults, AFailedGrowthOfAWorkersDequeLosesNoJob) {
  constexpr int posts = 600;
  quorl::thread_pool pool(1);
  std::vector<std::atomic<int>> runs(posts);
  std::vector<bool> accepted(posts, false);  // written by the posting task only
  int injected = 0;
  pool.submit([&] {
        for (int i = 0; i < posts; ++i) {
          const bool failing = i % 2 == 1;
          if (failing) faults::fail_allocation(1);
          try {
            pool.post([&runs, i] { ++runs[i]; });
            accepted[i] = true;
          } catch (const std::bad_alloc&) {
          }
          if (failing && faults::disarm_allocation()) ++injected;
        }
      })
      .get();
  ASSERT_TRUE(pool.wait_for_idle(std::chrono::seconds(10)));
  EXPECT_EQ(injected, posts / 2);
  for (int i = 0; i < posts; ++i) {
    EXPECT_EQ(runs[i].load(), accepted[i] ? 1 : 0) << "post " << i;
    EXPECT_EQ(accepted[i], i % 2 == 0) << "post " << i;
  }
}

TEST(PoolFaults, AllocationFailuresOfASpawnLeaveNoThread) {
  std::atomic<int> runs{0};
  auto alive = std::make_shared<int>(0);
  const long n = faults::sweep_allocations(
      [&] { quorl::scope([&](quorl::thread_scope& s) {
              s.spawn(counted_task{alive, &runs});
            }); },
      [&](bool failed) {
        EXPECT_EQ(runs, failed ? 0 : 1);
        EXPECT_EQ(alive.use_count(), 1);
        runs = 0;
      });
  EXPECT_GT(n, 0);
  std::printf("[ sweep  ] scope and spawn: %ld allocations, each failed once\n", n);
}

}  // namespace
