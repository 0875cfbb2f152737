// SPDX-License-Identifier: Apache-2.0
// Cancels racing completion. Each round makes a result one of five ways
// (an async function, a continuation made ready by another library thread,
// a chain of both, a pool task, a continuation run as a pool task), lets its steps pass a random number of
// interruption points, and cancels at a random moment from the test thread (for the pool, half the time
// without waiting for the step to begin, so that the cancel also meets queued tasks). The result must be
// exactly one of the value or thread_interrupted, and every state and function object of the round must be
// released once its futures are gone (a counter of live captures, which reaches zero once the threads running
// the round's steps have let go of them).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>

#include "quorl/quorl.hpp"
#include "stress_support.hpp"

namespace {

std::atomic<long> live_captures{0};

// Counts its live copies: a capture still alive after a round belongs to a
// state that was never released.
struct tracked {
  tracked() { ++live_captures; }
  tracked(const tracked&) { ++live_captures; }
  ~tracked() { --live_captures; }
};

// Set by the first step of a round once it runs, so that the cancel aims
// near the step's end rather than at a thread still starting.
std::atomic<bool> step_began{false};

// Passes `points` interruption points, then returns `value`.
int work(int points, int value) {
  step_began = true;
  for (int i = 0; i < points; ++i) quorl::this_thread::interruption_point();
  return value;
}

void spin(int iterations) {
  for (volatile int i = 0; i < iterations; i = i + 1) {
  }
}

TEST(CancelStress, ExactlyOneOfResultOrInterruptionAndEveryStateReleased) {
  constexpr long max_rounds = 20000;
  stress::budget budget(max_rounds);
  auto g = stress::generator(1);
  long rounds = 0;
  long interrupted = 0;
  long unexpected = 0;
  quorl::thread_pool pool(2);
  for (; budget.another_round(rounds); ++rounds) {
    const int kind = stress::pick(g, 5);
    const bool wait_for_begin = kind < 3 || stress::pick(g, 2) == 0;
    const int points = stress::pick(g, 2000);
    const int delay = stress::pick(g, 4000);
    step_began = false;
    {
      quorl::promise<int> start;
      quorl::thread setter;
      quorl::future<int> result;
      const tracked capture;
      switch (kind) {
        case 0:
          result = quorl::async(quorl::launch::async, [capture, points] { return work(points, 1); });
          break;
        case 1:
          result = start.get_future().then(
              [capture, points](quorl::future<int> f) { return work(points, f.get()); });
          setter = quorl::thread([&start] { start.set_value(1); });
          break;
        case 3:
          result = pool.submit([capture, points] { return work(points, 1); });
          break;
        case 4:
          result = quorl::make_ready_future(1).then(
              pool, [capture, points](quorl::future<int> f) { return work(points, f.get()); });
          break;
        default:
          result = quorl::async(quorl::launch::async, [capture, points] {
                     return work(points, 0);
                   }).then([capture, points](quorl::future<int> f) {
                       return work(points, f.get() + 1);
                     }).then([capture](quorl::future<int> f) { return f.get(); });
          break;
      }
      // Bounded: a step that never begins is caught by the wait below.
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (wait_for_begin && !step_began && std::chrono::steady_clock::now() < give_up)
        quorl::this_thread::yield();
      spin(delay);
      result.cancel();
      if (result.wait_for(std::chrono::seconds(20)) != quorl::future_status::ready) {
        ++unexpected;
      } else {
        try {
          if (result.get() != 1) ++unexpected;
        } catch (const quorl::thread_interrupted&) {
          ++interrupted;
        } catch (...) {
          ++unexpected;
        }
      }
      if (setter.joinable()) setter.join();
    }
    // A chain cancelled ahead of its producer is released by the producer's
    // thread once that ends its step, a little after the round.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (live_captures.load() != 0 && std::chrono::steady_clock::now() < give_up)
      quorl::this_thread::yield();
    if (live_captures.load() != 0) ++unexpected;
  }
  stress::report("cancel racing completion", rounds, 2, rounds, budget.elapsed());
  std::printf("[ stress ] %ld of %ld rounds interrupted\n", interrupted, rounds);
  EXPECT_EQ(unexpected, 0);
}

}  // namespace
