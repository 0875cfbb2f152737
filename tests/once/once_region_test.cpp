// SPDX-License-Identifier: Apache-2.0
// Once regions: the enter/commit/rollback protocol behind once_flag, driven
// directly so that the states in between can be held open and observed.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "quorl/once/once_flag.hpp"

namespace {

using namespace std::chrono_literals;
using quorl::thread_detail::commit_once_region;
using quorl::thread_detail::enter_once_region;
using quorl::thread_detail::rollback_once_region;

constexpr std::chrono::seconds hang_guard = 10s;

// A counter that threads raise and others wait on, without the library.
class counter {
 public:
  void raise() {
    {
      std::lock_guard<std::mutex> hold(m);
      ++value;
    }
    cv.notify_all();
  }
  bool await(int at_least) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, hang_guard, [&] { return value >= at_least; });
  }

 private:
  std::mutex m;
  std::condition_variable cv;
  int value = 0;
};

TEST(OnceRegion, StateMachineOnOneThread) {
  quorl::once_flag flag;
  EXPECT_EQ(flag.state.load(), 0u);
  ASSERT_TRUE(enter_once_region(flag));
  EXPECT_EQ(flag.state.load(), 1u);
  rollback_once_region(flag);
  EXPECT_EQ(flag.state.load(), 0u);

  ASSERT_TRUE(enter_once_region(flag));  // given back, so taken again
  commit_once_region(flag);
  EXPECT_EQ(flag.state.load(), 2u);
  EXPECT_FALSE(enter_once_region(flag));
  EXPECT_FALSE(enter_once_region(flag));
  EXPECT_EQ(flag.state.load(), 2u);
}

// Many threads race for one flag; the winner holds the region until every
// other thread has arrived, so they must block in enter_once_region. Each
// loser checks that it returned only after the commit, and sees what the
// winner wrote before committing.
TEST(OnceRegion, ExactlyOneOfManyInitialisesAndTheOthersWaitForIt) {
  constexpr int threads = 8;
  constexpr int rounds = 50;
  for (int round = 0; round < rounds; ++round) {
    quorl::once_flag flag;
    int initialised_value = 0;  // written by the winner before commit only
    std::atomic<int> winners{0};
    std::atomic<bool> committed{false};
    std::atomic<int> early_returns{0};
    std::atomic<int> wrong_values{0};
    counter arrived;

    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) {
      pool.emplace_back([&] {
        arrived.raise();
        if (enter_once_region(flag)) {
          ++winners;
          arrived.await(threads);
          initialised_value = 42;
          committed.store(true);
          commit_once_region(flag);
        } else {
          if (!committed.load()) ++early_returns;
          if (initialised_value != 42) ++wrong_values;
        }
      });
    }
    for (std::thread& t : pool) t.join();
    ASSERT_EQ(winners.load(), 1) << "round " << round;
    ASSERT_EQ(early_returns.load(), 0) << "round " << round;
    ASSERT_EQ(wrong_values.load(), 0) << "round " << round;
    EXPECT_FALSE(enter_once_region(flag));
  }
}

// The first initialisation fails: the flag is given back and exactly one
// of the waiting threads takes the region and runs it again.
TEST(OnceRegion, FailedInitialisationIsRunAgainByAWaiter) {
  constexpr int waiters = 6;
  quorl::once_flag flag;
  std::atomic<int> entries{0};
  std::atomic<bool> committed{false};
  std::atomic<int> early_returns{0};
  counter first_entered;
  counter waiting;
  bool failure_reached_the_first = false;

  std::thread first([&] {
    ASSERT_TRUE(enter_once_region(flag));
    ++entries;
    first_entered.raise();
    waiting.await(waiters);
    // The caller protocol: catch, roll back, rethrow.
    try {
      try {
        throw std::runtime_error("initialisation failed");
      } catch (...) {
        rollback_once_region(flag);
        throw;
      }
    } catch (const std::runtime_error&) {
      failure_reached_the_first = true;
    }
  });
  ASSERT_TRUE(first_entered.await(1));

  std::vector<std::thread> pool;
  for (int i = 0; i < waiters; ++i) {
    pool.emplace_back([&] {
      waiting.raise();
      if (enter_once_region(flag)) {
        ++entries;
        committed.store(true);
        commit_once_region(flag);
      } else if (!committed.load()) {
        ++early_returns;
      }
    });
  }
  first.join();
  for (std::thread& t : pool) t.join();
  EXPECT_TRUE(failure_reached_the_first);
  EXPECT_EQ(entries.load(), 2);
  EXPECT_EQ(early_returns.load(), 0);
  EXPECT_EQ(flag.state.load(), 2u);
}

