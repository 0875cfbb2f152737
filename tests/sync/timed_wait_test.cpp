// SPDX-License-Identifier: Apache-2.0
// The caller-facing condition waits: predicate waits, wait_for / wait_until
// in their cv_status and predicate forms, durations of several
// representations, zero / negative / huge timeouts, and deadlines of the
// system clock, the steady clock and a clock of the caller's own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <ratio>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "quorl/quorl.hpp"
#include "support/handshake.hpp"

namespace {

using test_support::clock_names;
using test_support::half_speed_clock;
using test_support::wait_until_blocked;

using namespace std::chrono_literals;
using lock_type = quorl::unique_lock<quorl::mutex>;

// A mutex, a condition and the flag its waiters wait for.
struct waiting_room {
  quorl::mutex m;
  quorl::condition_variable cv;
  bool ready = false;  // guarded by m
};

using wait_operation = std::function<bool(waiting_room&, lock_type&)>;

// Runs `wait` on a library thread and, once that thread is blocked in it,
// sets `ready` and notifies. Returns what `wait` returned.
bool wakes_on_notify(const wait_operation& wait) {
  waiting_room room;
  std::atomic<bool> finished{false};
  bool result = false;
  quorl::thread waiter([&] {
    lock_type lock(room.m);
    result = wait(room, lock);
    finished = true;
  });
  EXPECT_TRUE(wait_until_blocked(waiter, &finished)) << "the wait returned without blocking";
  {
    quorl::lock_guard<quorl::mutex> hold(room.m);
    room.ready = true;
  }
  room.cv.notify_all();
  waiter.join();
  return result;
}

TEST(PredicateWait, ReturnsAtOnceWhenThePredicateHolds) {
  waiting_room room;
  room.ready = true;
  lock_type lock(room.m);
  room.cv.wait(lock, [&] { return room.ready; });  // nobody notifies
  EXPECT_TRUE(lock.owns_lock());
}

TEST(PredicateWait, KeepsWaitingAfterANotificationThatLeavesThePredicateFalse) {
  waiting_room room;
  int checks = 0;  // guarded by room.m
  std::atomic<bool> finished{false};
  quorl::thread waiter([&] {
    lock_type lock(room.m);
    room.cv.wait(lock, [&] {
      ++checks;
      return room.ready;
    });
    finished = true;
  });
  ASSERT_TRUE(wait_until_blocked(waiter, &finished));
  room.cv.notify_all();
  // Wait (bounded) until the predicate has been evaluated again after the
  // wake-up, or the wait has wrongly returned.
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    {
      quorl::lock_guard<quorl::mutex> hold(room.m);
      if (checks >= 2) break;
    }
    if (finished || std::chrono::steady_clock::now() > give_up) break;
    quorl::this_thread::yield();
  }
  EXPECT_FALSE(finished) << "the wait returned while the predicate was false";
  {
    quorl::lock_guard<quorl::mutex> hold(room.m);
    room.ready = true;
  }
  room.cv.notify_all();
  waiter.join();
  EXPECT_TRUE(finished);
}

// One duration, in the forms of a wait that take it.
struct duration_case {
  std::string name;
  std::function<quorl::cv_status(waiting_room&, lock_type&)> wait_for;
  wait_operation wait_for_predicate;
};

template <class Rep, class Period>
duration_case with_duration(std::string name, std::chrono::duration<Rep, Period> d) {
  return {std::move(name), [d](waiting_room& r, lock_type& lock) { return r.cv.wait_for(lock, d); },
          [d](waiting_room& r, lock_type& lock) { return r.cv.wait_for(lock, d, [&] { return r.ready; }); }};
}

