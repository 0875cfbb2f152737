// SPDX-License-Identifier: Apache-2.0
// Sleeping on the calling thread: sleeps last at least as asked (on the
// clock of their deadline), zero / negative / extreme lengths return,
// sleep_for / sleep_until end at once with thread_interrupted when the
// thread is interrupted with interruption enabled, and neither a masked
// sleep nor the no_interruption_point forms deliver a request.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "quorl/quorl.hpp"
#include "support/handshake.hpp"

namespace {

using test_support::gate;
using test_support::half_speed_clock;
using test_support::join_or_abort;
using test_support::wait_until_blocked;

using namespace std::chrono_literals;
namespace this_thread = quorl::this_thread;
namespace np = quorl::this_thread::no_interruption_point;

// Where a sleep runs: a library thread with interruption enabled (the sleep
// waits interruptibly) or masked (it sleeps on the platform directly).
struct sleeping_context {
  const char* name;
  bool masked;
};
// Tests loop over both entries, so each sleep is tried with interruption enabled and with it
// masked, on a library thread either way.
const sleeping_context contexts[] = {{"interruption enabled", false}, {"interruption disabled", true}};

// Runs `f` on a fresh library thread and joins it before returning. Callers can therefore let `f`
// write plain locals by reference and read them afterwards without atomics.
void run_in(const sleeping_context& context, const std::function<void()>& f) {
  quorl::thread t([&] {
    if (context.masked) {
      // Lives until `f` has returned, so the whole of `f` runs masked.
      this_thread::disable_interruption masked;
      f();
    } else {
      f();
    }
  });
  join_or_abort(t);
}

// A sleep that reports whether, when it returned, its length had passed on
// the clock it was given in.
struct timed_sleep {
  const char* name;
  std::function<bool()> sleep_and_check;
};

// `Clock` has to be named by the caller, while `Sleep` is deduced. The deadline is computed when
// the entry is run, not when the table is built; otherwise the entries run later would find their
// 20ms already used up by earlier ones.
template <class Clock, class Sleep>
timed_sleep until_on(const char* name, Sleep sleep) {
  return {name, [sleep] {
            const auto deadline = Clock::now() + 20ms;
            sleep(deadline);
            // Reads the same clock the deadline came from, since 20ms on another clock need not be
            // 20ms of steady time.
            return Clock::now() >= deadline;
          }};
}

// The callable carries its own length, which must be 20ms to match the comparison below; the
// double entry's 0.02 s is the same length.
template <class Sleep>
timed_sleep for_on_steady_clock(const char* name, Sleep sleep) {
  return {name, [sleep] {
            // Taken before the call, so thread delays can only lengthen the measured time and
            // never make a correct sleep look short.
            const auto start = std::chrono::steady_clock::now();
            sleep();
            return std::chrono::steady_clock::now() - start >= 20ms;
          }};
}

TEST(Sleep, LastsAtLeastTheLengthAskedOnItsClock) {
  using std::chrono::steady_clock;
  using std::chrono::system_clock;
  const timed_sleep sleeps[] = {
      for_on_steady_clock("sleep_for ms", [] { this_thread::sleep_for(20ms); }),
      for_on_steady_clock("sleep_for double s",
                          [] { this_thread::sleep_for(std::chrono::duration<double>(0.02)); }),
      for_on_steady_clock("no_interruption_point::sleep_for", [] { np::sleep_for(20ms); }),
      until_on<steady_clock>("sleep_until steady", [](auto t) { this_thread::sleep_until(t); }),
      until_on<system_clock>("sleep_until system", [](auto t) { this_thread::sleep_until(t); }),
      until_on<half_speed_clock>("sleep_until own clock", [](auto t) { this_thread::sleep_until(t); }),
      until_on<steady_clock>("no_interruption_point::sleep_until steady", [](auto t) { np::sleep_until(t); }),
      until_on<system_clock>("no_interruption_point::sleep_until system", [](auto t) { np::sleep_until(t); }),
      until_on<half_speed_clock>("no_interruption_point::sleep_until own clock",
                                 [](auto t) { np::sleep_until(t); }),
  };
  for (const sleeping_context& context : contexts) {
    for (const timed_sleep& s : sleeps) {
      SCOPED_TRACE(std::string(context.name) + ": " + s.name);
      // Starts false, so a sleep left by an exception before its check counts as a failure.
      bool long_enough = false;
      run_in(context, [&] { long_enough = s.sleep_and_check(); });
      EXPECT_TRUE(long_enough);
    }
  }
}

TEST(Sleep, ZeroNegativeAndExtremelyEarlyLengthsReturn) {
  using std::chrono::steady_clock;
  using std::chrono::system_clock;
  using hours_point = std::chrono::time_point<steady_clock, std::chrono::hours>;
  // The `min()` values probe conversion and subtraction at the far end of the range. One hour is
  // 3.6e12 ns, so where both counts are 64 bits wide `hours::min()` has no nanosecond equivalent,
  // and neither has `hours_point::min()`.
  const std::function<void()> sleeps[] = {
      [] { this_thread::sleep_for(0ns); },
      [] { this_thread::sleep_for(-1s); },
      [] { this_thread::sleep_for(std::chrono::nanoseconds::min()); },
      [] { this_thread::sleep_for(std::chrono::hours::min()); },
      [] { this_thread::sleep_until(steady_clock::now() - 1h); },
      [] { this_thread::sleep_until(steady_clock::time_point::min()); },
      [] { this_thread::sleep_until(system_clock::time_point::min()); },
      [] { this_thread::sleep_until(half_speed_clock::time_point::min()); },
      [] { this_thread::sleep_until(hours_point::min()); },
      [] { np::sleep_for(0ns); },
      [] { np::sleep_for(-1s); },
      [] { np::sleep_for(std::chrono::nanoseconds::min()); },
      [] { np::sleep_for(std::chrono::hours::min()); },
      [] { np::sleep_until(steady_clock::time_point::min()); },
      [] { np::sleep_until(system_clock::time_point::min()); },
      [] { np::sleep_until(hours_point::min()); },
  };
  for (const sleeping_context& context : contexts) {
    SCOPED_TRACE(context.name);
    // One thread runs the list in order and counts each sleep that comes back, so a total below
    // the size of the list shows how far it got.
    int returned = 0;
    run_in(context, [&] {
      for (const auto& sleep : sleeps) {
        sleep();
        ++returned;
      }
    });
    EXPECT_EQ(returned, static_cast<int>(std::size(sleeps)));
  }
}

TEST(Sleep, AnInterruptedSleepEndsAtOnceWithThreadInterrupted) {
  // Each length is far beyond the test's run time, so only the interruption can end the sleep. The
  // `max()` entries also cover the upper extreme, where adding the current time to the length
  // could overflow.
  const std::function<void()> sleeps[] = {
      [] { this_thread::sleep_for(1h); },
      [] { this_thread::sleep_for(std::chrono::hours::max()); },
      [] { this_thread::sleep_until(std::chrono::steady_clock::now() + 1h); },
      [] { this_thread::sleep_until(std::chrono::system_clock::now() + 1h); },
      [] { this_thread::sleep_until(half_speed_clock::now() + 1h); },
      [] { this_thread::sleep_until(std::chrono::system_clock::time_point::max()); },
  };
  int index = 0;
  for (const auto& sleep : sleeps) {
    SCOPED_TRACE("sleep #" + std::to_string(index++));
    // Atomic because its address goes to `wait_until_blocked` while the sleeper may be writing it;
    // `interrupted` is read only after the join and can be plain.
    std::atomic<bool> finished{false};
    bool interrupted = false;
    quorl::thread sleeper([&] {
      try {
        sleep();
      } catch (const quorl::thread_interrupted&) {
        interrupted = true;
      }
      // Reached whether the sleep threw or returned normally.
      finished = true;
    });
    // Waiting for the block first means the interruption meets a sleep in progress, not one about
    // to start. A failed expectation does not leave the test, so the thread is still interrupted
    // and joined.
    EXPECT_TRUE(wait_until_blocked(sleeper, &finished));
    sleeper.interrupt();
    join_or_abort(sleeper);
    EXPECT_TRUE(interrupted);
  }
}

// Runs `f` on a library thread whose interruption request is already
// pending when `f` starts.
void run_with_request_pending(const std::function<void()>& f) {
  gate requested;
  quorl::thread t([&] {
    requested.wait();  // not an interruption point: the request stays pending
    f();
  });
  // The request is made before the gate opens; in the other order `f` could begin, and even
  // finish, with nothing pending.
  t.interrupt();
  requested.open();
  join_or_abort(t);
}

TEST(Sleep, MaskedAndNoInterruptionPointSleepsDoNotDeliverARequest) {
  const timed_sleep sleeps[] = {
      for_on_steady_clock("sleep_for, masked",
                          [] {
                            // The mask ends with this lambda, so the checks made after the sleep
                            // run with interruption enabled again and the pending request can then
                            // be delivered.
                            this_thread::disable_interruption masked;
                            this_thread::sleep_for(20ms);
                          }),
      until_on<std::chrono::steady_clock>("sleep_until, masked",
                                          [](auto t) {
                                            this_thread::disable_interruption masked;
                                            this_thread::sleep_until(t);
                                          }),
      for_on_steady_clock("no_interruption_point::sleep_for", [] { np::sleep_for(20ms); }),
      until_on<std::chrono::steady_clock>("no_interruption_point::sleep_until",
                                          [](auto t) { np::sleep_until(t); }),
  };
  for (const timed_sleep& s : sleeps) {
    SCOPED_TRACE(s.name);
    bool long_enough = false;
    bool still_pending = false;
    bool delivered_later = false;
    run_with_request_pending([&] {
      long_enough = s.sleep_and_check();
      // Asked before `interruption_point`, which delivers the request by throwing. Together the
      // two show that the sleep neither acted on the request nor lost it.
      still_pending = this_thread::interruption_requested();
      try {
        this_thread::interruption_point();
      } catch (const quorl::thread_interrupted&) {
        delivered_later = true;
      }
    });
    EXPECT_TRUE(long_enough) << "the sleep ran its full length";
    EXPECT_TRUE(still_pending);
    EXPECT_TRUE(delivered_later);
  }
}

}  // namespace
