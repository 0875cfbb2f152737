// SPDX-License-Identifier: Apache-2.0
// Notifiers racing waiters. Producers hand tokens over one at a time: each
// puts one token in, notifies once (holding the mutex or not), and waits
// until a consumer has taken it before the next. A lost wake-up leaves a
// token untaken and is caught by the producer's bounded wait; the receipts
// show that every token was delivered exactly once.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <vector>

#include "quorl/quorl.hpp"
#include "stress_support.hpp"

namespace {

TEST(NotifyStress, EveryHandOffIsDeliveredExactlyOnce) {
  constexpr int producers = 3;
  constexpr int consumers = 4;
  constexpr long max_tokens = 200000;
  stress::budget budget(max_tokens);

  quorl::mutex m;
  quorl::condition_variable tokens_cv;       // consumers wait here for tokens
  quorl::condition_variable taken_cv;        // producers wait here for their token to be taken
  std::deque<long> queue;                    // guarded by m
  std::vector<int> receipts(max_tokens, 0);  // guarded by m
  long next_token = 0;                       // guarded by m
  bool closing = false;                      // guarded by m
  std::atomic<long> lost{0};

  auto producer = [&](int index) {
    auto g = stress::generator(200 + index);
    for (;;) {
      quorl::unique_lock<quorl::mutex> lock(m);
      if (!budget.another_round(next_token)) return;
      const long token = next_token++;
      queue.push_back(token);
      if (stress::pick(g, 2) == 0) {
        tokens_cv.notify_all();
      } else {
        lock.unlock();
        tokens_cv.notify_all();
        lock.lock();
      }
      if (!taken_cv.wait_for(lock, std::chrono::seconds(20), [&] { return receipts[token] != 0; })) {
        ++lost;
        return;
      }
    }
  };

  auto consumer = [&](int index) {
    auto g = stress::generator(300 + index);
    quorl::unique_lock<quorl::mutex> lock(m);
    for (;;) {
      auto ready = [&] { return !queue.empty() || closing; };
      switch (stress::pick(g, 3)) {
        case 0:
          tokens_cv.wait(lock, ready);
          break;
        case 1:
          while (!tokens_cv.wait_for(lock, std::chrono::microseconds(stress::pick(g, 100)), ready)) {
          }
          break;
        default:
          // One untimed wait at a time: only a notification ends it.
          while (!ready()) tokens_cv.wait(lock);
      }
      if (queue.empty()) return;  // closing
      ++receipts[queue.front()];
      queue.pop_front();
      taken_cv.notify_all();
    }
  };

  std::array<quorl::thread, consumers> consuming;
  for (int i = 0; i < consumers; ++i) consuming[i] = quorl::thread(consumer, i);
  std::array<quorl::thread, producers> producing;
  for (int i = 0; i < producers; ++i) producing[i] = quorl::thread(producer, i);
  for (quorl::thread& t : producing) t.join();
  {
    quorl::lock_guard<quorl::mutex> hold(m);
    closing = true;
  }
  tokens_cv.notify_all();
  for (quorl::thread& t : consuming) t.join();

  EXPECT_EQ(lost, 0) << "a hand-off was never taken: lost wake-up";
  EXPECT_TRUE(queue.empty());
  long delivered = 0;
  for (long token = 0; token < next_token; ++token) {
    EXPECT_EQ(receipts[token], 1) << "token " << token;
    delivered += receipts[token];
  }
  EXPECT_EQ(delivered, next_token);
  stress::report("notify vs wait hand-offs", next_token, producers + consumers, delivered, budget.elapsed());
}

}  // namespace