// Two flags held in progress at once by two threads: neither blocks the
// other. A waiter of the second flag is woken by the commit of the first
// (one condition serves all flags) and must wait again until its own flag
// is committed.
TEST(OnceRegion, FlagsInProgressDoNotBlockEachOther) {
  quorl::once_flag first_flag;
  quorl::once_flag second_flag;
  counter first_held;
  counter second_held;
  counter waiter_started;
  counter first_done;
  counter release_second;
  std::atomic<bool> second_committed{false};
  std::atomic<bool> waiter_returned_early{false};
  std::atomic<bool> waiter_entered{false};

  std::thread holder_of_first([&] {
    ASSERT_TRUE(enter_once_region(first_flag));
    first_held.raise();
    // Committed whatever happens, so that a faulty blocking still ends.
    EXPECT_TRUE(second_held.await(1)) << "the second flag could not be taken meanwhile";
    waiter_started.await(1);
    commit_once_region(first_flag);
    first_done.raise();
  });
  ASSERT_TRUE(first_held.await(1));

  std::thread holder_of_second([&] {
    ASSERT_TRUE(enter_once_region(second_flag));  // while the first is in progress
    second_held.raise();
    release_second.await(1);
    second_committed.store(true);
    commit_once_region(second_flag);
  });

  std::thread waiter([&] {
    ASSERT_TRUE(second_held.await(1));
    waiter_started.raise();
    waiter_entered.store(enter_once_region(second_flag));
    if (!second_committed.load()) waiter_returned_early.store(true);
  });

  EXPECT_TRUE(second_held.await(1)) << "taking the second flag waited for the first";
  EXPECT_TRUE(first_done.await(1));
  release_second.raise();  // also frees the threads after a failure above
  holder_of_first.join();
  holder_of_second.join();
  waiter.join();
  EXPECT_FALSE(waiter_entered.load());
  EXPECT_FALSE(waiter_returned_early.load());
  EXPECT_FALSE(enter_once_region(first_flag));
  EXPECT_FALSE(enter_once_region(second_flag));
}

}  // namespace

// A thread cancelled while it waits for another thread's region unwinds out
// of the wait and releases the process-wide mutex, so the owner can still
// commit (which takes that mutex) and later callers see the flag done.
TEST(OnceRegion, CancelledWaiterReleasesTheRegionMutex) {
  quorl::once_flag flag;
  ASSERT_TRUE(enter_once_region(flag));
  struct waiter_args {
    quorl::once_flag* flag;
    std::atomic<bool> entering{false};
  } args{&flag};
  pthread_t waiter;
  const auto waiter_body = [](void* p) -> void* {
    auto* a = static_cast<waiter_args*>(p);
    a->entering.store(true);
    // No cancellation point before the wait inside: the region is held, so
    // the call blocks, and the pending cancellation is acted on there.
    enter_once_region(*a->flag);
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&waiter, nullptr, waiter_body, &args), 0);
  while (!args.entering.load()) std::this_thread::yield();
  ASSERT_EQ(pthread_cancel(waiter), 0);
  void* result = nullptr;
  ASSERT_EQ(pthread_join(waiter, &result), 0);
  EXPECT_EQ(result, PTHREAD_CANCELED);

  counter committed;
  std::thread committer([&] {
    commit_once_region(flag);
    committed.raise();
  });
  if (!committed.await(1)) {
    ADD_FAILURE() << "commit blocked: the cancelled waiter left the region mutex locked";
    committer.detach();
    return;
  }
  committer.join();
  EXPECT_FALSE(enter_once_region(flag));
}
