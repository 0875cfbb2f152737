// SPDX-License-Identifier: Apache-2.0
// joining_thread: its destruction (and move assignment) interrupts and joins
// the owned thread, and never throws, even on a thread that has an
// interruption pending itself.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "quorl/quorl.hpp"
#include "support/handshake.hpp"

namespace {

using test_support::gate;

// A thread body that waits for a notification nobody sends, so that only an
// interruption ends it; records how it ended.
struct waits_forever {
  quorl::mutex m;
  quorl::condition_variable cv;
  bool interrupted = false;  // read after the join

  void operator()() {
    try {
      quorl::unique_lock<quorl::mutex> lock(m);
      cv.wait(lock, [] { return false; });
    } catch (const quorl::thread_interrupted&) {
      interrupted = true;
      throw;
    }
  }
};

TEST(JoiningThread, DestructorInterruptsAndJoins) {
  waits_forever body;
  {
    quorl::joining_thread t([&] { body(); });
    EXPECT_TRUE(t.joinable());
  }
  EXPECT_TRUE(body.interrupted);
}

TEST(JoiningThread, DestructorJoinsAThreadThatEndsOnItsOwn) {
  bool ran = false;
  {
    quorl::joining_thread t([&] { ran = true; });
  }
  EXPECT_TRUE(ran);
  quorl::joining_thread empty;  // and an empty one has nothing to do
  EXPECT_FALSE(empty.joinable());
}

TEST(JoiningThread, TakesOverAThreadAndStopsItsOldOneOnMoveAssignment) {
  waits_forever first;
  waits_forever second;
  quorl::joining_thread owner{quorl::thread([&] { first(); })};
  const quorl::thread::id second_id = [&] {
    quorl::joining_thread other([&] { second(); });
    const quorl::thread::id id = other.get_id();
    owner = std::move(other);
    return id;
  }();
  EXPECT_TRUE(first.interrupted) << "the thread owned before the assignment was stopped";
  EXPECT_FALSE(second.interrupted);
  EXPECT_EQ(owner.get_id(), second_id);
  owner = quorl::joining_thread();
  EXPECT_TRUE(second.interrupted);
}

TEST(JoiningThread, DestructorNeverThrowsOnAnInterruptedThreadAndKeepsItsRequest) {
  gate interrupted_first;
  waits_forever inner;
  bool destroyed_without_exception = false;
  bool request_kept = false;
  bool delivered_afterwards = false;
  quorl::thread outer([&] {
    interrupted_first.wait();  // not an interruption point: the request stays pending
    try {
      {
        quorl::joining_thread t([&] { inner(); });
      }
      destroyed_without_exception = true;
    } catch (...) {
    }
    request_kept = quorl::this_thread::interruption_requested();
    try {
      quorl::this_thread::interruption_point();
    } catch (const quorl::thread_interrupted&) {
      delivered_afterwards = true;
    }
  });
  outer.interrupt();
  interrupted_first.open();
  outer.join();
  EXPECT_TRUE(destroyed_without_exception);
  EXPECT_TRUE(inner.interrupted);
  EXPECT_TRUE(request_kept);
  EXPECT_TRUE(delivered_afterwards);
}

// Destroyed on its own thread, a joining_thread lets that thread go instead
// of waiting for itself for ever.
TEST(JoiningThread, DestroyedOnItsOwnThreadLetsItGo) {
  gate assigned;
  const auto destroyed = std::make_shared<gate>();  // the thread runs on after the test
  std::unique_ptr<quorl::joining_thread> owner;
  owner = std::make_unique<quorl::joining_thread>([&assigned, &owner, destroyed] {
    ASSERT_TRUE(assigned.wait());
    owner.reset();
    destroyed->open();
  });
  assigned.open();
  EXPECT_TRUE(destroyed->wait());
  EXPECT_EQ(owner, nullptr);
}

}  // namespace