TEST(WaitFor, TimesOutAfterAtLeastTheDurationInAnyRepresentation) {
  const std::vector<duration_case> cases = {
      with_duration("int milliseconds", 20ms),
      with_duration("double seconds", std::chrono::duration<double>(0.02)),
      with_duration("nanoseconds", std::chrono::nanoseconds(20'000'000)),
      with_duration("float milliseconds", std::chrono::duration<float, std::milli>(20.0f)),
      with_duration("unsigned microseconds", std::chrono::duration<std::uint32_t, std::micro>(20'000u)),
  };
  waiting_room room;
  for (const duration_case& c : cases) {
    SCOPED_TRACE(c.name);
    lock_type lock(room.m);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.wait_for(room, lock), quorl::cv_status::timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(c.wait_for_predicate(room, lock));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
    EXPECT_TRUE(lock.owns_lock());
  }
}

TEST(WaitFor, ZeroAndNegativeDurationsTimeOutAtOnce) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<duration_case> cases = {
      with_duration("zero", 0ms),
      with_duration("minus one second", -1s),
      with_duration("nanoseconds::min", std::chrono::nanoseconds::min()),
      with_duration("hours::min", std::chrono::hours::min()),
      with_duration("minus infinite seconds", std::chrono::duration<double>(-inf)),
      with_duration("not a number", std::chrono::duration<double>(nan)),
  };
  waiting_room room;
  for (const duration_case& c : cases) {
    SCOPED_TRACE(c.name);
    lock_type lock(room.m);
    room.ready = false;
    EXPECT_EQ(c.wait_for(room, lock), quorl::cv_status::timeout);
    EXPECT_FALSE(c.wait_for_predicate(room, lock));
    room.ready = true;  // the predicate form reports the predicate, not the timeout
    EXPECT_TRUE(c.wait_for_predicate(room, lock));
    EXPECT_TRUE(lock.owns_lock());
  }
}

TEST(WaitFor, HugeDurationsWaitWithoutOverflowAndWakeOnNotify) {
  const std::vector<duration_case> cases = {
      with_duration("hours::max", std::chrono::hours::max()),
      with_duration("nanoseconds::max", std::chrono::nanoseconds::max()),
      with_duration("seconds::max", std::chrono::seconds::max()),
      with_duration("double seconds max", std::chrono::duration<double>(std::numeric_limits<double>::max())),
      with_duration("infinite seconds",
                    std::chrono::duration<double>(std::numeric_limits<double>::infinity())),
  };
  for (const duration_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(wakes_on_notify([&](waiting_room& r, lock_type& lock) {
      return c.wait_for(r, lock) == quorl::cv_status::no_timeout;
    }));
    EXPECT_TRUE(wakes_on_notify(c.wait_for_predicate));
  }
}

template <class Clock>
class WaitUntil : public ::testing::Test {};
using deadline_clocks =
    ::testing::Types<std::chrono::system_clock, std::chrono::steady_clock, half_speed_clock>;
TYPED_TEST_SUITE(WaitUntil, deadline_clocks, clock_names);

TYPED_TEST(WaitUntil, PassedDeadlinesTimeOutAtOnce) {
  using clock = TypeParam;
  waiting_room room;
  lock_type lock(room.m);
  const auto pred = [&] { return room.ready; };
  EXPECT_EQ(room.cv.wait_until(lock, clock::now()), quorl::cv_status::timeout);
  EXPECT_EQ(room.cv.wait_until(lock, clock::now() - 1h), quorl::cv_status::timeout);
  EXPECT_EQ(room.cv.wait_until(lock, clock::time_point::min()), quorl::cv_status::timeout);
  EXPECT_EQ(room.cv.wait_until(lock, std::chrono::time_point<clock, std::chrono::hours>::min()),
            quorl::cv_status::timeout);
  EXPECT_FALSE(room.cv.wait_until(lock, clock::time_point::min(), pred));
  room.ready = true;
  EXPECT_TRUE(room.cv.wait_until(lock, clock::time_point::min(), pred));
}

TYPED_TEST(WaitUntil, TimesOutOnlyOnceTheDeadlineHasPassedOnItsClock) {
  using clock = TypeParam;
  waiting_room room;
  lock_type lock(room.m);
  const auto pred = [&] { return room.ready; };

  // cv_status form: no_timeout may come early for a foreign clock (as a
  // spurious wake-up would); timeout only once the deadline has passed.
  auto deadline = clock::now() + 20ms;
  while (room.cv.wait_until(lock, deadline) == quorl::cv_status::no_timeout) {
  }
  EXPECT_GE(clock::now(), deadline);

  deadline = clock::now() + 20ms;
  EXPECT_FALSE(room.cv.wait_until(lock, deadline, pred));
  EXPECT_GE(clock::now(), deadline);

  // A deadline with a floating-point representation.
  const auto floating = std::chrono::time_point_cast<std::chrono::duration<double>>(clock::now() + 20ms);
  EXPECT_FALSE(room.cv.wait_until(lock, floating, pred));
  EXPECT_GE(clock::now(), floating);

  // A deadline in ticks that are no whole number of nanoseconds (1/90 s),
  // whose common type with the clock's own duration cannot hold the present.
  using frames = std::chrono::duration<std::int64_t, std::ratio<1, 90>>;
  const std::int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock::now().time_since_epoch()).count();
  const std::int64_t frame = now_ms * 90 / 1000 + 3;
  EXPECT_FALSE(room.cv.wait_until(lock, std::chrono::time_point<clock, frames>(frames(frame)), pred));
  const auto after = std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now().time_since_epoch());
  EXPECT_GE(static_cast<long double>(after.count()), static_cast<long double>(frame) * 1e9L / 90);
}

TYPED_TEST(WaitUntil, FarDeadlinesWaitWithoutOverflowAndWakeOnNotify) {
  using clock = TypeParam;
  EXPECT_TRUE(wakes_on_notify([](waiting_room& r, lock_type& lock) {
    return r.cv.wait_until(lock, clock::time_point::max()) == quorl::cv_status::no_timeout;
  }));
  EXPECT_TRUE(wakes_on_notify([](waiting_room& r, lock_type& lock) {
    return r.cv.wait_until(lock, std::chrono::time_point<clock, std::chrono::hours>::max(),
                           [&] { return r.ready; });
  }));
}

}  // namespace
