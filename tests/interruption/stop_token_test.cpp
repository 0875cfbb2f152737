// SPDX-License-Identifier: Apache-2.0
// this_thread::get_stop_token() (built as C++20): interrupt() requests the
// thread's token, waking a std::condition_variable_any that waits with it;
// after the request has been delivered, a fresh token is handed out.
#include <gtest/gtest.h>

#if __cplusplus >= 202002L

#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "quorl/quorl.hpp"
#include "support/handshake.hpp"

namespace {

TEST(StopToken, InterruptRequestsTheTokenAndWakesAStopTokenWait) {
  std::mutex m;
  std::condition_variable_any cv;
  test_support::gate waiting;
  bool woken_by_stop = false;
  bool fresh_token_unrequested = false;
  quorl::thread t([&] {
    std::stop_token token = quorl::this_thread::get_stop_token();
    {
      std::unique_lock<std::mutex> lock(m);
      waiting.open();
      woken_by_stop = !cv.wait(lock, token, [] { return false; }) && token.stop_requested();
    }
    try {
      quorl::this_thread::interruption_point();
    } catch (const quorl::thread_interrupted&) {
    }
    fresh_token_unrequested = !quorl::this_thread::get_stop_token().stop_requested();
  });
  ASSERT_TRUE(waiting.wait());
  t.interrupt();  // before or during the wait: either way it ends by the stop request
  test_support::join_or_abort(t);
  EXPECT_TRUE(woken_by_stop);
  EXPECT_TRUE(fresh_token_unrequested);
}

}  // namespace

#endif
