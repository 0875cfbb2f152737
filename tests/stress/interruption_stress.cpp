// SPDX-License-Identifier: Apache-2.0
// Interrupts racing waits, masks and thread ends. Each target gets exactly
// one request, from one of two interrupting threads, at a random moment,
// while it waits (timed and untimed), passes interruption points, masks and
// unmasks delivery, or ends. The request is delivered exactly once, never
// inside a mask, and never lost: a target that does not end by itself waits
// untimed until the request arrives; one that ended first keeps it pending.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <vector>

#include "quorl/quorl.hpp"
#include "stress_support.hpp"

namespace {

struct target_result {
  std::atomic<int> delivered{0};
  std::atomic<int> delivered_inside_mask{0};
  std::atomic<int> delivered_twice{0};
  std::atomic<long> operations{0};
};

// Random interruptible work until the request arrives, or (when
// `ends_early`) for a few steps only.
void target_body(std::uint64_t stream, bool ends_early, target_result& result) {
  auto g = stress::generator(stream);
  quorl::mutex m;
  quorl::condition_variable cv;  // nobody notifies it: only a request ends an untimed wait
  const int steps = ends_early ? stress::pick(g, 8) : 1 << 30;
  try {
    for (int step = 0; step < steps; ++step) {
      ++result.operations;
      switch (stress::pick(g, 7)) {
        case 0:
          quorl::this_thread::interruption_point();
          break;
        case 1: {
          quorl::unique_lock<quorl::mutex> lock(m);
          cv.wait_for(lock, std::chrono::microseconds(stress::pick(g, 50)));
          break;
        }
        case 2:
          if (!ends_early) {
            quorl::unique_lock<quorl::mutex> lock(m);
            cv.wait(lock);
          }
          break;
        case 3: {  // masked: a wait and an interruption point deliver nothing
          quorl::this_thread::disable_interruption mask;
          try {
            quorl::this_thread::interruption_point();
            quorl::unique_lock<quorl::mutex> lock(m);
            cv.wait_for(lock, std::chrono::microseconds(stress::pick(g, 20)));
          } catch (const quorl::thread_interrupted&) {
            ++result.delivered_inside_mask;
          }
          break;
        }
        case 4: {  // unmasked again inside a mask: delivery allowed
          quorl::this_thread::disable_interruption mask;
          quorl::this_thread::restore_interruption unmask(mask);
          quorl::this_thread::interruption_point();
          break;
        }
        case 5: {
          quorl::unique_lock<quorl::mutex> lock(m);
          cv.wait_until(lock,
                        std::chrono::steady_clock::now() + std::chrono::microseconds(stress::pick(g, 50)));
          break;
        }
        default:
          quorl::this_thread::yield();
      }
    }
    return;
  } catch (const quorl::thread_interrupted&) {
    ++result.delivered;
  }
  // Delivered once: nothing is pending any more.
  try {
    quorl::this_thread::interruption_point();
    if (quorl::this_thread::interruption_requested()) ++result.delivered_twice;
  } catch (const quorl::thread_interrupted&) {
    ++result.delivered_twice;
  }
}

TEST(InterruptionStress, EveryRequestIsDeliveredExactlyOnceOrStaysPending) {
  constexpr int targets = 6;
  stress::budget budget(5000);
  stress::barrier go(2);
  stress::barrier done(2);
  std::array<quorl::thread, targets> handles;
  std::array<quorl::thread, targets> helper_copies;  // the helper's handles: copies of odd targets' records
  std::atomic<bool> stop{false};

  // The second interrupter: odd targets, through its own handle copies.
  quorl::thread helper([&] {
    auto g = stress::generator(2);
    for (;;) {
      go.arrive_and_wait();
      if (stop) return;
      for (int i = 1; i < targets; i += 2) {
        for (int spin = stress::pick(g, 200); spin > 0; --spin) quorl::this_thread::yield();
        helper_copies[i].interrupt();
        helper_copies[i].thread_record.reset();
      }
      done.arrive_and_wait();
    }
  });

  auto g = stress::generator(3);
  long rounds = 0;
  long ended_first = 0;
  long threads = 1;
  long operations = 0;
  for (; budget.another_round(rounds); ++rounds) {
    std::vector<target_result> results(targets);
    std::array<quorl::shared_ptr<quorl::detail::thread_data_base>, targets> records;
    bool ends_early[targets];
    for (int i = 0; i < targets; ++i) {
      ends_early[i] = stress::pick(g, 4) == 0;
      const std::uint64_t stream = 1000 + static_cast<std::uint64_t>(rounds) * targets + i;
      handles[i] = quorl::thread(
          [stream, early = ends_early[i], &result = results[i]] { target_body(stream, early, result); });
      records[i] = handles[i].get_thread_info();
      if (i % 2 == 1) helper_copies[i].thread_record = records[i];
    }
    threads += targets;
    go.arrive_and_wait();
    for (int i = 0; i < targets; i += 2) {
      for (int spin = stress::pick(g, 200); spin > 0; --spin) quorl::this_thread::yield();
      handles[i].interrupt();
    }
    done.arrive_and_wait();
    for (int i = 0; i < targets; ++i) {
      const bool joined = handles[i].try_join_for(std::chrono::seconds(20));
      EXPECT_TRUE(joined) << "request lost: target " << i << " of round " << rounds;
      if (!joined) {
        handles[i].interrupt();
        handles[i].join();
      }
      const target_result& r = results[i];
      bool pending = false;
      {
        quorl::lock_guard<quorl::mutex> hold(records[i]->state_mutex);
        pending = records[i]->interruption_pending;
      }
      EXPECT_EQ(r.delivered + (pending ? 1 : 0), 1) << "target " << i << " of round " << rounds;
      EXPECT_EQ(r.delivered_inside_mask, 0);
      EXPECT_EQ(r.delivered_twice, 0);
      if (!ends_early[i]) {
        EXPECT_EQ(r.delivered, 1) << "target " << i << " of round " << rounds;
      }
      if (r.delivered == 0) ++ended_first;
      operations += r.operations;
    }
  }
  stop = true;
  go.arrive_and_wait();
  helper.join();
  stress::report("interrupts vs waits, masks and ends", rounds, threads, operations, budget.elapsed());
  std::printf("[ stress ] interrupts: %ld targets ended before their request arrived\n", ended_first);
}

// A request that arrives after the thread ended stays pending on the record,
// and the join still succeeds.
TEST(InterruptionStress, RequestsRacingTheEndOfTheThreadArePendingOrDelivered) {
  stress::budget budget(20000);
  long rounds = 0;
  long pending_after_end = 0;
  auto g = stress::generator(4);
  for (; budget.another_round(rounds); ++rounds) {
    std::atomic<int> delivered{0};
    const int spin = stress::pick(g, 32);
    quorl::thread t([&delivered, spin] {
      try {
        for (int i = 0; i < spin; ++i) quorl::this_thread::yield();
        quorl::this_thread::interruption_point();
      } catch (const quorl::thread_interrupted&) {
        ++delivered;
      }
    });
    const auto record = t.get_thread_info();
    t.interrupt();
    t.join();
    quorl::lock_guard<quorl::mutex> hold(record->state_mutex);
    EXPECT_EQ(delivered + (record->interruption_pending ? 1 : 0), 1);
    if (record->interruption_pending) ++pending_after_end;
  }
  stress::report("interrupts vs thread ends", rounds, rounds, rounds, budget.elapsed());
  std::printf("[ stress ] interrupts vs thread ends: %ld requests stayed pending\n", pending_after_end);
}

}  // namespace
