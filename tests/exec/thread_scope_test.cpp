// SPDX-License-Identifier: Apache-2.0
// scope() and thread_scope: every spawned thread ends before scope()
// returns, the first failure stops the siblings and is rethrown, an
// interruption of the owner stops them and comes back as
// thread_interrupted, and threads spawned late are stopped too.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "quorl/quorl.hpp"
#include "support/handshake.hpp"

namespace {

using test_support::gate;

// Blocks in an interruptible condition wait that nothing notifies; counts
// the threads that were interrupted out of it.
struct waiting_room {
  quorl::mutex m;
  quorl::condition_variable cv;
  std::atomic<int> entered{0};
  std::atomic<int> interrupted{0};
  gate all_entered;
  int expected;

  explicit waiting_room(int expected) : expected(expected) {}
  void wait_for_ever() {
    try {
      quorl::unique_lock<quorl::mutex> lock(m);
      if (++entered == expected) all_entered.open();
      cv.wait(lock, [] { return false; });
    } catch (const quorl::thread_interrupted&) {
      ++interrupted;
      throw;
    }
  }
};

TEST(ThreadScope, ReturnsAfterEveryThreadEndedAndThreadsUseTheCallersLocals) {
  std::vector<int> slots(8, 0);
  std::atomic<int> nested{0};
  quorl::scope([&](quorl::thread_scope& s) {
    for (int i = 0; i < 8; ++i) {
      s.spawn([&slots, i](int factor) { slots[i] = i * factor; }, 10);
    }
    s.spawn([&s, &nested] {
      // A member may spawn further members of the same scope.
      for (int i = 0; i < 3; ++i) s.spawn([&nested] { ++nested; });
    });
  });
  for (int i = 0; i < 8; ++i) EXPECT_EQ(slots[i], i * 10);
  EXPECT_EQ(nested, 3);
}

TEST(ThreadScope, TheThirdThreadsFailureStopsTheWaitingOthersAndIsRethrown) {
  waiting_room room(2);
  try {
    quorl::scope([&](quorl::thread_scope& s) {
      s.spawn([&] { room.wait_for_ever(); });
      s.spawn([&] { room.wait_for_ever(); });
      s.spawn([&] {
        room.all_entered.wait();
        throw std::runtime_error("third failed");
      });
    });
    ADD_FAILURE() << "scope returned normally";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "third failed");
  }
  EXPECT_EQ(room.interrupted, 2);
}

TEST(ThreadScope, LaterFailuresAreDroppedAndTheBodysFailureCountsToo) {
  // The first failure wins; the siblings it interrupts fail differently.
  waiting_room room(2);
  try {
    quorl::scope([&](quorl::thread_scope& s) {
      for (int i = 0; i < 2; ++i) {
        s.spawn([&] {
          try {
            room.wait_for_ever();
          } catch (const quorl::thread_interrupted&) {
            throw std::logic_error("later");
          }
        });
      }
      room.all_entered.wait();
      throw std::runtime_error("body failed");
    });
    ADD_FAILURE() << "scope returned normally";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "body failed");
  }
  EXPECT_EQ(room.interrupted, 2);
}

TEST(ThreadScope, InterruptingTheOwnerStopsTheScopeAndThrowsThreadInterrupted) {
  struct owner_case {
    const char* name;
    bool interrupt_while_body_waits;  // else: while scope() waits for the threads
  };
  const owner_case cases[] = {{"in the body", true}, {"in the final wait", false}};
  for (const owner_case& c : cases) {
    SCOPED_TRACE(c.name);
    waiting_room room(3);  // two members and, in the first case, the body
    bool owner_saw_interrupted = false;
    std::atomic<bool> owner_done{false};
    quorl::thread owner([&] {
      try {
        quorl::scope([&](quorl::thread_scope& s) {
          s.spawn([&] { room.wait_for_ever(); });
          s.spawn([&] { room.wait_for_ever(); });
          if (c.interrupt_while_body_waits) {
            room.wait_for_ever();
          } else {
            ++room.entered;
            if (room.entered == 3) room.all_entered.open();
          }
        });
      } catch (const quorl::thread_interrupted&) {
        owner_saw_interrupted = true;
      }
      owner_done = true;
    });
    ASSERT_TRUE(room.all_entered.wait());
    ASSERT_TRUE(test_support::wait_until_blocked(owner, &owner_done));
    owner.interrupt();
    test_support::join_or_abort(owner);
    EXPECT_TRUE(owner_saw_interrupted);
    EXPECT_EQ(room.interrupted, c.interrupt_while_body_waits ? 3 : 2);
  }
}

TEST(ThreadScope, AThreadSpawnedAfterAFailureStartsInterrupted) {
  std::atomic<bool> late_interrupted{false};
  waiting_room room(1);
  EXPECT_THROW(quorl::scope([&](quorl::thread_scope& s) {
                 s.spawn([&] {
                   try {
                     room.wait_for_ever();
                   } catch (const quorl::thread_interrupted&) {
                     // Interrupted by the failure below: the scope is stopping.
                     s.spawn([&] {
                       try {
                         quorl::this_thread::interruption_point();
                       } catch (const quorl::thread_interrupted&) {
                         late_interrupted = true;
                       }
                     });
                   }
                 });
                 s.spawn([&] {
                   room.all_entered.wait();
                   throw std::runtime_error("first");
                 });
               }),
               std::runtime_error);
  EXPECT_TRUE(late_interrupted);
}

}  // namespace
