// SPDX-License-Identifier: Apache-2.0
// The platform wait under every condition stays usable after a thread was
// cancelled in it: whatever the wait held while asleep (on platforms without
// a futex, a parking bucket's mutex) is let go by the unwinding, so later
// waits and wakes on the same word, or one sharing its bucket, go on.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>

#include "quorl/quorl.hpp"
#include "support/handshake.hpp"

namespace {

using lock_t = quorl::unique_lock<quorl::mutex>;
using test_support::guard_timeout;

TEST(WaitWord, CancelledSleeperLeavesTheWordUsable) {
  // Left allocated when the follower below is stuck, which still uses them.
  auto* const m_owner = new quorl::mutex;
  auto* const cv_owner = new quorl::condition_variable;
  quorl::mutex& m = *m_owner;
  quorl::condition_variable& cv = *cv_owner;
  quorl::thread sleeper([&] {
    lock_t lock(m);
    for (;;) cv.wait(lock);
  });
  ASSERT_TRUE(test_support::wait_until_waiting_on(sleeper, cv));
  ASSERT_EQ(pthread_cancel(sleeper.native_handle()), 0);
  ASSERT_TRUE(sleeper.try_join_for(guard_timeout));

  // A timed wait and a notification on the same condition, made on another
  // thread so that a wait stuck on what the cancelled one left behind shows
  // as a failure instead of a hang.
  std::atomic<bool> done{false};
  quorl::thread follower([&] {
    lock_t lock(m);
    (void)cv.wait_for(lock, std::chrono::milliseconds(1));
    cv.notify_all();
    done = true;
  });
  if (!follower.try_join_for(guard_timeout)) {
    follower.detach();
    FAIL() << "a wait after the cancelled one did not end";
  }
  EXPECT_TRUE(done);
  delete cv_owner;
  delete m_owner;
}

}  // namespace
