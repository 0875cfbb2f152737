// SPDX-License-Identifier: Apache-2.0
// Once flags under contention with initialisations that throw: per round a
// fresh flag, several threads entering at once, and the first few attempts
// failing. At most one initialiser runs at a time, each failure reaches the
// thread that ran it, exactly one attempt succeeds, and every caller returns
// only after it and sees what it wrote (`value` is deliberately not atomic:
// ThreadSanitizer checks the acquire/release pairing of the flag).
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <stdexcept>

#include "quorl/quorl.hpp"
#include "stress_support.hpp"

namespace {

TEST(OnceStress, ThrowingInitialisationsUnderContention) {
  constexpr int callers = 4;
  stress::budget budget(20000);
  stress::barrier go(callers + 1);
  stress::barrier done(callers + 1);

  std::unique_ptr<quorl::once_flag> flag;  // replaced by main between rounds
  int failures_planned = 0;                // written by main between rounds
  int value = 0;                           // written by the initialiser only
  std::atomic<int> attempts{0};
  std::atomic<int> active{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> caught{0};
  std::atomic<int> returned_early{0};
  std::atomic<bool> stop{false};

  auto caller = [&](int index) {
    auto g = stress::generator(400 + index);
    for (;;) {
      go.arrive_and_wait();
      if (stop) return;
      for (;;) {
        try {
          quorl::call_once(*flag, [&] {
            if (++active != 1) ++overlaps;
            for (int spin = stress::pick(g, 16); spin > 0; --spin) quorl::this_thread::yield();
            const bool fail = attempts++ < failures_planned;
            if (!fail) value = 42;
            --active;
            if (fail) throw std::runtime_error("initialisation failed");
          });
          break;
        } catch (const std::runtime_error&) {
          ++caught;
        }
      }
      if (value != 42) ++returned_early;
      done.arrive_and_wait();
    }
  };

  std::array<quorl::thread, callers> pool;
  for (int i = 0; i < callers; ++i) pool[i] = quorl::thread(caller, i);
  auto g = stress::generator(5);
  long rounds = 0;
  long failures = 0;
  for (; budget.another_round(rounds); ++rounds) {
    flag = std::make_unique<quorl::once_flag>();
    failures_planned = stress::pick(g, 4);
    value = 0;
    attempts = 0;
    caught = 0;
    go.arrive_and_wait();
    done.arrive_and_wait();
    EXPECT_EQ(attempts, failures_planned + 1);
    EXPECT_EQ(caught, failures_planned);
    EXPECT_EQ(flag->state.load(), 2u);
    failures += failures_planned;
  }
  stop = true;
  go.arrive_and_wait();
  for (quorl::thread& t : pool) t.join();
  EXPECT_EQ(overlaps, 0) << "two initialisations ran at once";
  EXPECT_EQ(returned_early, 0) << "a caller returned before the initialisation was committed";
  stress::report("once regions with failing initialisations", rounds, callers, failures + rounds,
                 budget.elapsed());
}

}  // namespace
