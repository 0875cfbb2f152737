// SPDX-License-Identifier: Apache-2.0
// detail::deadline, the one deadline value of the timed paths: durations
// and time points become a point on their POSIX clock that is never early,
// saturates instead of overflowing, and has passed for zero, negative and
// NaN lengths; wait_toward waits toward a clock of its own in re-checked
// slices on the monotonic clock.
#include "quorl/platform/detail/deadline.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <ratio>
#include <vector>

namespace {

using quorl::detail::deadline;
using std::chrono::nanoseconds;
using std::chrono::steady_clock;
using std::chrono::system_clock;
using namespace std::chrono_literals;

using frames = std::chrono::duration<std::int64_t, std::ratio<1, 90>>;  // no whole number of nanoseconds
using thirds = std::chrono::duration<std::int64_t, std::ratio<1, 3>>;
using float_seconds = std::chrono::duration<double>;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr nanoseconds max_wait = quorl::detail::max_wait;

nanoseconds now_on(clockid_t clock) { return quorl::detail::clock_now(clock); }
nanoseconds point_of(const deadline& d) { return quorl::detail::to_nanoseconds(d.when()); }

// A conversion at the door, and how far from the clock's reading at the
// conversion its point must lie: exactly `left` (a length rounded up to
// whole nanoseconds, or the saturation), zero for "already passed".
struct door_case {
  const char* name;
  std::function<deadline()> make;
  clockid_t clock;
  nanoseconds left;
};

const door_case door_cases[] = {
    {"after zero", [] { return deadline::after(0s); }, CLOCK_MONOTONIC, 0ns},
    {"after negative", [] { return deadline::after(-1s); }, CLOCK_MONOTONIC, 0ns},
    {"after nanoseconds::min", [] { return deadline::after(nanoseconds::min()); }, CLOCK_MONOTONIC, 0ns},
    {"after NaN", [] { return deadline::after(float_seconds(nan)); }, CLOCK_MONOTONIC, 0ns},
    {"after -inf", [] { return deadline::after(float_seconds(-inf)); }, CLOCK_MONOTONIC, 0ns},
    {"after +inf", [] { return deadline::after(float_seconds(inf)); }, CLOCK_MONOTONIC, max_wait},
    {"after hours::max", [] { return deadline::after(std::chrono::hours::max()); }, CLOCK_MONOTONIC,
     max_wait},
    {"after nanoseconds::max", [] { return deadline::after(nanoseconds::max()); }, CLOCK_MONOTONIC, max_wait},
    {"after one nanosecond", [] { return deadline::after(1ns); }, CLOCK_MONOTONIC, 1ns},
    {"after 1.5 ns rounds up", [] { return deadline::after(std::chrono::duration<double, std::nano>(1.5)); },
     CLOCK_MONOTONIC, 2ns},
    {"after one frame of 1/90 s", [] { return deadline::after(frames(1)); }, CLOCK_MONOTONIC, 11111112ns},
    {"after one third of a second", [] { return deadline::after(thirds(1)); }, CLOCK_MONOTONIC, 333333334ns},
    {"after half a float millisecond",
     [] { return deadline::after(std::chrono::duration<float, std::milli>(0.5f)); }, CLOCK_MONOTONIC,
     500000ns},
    {"system_clock now - 1s", [] { return deadline::at(system_clock::now() - 1s); }, CLOCK_REALTIME, 0ns},
    {"system_clock min", [] { return deadline::at(system_clock::time_point::min()); }, CLOCK_REALTIME, 0ns},
    {"system_clock hours min",
     [] { return deadline::at(std::chrono::time_point<system_clock, std::chrono::hours>::min()); },
     CLOCK_REALTIME, 0ns},
    {"system_clock NaN",
     [] { return deadline::at(std::chrono::time_point<system_clock, float_seconds>(float_seconds(nan))); },
     CLOCK_REALTIME, 0ns},
    {"system_clock max", [] { return deadline::at(system_clock::time_point::max()); }, CLOCK_REALTIME,
     max_wait},
    {"system_clock hours max",
     [] { return deadline::at(std::chrono::time_point<system_clock, std::chrono::hours>::max()); },
     CLOCK_REALTIME, max_wait},
    {"steady_clock now - 1s", [] { return deadline::at(steady_clock::now() - 1s); }, CLOCK_MONOTONIC, 0ns},
    {"steady_clock min", [] { return deadline::at(steady_clock::time_point::min()); }, CLOCK_MONOTONIC, 0ns},
    {"steady_clock max", [] { return deadline::at(steady_clock::time_point::max()); }, CLOCK_MONOTONIC,
     max_wait},
    {"steady_clock frames max",
     [] { return deadline::at(std::chrono::time_point<steady_clock, frames>::max()); }, CLOCK_MONOTONIC,
     max_wait},
};

TEST(Deadline, ConvertsAtTheDoorNeverEarlyAndSaturating) {
  for (const door_case& c : door_cases) {
    SCOPED_TRACE(c.name);
    const nanoseconds before = now_on(c.clock);
    const deadline d = c.make();
    const nanoseconds after = now_on(c.clock);
    ASSERT_FALSE(d.is_none());
    EXPECT_EQ(d.clock(), c.clock);
    EXPECT_EQ(d.when_or_null(), &d.when());
    EXPECT_GE(point_of(d), before + c.left) << "early";
    EXPECT_LE(point_of(d), after + c.left) << "late";
    if (c.left == 0ns) {
      EXPECT_TRUE(d.passed());
      EXPECT_EQ(d.remaining(), 0ns);
    } else if (c.left > 1s) {
      EXPECT_FALSE(d.passed());
      EXPECT_LE(d.remaining(), c.left);
    }
  }
}

// Points within reach convert exactly, or, for ticks that are no whole
// number of nanoseconds, at most a nanosecond or two late, never early.
TEST(Deadline, NearTimePointsKeepTheirValue) {
  const auto real_ns = system_clock::now() + 1h;
  EXPECT_EQ(point_of(deadline::at(real_ns)),
            std::chrono::duration_cast<nanoseconds>(real_ns.time_since_epoch()));

  // An hour and a frame from now (a time_point_cast overflows on the way).
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch());
  const std::chrono::time_point<system_clock, frames> real_frames(frames((seconds.count() + 3600) * 90 + 1));
  // Its nanoseconds, truncated (a duration_cast overflows on the way).
  const std::int64_t count = real_frames.time_since_epoch().count();
  const nanoseconds exact_frames((count / 9) * 100000000 + (count % 9) * 100000000 / 9);
  EXPECT_GE(point_of(deadline::at(real_frames)), exact_frames);
  EXPECT_LE(point_of(deadline::at(real_frames)), exact_frames + 3ns);

