// SPDX-License-Identifier: Apache-2.0
// The sleep that is not an interruption point: which durations reach the
// platform (and unchanged), a signal cutting a sleep short without it being
// resumed, and indifference to interruption requests and masks.
//
// The interposer's observer of nanosleep counts the calls of each thread; a
// thread may have its sleeps pretend (return at once) so that any duration
// can be tried; otherwise they sleep for real.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>

#include "quorl/quorl.hpp"
#include "support/handshake.hpp"
#include "support/interpose.hpp"

namespace {

// Per thread, trivially initialised: usable from the first call on.
thread_local int sleeps_asked = 0;
thread_local timespec last_request{};
thread_local bool last_remaining_was_null = false;

// The interposer's observer of nanosleep, watching every call from the start.
void record_sleep(const void* request, const void* remaining) {
  ++sleeps_asked;
  last_request = *static_cast<const timespec*>(request);
  last_remaining_was_null = remaining == nullptr;
}
const bool observing = (faults::observe(faults::call::nanosleep, &record_sleep), true);

// While it lives, the calling thread's sleeps return at once (the
// interposer's nanosleep failing with error 0), so any duration can be tried.
struct pretend_to_sleep {
  pretend_to_sleep() {
    faults::plan pretend;
    pretend.error = 0;
    pretend.times = faults::until_disarmed;
    faults::arm(faults::call::nanosleep, pretend);
  }
  ~pretend_to_sleep() { faults::disarm(faults::call::nanosleep); }
};

}  // namespace

namespace {

using quorl::detail::platform_duration;
using quorl::this_thread::no_interruption_point::hidden::sleep_for_internal;

using test_support::gate;
using test_support::guard_timeout;

constexpr std::int64_t int64_min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();

struct duration_case {
  const char* name;
  platform_duration duration;
  int platform_calls;
};

void PrintTo(const duration_case& c, std::ostream* os) { *os << c.name; }

class SleepDurations : public testing::TestWithParam<duration_case> {};

// Zero and negative totals return without a platform call; positive ones
// make exactly one, with the duration as given and no remaining-time buffer.
TEST_P(SleepDurations, ReachThePlatformOnlyWhenPositive) {
  const duration_case& c = GetParam();
  ASSERT_TRUE(observing);
  std::optional<pretend_to_sleep> pretending(std::in_place);
  const int before = sleeps_asked;
  sleep_for_internal(c.duration);
  const int calls = sleeps_asked - before;
  pretending.reset();
  EXPECT_EQ(calls, c.platform_calls);
  if (calls == 1) {
    EXPECT_EQ(last_request.tv_sec, c.duration.relative_time.tv_sec);
    EXPECT_EQ(last_request.tv_nsec, c.duration.relative_time.tv_nsec);
    EXPECT_TRUE(last_remaining_was_null);
  }
}

INSTANTIATE_TEST_SUITE_P(Durations, SleepDurations,
                         testing::Values(duration_case{"Zero", {{0, 0}}, 0},
                                         duration_case{"MinusOneSecond", {{-1, 0}}, 0},
                                         duration_case{"MinusOneNanosecond", {{-1, 999999999}}, 0},
                                         duration_case{"MostNegative", {{int64_min, 0}}, 0},
                                         duration_case{"OneNanosecond", {{0, 1}}, 1},
                                         duration_case{"OneSecond", {{1, 0}}, 1},
                                         duration_case{"Longest", {{int64_max, 999999999}}, 1}),
                         [](const testing::TestParamInfo<duration_case>& info) { return info.param.name; });

std::atomic<int> handler_runs{0};
void count_signal(int) { handler_runs.fetch_add(1); }

// A handled signal ends the sleep early, and the sleep is not resumed. The
// signal is sent again until the sleeper reports back, since the first one
// may arrive before the sleep has begun.
TEST(SleepForInternal, SignalCutsTheSleepShort) {
  const int signal_number = SIGRTMIN + 1;
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = &count_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART
  ASSERT_EQ(sigaction(signal_number, &action, &previous), 0);

  gate started;
  gate returned;
  int calls = 0;
  int handled_before_return = 0;
  std::thread sleeper([&] {
    started.open();
    const int before = sleeps_asked;
    sleep_for_internal(platform_duration{{600, 0}});
    calls = sleeps_asked - before;
    handled_before_return = handler_runs.load();
    returned.open();
  });
  EXPECT_TRUE(started.wait_for(guard_timeout));
  const auto deadline = std::chrono::steady_clock::now() + guard_timeout;
  bool came_back = false;
  while (!came_back && std::chrono::steady_clock::now() < deadline) {
    pthread_kill(sleeper.native_handle(), signal_number);
    came_back = returned.wait_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(came_back) << "the sleep was not cut short";
  sleeper.join();
  sigaction(signal_number, &previous, nullptr);
  EXPECT_EQ(calls, 1);
  EXPECT_GE(handled_before_return, 1);
}

struct interruption_case {
  const char* name;
  bool pending;
  bool masked;
};

void PrintTo(const interruption_case& c, std::ostream* os) { *os << c.name; }

class SleepAndInterruption : public testing::TestWithParam<interruption_case> {};

// Not an interruption point: the same single platform call whatever the
// interruption state, which it leaves as it was.
TEST_P(SleepAndInterruption, SleepIgnoresTheInterruptionState) {
  const interruption_case& c = GetParam();
  int calls = 0;
  bool requested_after = !c.pending;
  auto body = [&] {
    if (c.masked) {
      quorl::this_thread::disable_interruption inner;
      sleep_for_internal(platform_duration{{0, 1}});
    } else {
      sleep_for_internal(platform_duration{{0, 1}});
    }
    calls = sleeps_asked;
    requested_after = quorl::this_thread::interruption_requested();
  };
  quorl::thread t;
  t.thread_record.reset(new quorl::detail::callable_record_for<decltype(body)>(body));
  if (c.pending) t.interrupt();
  if (!t.start_thread_noexcept()) {
    t.thread_record.reset();
    FAIL() << "the thread was not started";
  }
  t.join();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(requested_after, c.pending);
}

INSTANTIATE_TEST_SUITE_P(States, SleepAndInterruption,
                         testing::Values(interruption_case{"NothingPending", false, false},
                                         interruption_case{"PendingAndEnabled", true, false},
                                         interruption_case{"PendingAndMasked", true, true}),
                         [](const testing::TestParamInfo<interruption_case>& info) {
                           return info.param.name;
                         });

TEST(SleepForInternal, MakesNoRecord) {
  bool record_made = true;
  std::thread plain([&] {
    sleep_for_internal(platform_duration{{0, 1}});
    record_made = quorl::detail::get_current_thread_data() != nullptr;
  });
  plain.join();
  EXPECT_FALSE(record_made);
}

}  // namespace
