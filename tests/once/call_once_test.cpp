// call_once: exactly one run under contention, visible to every caller; a
// throwing callable gives the flag back for another attempt; arguments are
// forwarded as given.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "quorl/quorl.hpp"
#include "support/handshake.hpp"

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

}  // namespace
