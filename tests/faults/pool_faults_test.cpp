// SPDX-License-Identifier: Apache-2.0
// Failures inside thread pools and scopes: a worker that cannot be started,
// a scope thread that cannot be started, every allocation of a submit,
// a post, a task group's run and a spawn failing in turn, and the growth of
// a worker's deque failing. A failed call leaves nothing queued,
// nothing running and the caller's callable as it was. And the task node
// cache, whose heap calls the interposer counts.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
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

// A task group's run on a thread whose node cache is empty (a new thread)
// fills it from the heap: that allocation failing leaves nothing queued and
// the callable as it was.
TEST(PoolFaults, AFailedNodeOfATaskGroupQueuesNothing) {
  quorl::thread_pool pool(2);
  std::atomic<int> runs{0};
  auto alive = std::make_shared<int>(0);
  long n = 0;
  // A library thread: its wait has a record to help with and allocates none.
  quorl::thread fresh([&] {
    int successes = 0;
    n = faults::sweep_allocations(
        [&] {
          counted_task task{alive, &runs};
          quorl::task_group group(pool);
          try {
            group.run(std::move(task));
          } catch (const std::bad_alloc&) {
            EXPECT_EQ(task.alive, alive) << "a failed run consumed the callable";
            throw;
          }
          group.wait();
          ++successes;
        },
        [&](bool) {
          EXPECT_EQ(runs, successes) << "a failed run queued its task";
          EXPECT_EQ(alive.use_count(), 1) << "a task object leaked";
          runs = 0;
          successes = 0;
        });
  });
  fresh.join();
  EXPECT_GT(n, 0);
  std::printf("[ sweep  ] task_group::run: %ld allocations, each failed once\n", n);
}

// Task nodes made on one thread and freed on another (a producer outside
// the pool, finishers inside) come back to the maker through the shared
// depot in batches: once warm, the maker's blocks are mostly not the
// heap's, and the blocks handed over are intact.
TEST(NodeCache, BlocksFreedOnAnotherThreadReturnWithoutTheHeap) {
  constexpr int per_round = 1000;
  constexpr int rounds = 20;
  std::mutex m;
  std::condition_variable cv;
  std::vector<void*> handed;
  bool freed = true;
  bool done = false;
  bool intact = true;
  quorl::thread freer([&] {
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
      cv.wait(lock, [&] { return !handed.empty() || done; });
      if (handed.empty()) return;
      for (std::size_t i = 0; i < handed.size(); ++i) {
        intact = intact && *static_cast<std::size_t*>(handed[i]) == i;
        quorl::detail::free_node_block(handed[i]);
      }
      handed.clear();
      freed = true;
      cv.notify_all();
    }
  });
  long heap_calls_last_round = 0;
  for (int round = 0; round < rounds; ++round) {
    // The last round's blocks are all back before this round makes any: the
    // count below must not depend on how far the freer has got.
    {
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [&] { return freed; });
    }
    std::vector<void*> made;
    faults::fail_allocation(1L << 40);  // counts this thread's heap calls, fails none
    for (int i = 0; i < per_round; ++i) {
      made.push_back(quorl::detail::allocate_node_block());
      *static_cast<std::size_t*>(made.back()) = made.size() - 1;
    }
    heap_calls_last_round = faults::allocations_seen();
    faults::disarm_allocation();
    std::unique_lock<std::mutex> lock(m);
    freed = false;
    handed = std::move(made);
    cv.notify_all();
  }
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return freed; });
    done = true;
    cv.notify_all();
  }
  freer.join();
  EXPECT_TRUE(intact);
  // A vector of 1000 pointers grows about ten times; the blocks that stay
  // in the freer's own cache (at most 128) come from the heap again.
  EXPECT_LT(heap_calls_last_round, per_round / 4);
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
