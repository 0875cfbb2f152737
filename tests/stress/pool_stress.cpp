// SPDX-License-Identifier: Apache-2.0
// Submitters on many threads racing shutdown_now: every submit either
// throws pool_closed or returns a future, and every such future holds
// either the task's own result (it ran, once) or thread_interrupted (it
// never ran, and was counted as dropped). None lost, none run twice.
// Trees of tasks queued by tasks, so that owners pop and thieves steal the
// same deques, with and without a shutdown_now racing them: every task runs
// once or is dropped, counted once.
// Posts from outside and from tasks racing shutdown() and shutdown_now():
// each is refused, or runs once, or is counted as dropped.
// Tasks waiting for tasks they submitted, which run inline in the wait (or
// are stolen), while the test thread cancels the awaited or the waiting
// tasks: the cancel reaches the task it was aimed at while it runs, and the
// waiting task's own request is neither consumed nor added to.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "quorl/quorl.hpp"
#include "stress_support.hpp"
#include "support/handshake.hpp"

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

// Posts from outside the pool and from its tasks (each task posts its
// successor, so chains of tasks keep queueing into the workers' deques)
// racing shutdown() or shutdown_now(): every post either throws pool_closed
// or is accepted, and every accepted task runs once, or (shutdown_now) is
// counted as dropped instead.
struct relay {
  quorl::thread_pool& pool;
  std::atomic<long>& accepted;
  std::atomic<long>& ran;
  // Posts the next link of the chain; false once the pool refuses it.
  bool post_next() const {
    try {
      pool.post([this] {
        ran.fetch_add(1, std::memory_order_relaxed);
        post_next();
      });
    } catch (const quorl::pool_closed&) {
      return false;
    }
    accepted.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
};

TEST(PoolStress, PostsFromInsideAndOutsideRaceEitherShutdown) {
  struct ending {
    const char* name;
    bool drops;
  };
  const ending endings[] = {{"shutdown", false}, {"shutdown_now", true}};
  constexpr int outside_posters = 2;
  constexpr int chains = 4;
  stress::budget budget(1000);
  long rounds = 0;
  long operations = 0;
  for (; budget.another_round(rounds); ++rounds) {
    const ending& e = endings[rounds % 2];
    SCOPED_TRACE(e.name);
    auto g = stress::generator(static_cast<std::uint64_t>(rounds));
    std::atomic<long> accepted{0};
    std::atomic<long> ran{0};
    std::size_t dropped = 0;
    {
      quorl::thread_pool pool(1 + stress::pick(g, 4));
      const relay r{pool, accepted, ran};
      const long stop_after = stress::pick(g, 2000);
      stress::barrier go(outside_posters + 1);
      std::vector<quorl::thread> posters;
      for (int p = 0; p < outside_posters; ++p) {
        posters.emplace_back([&] {
          go.arrive_and_wait();
          for (int c = 0; c < chains && r.post_next(); ++c) {
          }
          while (r.post_next()) quorl::this_thread::yield();
        });
      }
      go.arrive_and_wait();
      while (accepted.load(std::memory_order_relaxed) < stop_after) quorl::this_thread::yield();
      if (e.drops) {
        dropped = pool.shutdown_now();
        pool.shutdown();
      } else {
        pool.shutdown();
      }
      for (quorl::thread& t : posters) t.join();
    }
    ASSERT_EQ(ran.load() + static_cast<long>(dropped), accepted.load());
    operations += accepted.load();
  }
  stress::report("pool posts from inside and outside racing shutdown and shutdown_now", rounds,
                 outside_posters + 4, operations, budget.elapsed());
}

// One waiting task of a round and what it waits for. The test thread reads
// `inner` once it is set, to cancel it.
struct helped_case {
  enum class aim { none, inner, outer };
  aim target = aim::none;
  bool masked = false;  // the waiting task waits masked, with a request of its own pending
  bool blocks = false;  // the awaited task blocks until a cancel reaches it
  int points = 0;       // else: it passes this many interruption points
  std::mutex m;
  std::optional<quorl::shared_future<int>> inner;  // guarded by m
  std::atomic<bool> inner_began{false};
  std::atomic<int> inner_runs{0};
};

// What a waiting task returns besides the awaited task's value.
constexpr int inner_interrupted = -2;
constexpr int never_reached = -1;     // a blocking task outlived guard_timeout
constexpr int own_request_lost = -3;  // the masked waiter's own request was consumed
constexpr int request_left = -4;      // a request aimed at the awaited task stayed behind

int wait_for_helped(quorl::thread_pool& pool, helped_case& c, int value) {
  std::optional<quorl::this_thread::disable_interruption> masked;
  if (c.masked) {
    masked.emplace();
    quorl::thread self;
    self.thread_record = quorl::detail::get_current_thread_data()->shared_from_this();
    self.interrupt();
    self.thread_record.reset();
  }
  quorl::shared_future<int> inner = pool.submit([&c, value] {
                                          ++c.inner_runs;
                                          c.inner_began = true;
                                          if (c.blocks) {
                                            test_support::gate unused;
                                            test_support::wait_for_interruption(unused);
                                            return never_reached;
                                          }
                                          for (int i = 0; i < c.points; ++i) {
                                            quorl::this_thread::interruption_point();
                                          }
                                          return value;
                                        })
                                        .share();
  {
    std::lock_guard<std::mutex> hold(c.m);
    c.inner = inner;
  }
  int code = 0;
  try {
    code = inner.get();
  } catch (const quorl::thread_interrupted&) {
    code = inner_interrupted;
  }
  if (c.masked && !quorl::this_thread::interruption_requested()) return own_request_lost;
  if (!c.masked && c.target != helped_case::aim::outer && quorl::this_thread::interruption_requested()) {
    return request_left;
  }
  return code;
}

TEST(PoolStress, CancelsReachHelpedTasksAndSpareTheHelpersRequest) {
  constexpr int waiters = 8;
  stress::budget budget(3000);
  long rounds = 0;
  long operations = 0;
  std::uint64_t helped = 0;
  for (; budget.another_round(rounds); ++rounds) {
    auto g = stress::generator(static_cast<std::uint64_t>(rounds));
    std::unique_ptr<helped_case[]> cases(new helped_case[waiters]);
    for (int i = 0; i < waiters; ++i) {
      helped_case& c = cases[i];
      c.target = static_cast<helped_case::aim>(stress::pick(g, 3));
      // A masked waiter runs the awaited task masked: only a task that
      // passes its points may be helped by it.
      c.masked = stress::pick(g, 3) == 0;
      c.blocks = !c.masked && c.target != helped_case::aim::none && stress::pick(g, 2) == 0;
      c.points = stress::pick(g, 2000);
    }
    quorl::thread_pool pool(1 + stress::pick(g, 3));
    std::vector<quorl::future<int>> results;
    for (int i = 0; i < waiters; ++i) {
      results.push_back(pool.submit([&pool, &c = cases[i], i] { return wait_for_helped(pool, c, i); }));
    }
    for (int i = 0; i < waiters; ++i) {
      helped_case& c = cases[i];
      if (c.target == helped_case::aim::none) continue;
      // A blocking task is cancelled once it runs; the others at a
      // varying moment, which may find them queued, running or done.
      ASSERT_TRUE(test_support::eventually([&] {
        std::lock_guard<std::mutex> hold(c.m);
        return c.inner.has_value() && (!c.blocks || c.inner_began.load());
      }));
      for (volatile int spin = stress::pick(g, 3000); spin > 0; spin = spin - 1) {
      }
      std::lock_guard<std::mutex> hold(c.m);
      if (c.target == helped_case::aim::inner) {
        c.inner->cancel();
      } else {
        results[i].cancel();
      }
    }
    for (int i = 0; i < waiters; ++i) {
      const helped_case& c = cases[i];
      SCOPED_TRACE(testing::Message()
                   << "round " << rounds << ", waiter " << i << ", aim " << static_cast<int>(c.target)
                   << (c.masked ? ", masked" : "") << (c.blocks ? ", blocking" : ""));
      try {
        const int code = results[i].get();
        ASSERT_TRUE(code == i || code == inner_interrupted) << code;
        if (c.blocks) {
          ASSERT_EQ(code, inner_interrupted);
        }
      } catch (const quorl::thread_interrupted&) {
        // The waiting task was cancelled itself.
        ASSERT_EQ(c.target, helped_case::aim::outer);
      }
      ASSERT_LE(c.inner_runs.load(), 1);
      ++operations;
    }
    // A blocking task stolen from a cancelled waiter runs on: the cancel
    // reached the waiter only.
    for (int i = 0; i < waiters; ++i) {
      if (cases[i].blocks && cases[i].target == helped_case::aim::outer) cases[i].inner->cancel();
    }
    ASSERT_TRUE(pool.wait_for_idle(test_support::guard_timeout));
    helped += pool.stats().helped;
  }
  stress::report("pool cancels of helped tasks", rounds, 4, operations, budget.elapsed());
  std::printf("[ stress ] of which %llu awaited tasks ran inline in their waits\n",
              static_cast<unsigned long long>(helped));
}

}  // namespace