  const quorl::detail::real_platform_timepoint platform{timespec{12, 345}};
  const deadline as_given = deadline::at(platform);
  EXPECT_EQ(as_given.clock(), CLOCK_REALTIME);
  EXPECT_EQ(as_given.when().tv_sec, 12);
  EXPECT_EQ(as_given.when().tv_nsec, 345);
  EXPECT_TRUE(as_given.passed());

  const deadline steady = deadline::at(steady_clock::now() + 1h);
  EXPECT_GT(steady.remaining(), 1h - 1min);
  EXPECT_LE(steady.remaining(), 1h);
}

TEST(Deadline, NoneHasNoPointAndNeverPasses) {
  constexpr deadline none = deadline::none();
  static_assert(none.is_none(), "a default deadline is none");
  EXPECT_EQ(none.when_or_null(), nullptr);
  EXPECT_FALSE(none.passed());
  EXPECT_TRUE(deadline().is_none());
}

// A clock of the caller's own, moved by hand, with ticks of 1/90 s.
struct manual_clock {
  using duration = frames;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<manual_clock>;
  static std::atomic<rep> ticks;
  static time_point now() { return time_point(duration(ticks.load())); }
};
std::atomic<manual_clock::rep> manual_clock::ticks{0};

// One call of the wait that wait_toward is given: the deadline it got, and
// what it answers.
struct slice {
  clockid_t clock;
  nanoseconds remaining;
};

// wait_toward with `wait` answering `woken` and moving the manual clock by
// `step` ticks on each call.
template <class TimePoint>
bool toward(const TimePoint& t, std::vector<slice>& slices, bool woken, int step = 1) {
  return quorl::detail::wait_toward(t, [&](const deadline& d) {
    slices.push_back({d.clock(), d.remaining()});
    manual_clock::ticks += step;
    return woken;
  });
}

TEST(WaitToward, ClockOfItsOwnIsWaitedInSlicesReCheckedOnItsReading) {
  struct loop_case {
    const char* name;
    manual_clock::rep start;  // the clock's reading when the wait begins
    bool woken;               // what each slice answers
    int step;                 // ticks the clock moves in each slice
    bool result;
    std::vector<nanoseconds> lefts;  // the time left at each slice, rounded up: its most
  };
  const nanoseconds one_frame = 11111112ns, two_frames = 22222223ns, three_frames = 33333334ns;
  const loop_case cases[] = {
      {"runs out slice by slice", 0, false, 1, false, {three_frames, two_frames, one_frame}},
      {"a clock that jumps past ends it", 0, false, 5, false, {three_frames}},
      {"woken in the first slice", 0, true, 1, true, {three_frames}},
      {"already past: one passed slice", 7, false, 1, false, {0ns}},
  };
  const manual_clock::time_point t(frames(3));
  for (const loop_case& c : cases) {
    SCOPED_TRACE(c.name);
    manual_clock::ticks = c.start;
    std::vector<slice> slices;
    EXPECT_EQ(toward(t, slices, c.woken, c.step), c.result);
    ASSERT_EQ(slices.size(), c.lefts.size());
    for (std::size_t i = 0; i < slices.size(); ++i) {
      EXPECT_EQ(slices[i].clock, CLOCK_MONOTONIC);
      EXPECT_LE(slices[i].remaining, c.lefts[i]) << "slice " << i << " is not the time left";
    }
  }
}

TEST(WaitToward, PosixClocksAndDeadlinesAreOneWait) {
  struct one_wait_case {
    const char* name;
    std::function<bool(std::vector<slice>&, bool)> wait;
    clockid_t clock;
  };
  const one_wait_case cases[] = {
      {"system_clock", [](std::vector<slice>& s, bool w) { return toward(system_clock::now() + 1h, s, w); },
       CLOCK_REALTIME},
      {"steady_clock", [](std::vector<slice>& s, bool w) { return toward(steady_clock::now() + 1h, s, w); },
       CLOCK_MONOTONIC},
      {"deadline", [](std::vector<slice>& s, bool w) { return toward(deadline::after(1h), s, w); },
       CLOCK_MONOTONIC},
  };
  for (const one_wait_case& c : cases) {
    for (const bool woken : {false, true}) {
      SCOPED_TRACE(c.name);
      std::vector<slice> slices;
      EXPECT_EQ(c.wait(slices, woken), woken);
      ASSERT_EQ(slices.size(), 1u) << "a POSIX clock's deadline is not re-checked";
      EXPECT_EQ(slices[0].clock, c.clock);
      EXPECT_GT(slices[0].remaining, 1h - 1min);
    }
  }
}

}  // namespace
