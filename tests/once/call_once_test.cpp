// SPDX-License-Identifier: Apache-2.0
// call_once: exactly one run under contention, visible to every caller; a
// throwing callable gives the flag back for another attempt; arguments are
// forwarded as given.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "quorl/quorl.hpp"
#include "support/handshake.hpp"
#include "support/sanitizer.hpp"

namespace {

using test_support::gate;

TEST(CallOnce, RunsOnceUnderContentionAndPublishesItsEffects) {
  constexpr int threads = 8;
  constexpr int rounds = 20;
  for (int round = 0; round < rounds; ++round) {
    quorl::once_flag flag;
    std::atomic<int> runs{0};
    int value = 0;  // written once inside the region, read after it by everyone
    std::vector<int> seen(threads, -1);
    gate start;
    std::vector<quorl::thread> callers;
    for (int i = 0; i < threads; ++i) {
      callers.emplace_back([&, i] {
        start.wait();
        quorl::call_once(flag, [&] {
          ++runs;
          value = 42;
        });
        seen[i] = value;
      });
    }
    start.open();
    for (quorl::thread& t : callers) t.join();
    ASSERT_EQ(runs, 1) << "round " << round;
    for (int v : seen) ASSERT_EQ(v, 42) << "round " << round;
  }
}

TEST(CallOnce, AThrowingCallableLeavesTheFlagReadyForAnotherAttempt) {
  quorl::once_flag flag;
  int attempts = 0;
  const auto failing = [&] {
    ++attempts;
    throw std::runtime_error("initialisation failed");
  };
  EXPECT_THROW(quorl::call_once(flag, failing), std::runtime_error);
  EXPECT_THROW(quorl::call_once(flag, failing), std::runtime_error);
  EXPECT_EQ(attempts, 2);

  bool succeeded = false;
  quorl::call_once(flag, [&] { succeeded = true; });
  EXPECT_TRUE(succeeded);
  quorl::call_once(flag, failing);  // done: nothing runs any more
  EXPECT_EQ(attempts, 2);
}

TEST(CallOnce, ACallerWaitingOnAFailedRunRunsItsOwnCallable) {
  quorl::once_flag flag;
  gate inside;
  gate fail_now;
  bool first_threw = false;
  bool second_ran = false;
  quorl::thread first([&] {
    try {
      quorl::call_once(flag, [&] {
        inside.open();
        fail_now.wait();
        throw std::runtime_error("first attempt failed");
      });
    } catch (const std::runtime_error&) {
      first_threw = true;
    }
  });
  inside.wait();
  // Whether the second caller blocks on the region or arrives after the
  // rollback, it must run its own callable.
  quorl::thread second([&] { quorl::call_once(flag, [&] { second_ran = true; }); });
  fail_now.open();
  first.join();
  second.join();
  EXPECT_TRUE(first_threw);
  EXPECT_TRUE(second_ran);
}

struct accumulator {
  int total = 0;
  void add(int n) { total += n; }
};

TEST(CallOnce, ForwardsArgumentsAsGiven) {
  // An lvalue reference reaches the callable as that very object.
  quorl::once_flag by_reference;
  int target = 0;
  quorl::call_once(
      by_reference, [](int& out, int n) { out = n; }, target, 5);
  EXPECT_EQ(target, 5);

  // A move-only rvalue is moved, not copied.
  quorl::once_flag by_move;
  auto owned = std::make_unique<int>(9);
  std::unique_ptr<int> received;
  quorl::call_once(
      by_move, [&](std::unique_ptr<int>&& p) { received = std::move(p); }, std::move(owned));
  ASSERT_NE(received, nullptr);
  EXPECT_EQ(*received, 9);

  // A member function pointer with its object.
  quorl::once_flag member;
  accumulator a;
  quorl::call_once(member, &accumulator::add, a, 3);
  quorl::call_once(member, &accumulator::add, a, 100);
  EXPECT_EQ(a.total, 3);
}

// The exit status of the child `pid`, or -1 after killing it when it has not
// ended within `bound`.
int wait_child(pid_t pid, std::chrono::seconds bound) {
  const auto give_up = std::chrono::steady_clock::now() + bound;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > give_up) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::yield();
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ThreadSanitizer's runtime cannot start threads in the child of a process
// with several threads: under it the child runs call_once only.
constexpr bool child_starts_a_thread = !test_support::under_thread_sanitizer;

// A child forked while another thread runs call_once can run call_once
// itself, and start and join a thread (which takes the registry's once
// region): the library's process-wide mutexes are never copied locked.
TEST(CallOnce, ForkedChildCanUseOnceRegionsAndThreads) {
  std::atomic<bool> stop{false};
  std::atomic<long> regions{0};
  quorl::thread busy([&] {
    while (!stop) {
      quorl::once_flag flag;
      quorl::call_once(flag, [&] { ++regions; });
    }
  });
  constexpr int children = 100;
  int hung = 0;
  for (int i = 0; i < children && hung == 0; ++i) {
    const long seen = regions.load();
    while (regions.load() == seen) std::this_thread::yield();  // the busy thread is inside its loop
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      quorl::once_flag flag;
      int runs = 0;
      quorl::call_once(flag, [&] { ++runs; });
      bool joined = !child_starts_a_thread;
      if (child_starts_a_thread) {
        quorl::thread child_thread([&] { joined = true; });
        child_thread.join();
      }
      _exit(runs == 1 && joined ? 0 : 1);
    }
    if (wait_child(pid, std::chrono::seconds(5)) != 0) ++hung;
  }
  stop = true;
  busy.join();
  EXPECT_EQ(hung, 0) << "a forked child hung or failed";
}

}  // namespace
