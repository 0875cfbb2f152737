// The caller-facing thread handle: typed join errors, the terminating
// misuses, timed joins with durations and deadlines of several clocks,
// identities, swapping, argument passing, and interruption of a thread
// blocked in each kind of blocking call.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iomanip>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "quorl/quorl.hpp"
#include "support/handshake.hpp"

namespace {

using test_support::clock_names;
using test_support::gate;
using test_support::half_speed_clock;
using test_support::join_or_abort;
using test_support::wait_until_blocked;

using namespace std::chrono_literals;

// The error number of the thread_exception that `f` throws, if its dynamic
// type is `Expected`; -1 for anything else.
template <class Expected>
int thrown_error(const std::function<void()>& f) {
  try {
    f();
  } catch (const quorl::thread_exception& e) {
    return dynamic_cast<const Expected*>(&e) != nullptr ? e.code().value() : -1;
  }
  return -1;
}

// Runs `join_op` from a library thread against a target that keeps running
// until the joiner is seen blocked, then lets the target end. Returns what
// join_op returned; the target must be joined by then.
bool joined_after_blocking(const std::function<bool(quorl::thread&)>& join_op) {
  gate release;
  quorl::thread target([&] { release.wait(); });
  std::atomic<bool> finished{false};
  bool result = false;
  quorl::thread joiner([&] {
    result = join_op(target);
    finished = true;
  });
  EXPECT_TRUE(wait_until_blocked(joiner, &finished)) << "the join returned without waiting";
  release.open();
  join_or_abort(joiner);
  EXPECT_FALSE(target.joinable());
  if (target.joinable()) target.join();
  return result;
}

struct join_form {
  const char* name;
  std::function<void(quorl::thread&)> join;
};

const join_form join_forms[] = {
    {"join", [](quorl::thread& t) { t.join(); }},
    {"try_join_for", [](quorl::thread& t) { t.try_join_for(1ms); }},
    {"try_join_until", [](quorl::thread& t) { t.try_join_until(std::chrono::steady_clock::now() + 1ms); }},
};

TEST(ThreadJoin, EmptyHandleThrowsInvalidArgument) {
  for (const join_form& form : join_forms) {
    SCOPED_TRACE(form.name);
    quorl::thread empty;
    EXPECT_EQ(thrown_error<quorl::invalid_thread_argument>([&] { form.join(empty); }), EINVAL);
    // The same for a handle emptied by a successful join.
    quorl::thread joined([] {});
    joined.join();
    EXPECT_EQ(thrown_error<quorl::invalid_thread_argument>([&] { form.join(joined); }), EINVAL);
  }
}

TEST(ThreadJoin, SelfJoinThrowsDeadlockAndLeavesTheHandleJoinable) {
  for (const join_form& form : join_forms) {
    SCOPED_TRACE(form.name);
    gate started;
    quorl::thread self;
    int error = 0;
    bool still_joinable = false;
    self = quorl::thread([&] {
      started.wait();  // until `self` refers to this thread
      error = thrown_error<quorl::thread_resource_error>([&] { form.join(self); });
      still_joinable = self.joinable();
    });
    started.open();
    self.join();
    EXPECT_EQ(error, EDEADLK);
    EXPECT_TRUE(still_joinable);
  }
}

TEST(ThreadJoin, JoinErrorsAreSystemErrors) {
  quorl::thread empty;
  try {
    empty.join();
    FAIL() << "no exception";
  } catch (const quorl::system::system_error& e) {
    EXPECT_EQ(e.code().value(), EINVAL);
    EXPECT_NE(std::string(e.what()).find("join"), std::string::npos) << e.what();
  }
}

TEST(ThreadMove, MovedFromHandleIsNotJoinable) {
  gate release;
  quorl::thread source([&] { release.wait(); });
  const quorl::thread::id id = source.get_id();

  quorl::thread constructed(std::move(source));
  EXPECT_FALSE(source.joinable());
  EXPECT_EQ(source.get_id(), quorl::thread::id());
  ASSERT_TRUE(constructed.joinable());

  quorl::thread assigned;
  assigned = std::move(constructed);
  EXPECT_FALSE(constructed.joinable());
  ASSERT_TRUE(assigned.joinable());
  EXPECT_EQ(assigned.get_id(), id);

  release.open();
  assigned.join();
  EXPECT_FALSE(assigned.joinable());
}

TEST(ThreadDeathTest, DestroyingAJoinableHandleTerminates) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_DEATH({ quorl::thread t([] {}); }, "");
}

TEST(ThreadDeathTest, MoveAssigningOntoAJoinableHandleTerminates) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_DEATH(
      {
        quorl::thread target([] {});
        quorl::thread source([] {});
        target = std::move(source);
      },
      "");
}

struct timed_join_case {
  const char* name;
  std::function<bool(quorl::thread&)> try_join;
};

TEST(ThreadTimedJoin, ZeroAndNegativeTimeoutsReturnAtOnceOnARunningThread) {
  const timed_join_case cases[] = {
      {"zero", [](quorl::thread& t) { return t.try_join_for(0ns); }},
      {"minus one second", [](quorl::thread& t) { return t.try_join_for(-1s); }},
      {"nanoseconds::min", [](quorl::thread& t) { return t.try_join_for(std::chrono::nanoseconds::min()); }},
      {"hours::min", [](quorl::thread& t) { return t.try_join_for(std::chrono::hours::min()); }},
      {"negative double seconds",
       [](quorl::thread& t) { return t.try_join_for(std::chrono::duration<double>(-0.5)); }},
  };
  gate release;
  quorl::thread running([&] { release.wait(); });
  for (const timed_join_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.try_join(running));
    EXPECT_TRUE(running.joinable());
  }
  release.open();
  running.join();
}

TEST(ThreadTimedJoin, ZeroTimeoutJoinsAThreadThatHasFinished) {
  std::atomic<bool> done{false};
  quorl::thread t([&] { done = true; });
  // The thread sets `done` before it finishes; spin until the join succeeds.
  while (!done) quorl::this_thread::yield();
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  bool joined = false;
  while (!joined && std::chrono::steady_clock::now() < give_up) joined = t.try_join_for(0ms);
  EXPECT_TRUE(joined);
  EXPECT_FALSE(t.joinable());
  if (t.joinable()) t.join();
}

TEST(ThreadTimedJoin, HugeTimeoutsWaitWithoutOverflowAndJoin) {
  const timed_join_case cases[] = {
      {"hours::max", [](quorl::thread& t) { return t.try_join_for(std::chrono::hours::max()); }},
      {"nanoseconds::max", [](quorl::thread& t) { return t.try_join_for(std::chrono::nanoseconds::max()); }},
      {"double seconds max",
       [](quorl::thread& t) {
         return t.try_join_for(std::chrono::duration<double>(std::numeric_limits<double>::max()));
       }},
      {"double infinity",
       [](quorl::thread& t) {
         return t.try_join_for(std::chrono::duration<double>(std::numeric_limits<double>::infinity()));
       }},
  };
  for (const timed_join_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(joined_after_blocking(c.try_join));
  }
}

TEST(ThreadTimedJoin, ElapsedTimeoutReturnsFalseOnlyAfterTheDuration) {
  gate release;
  quorl::thread running([&] { release.wait(); });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(running.try_join_for(20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  release.open();
  EXPECT_TRUE(running.try_join_for(1h));
}

template <class Clock>
class ThreadJoinUntil : public ::testing::Test {};
using deadline_clocks =
    ::testing::Types<std::chrono::system_clock, std::chrono::steady_clock, half_speed_clock>;
TYPED_TEST_SUITE(ThreadJoinUntil, deadline_clocks, clock_names);

TYPED_TEST(ThreadJoinUntil, PassedDeadlinesReturnAtOnce) {
  using clock = TypeParam;
  gate release;
  quorl::thread running([&] { release.wait(); });
  EXPECT_FALSE(running.try_join_until(clock::now()));
  EXPECT_FALSE(running.try_join_until(clock::now() - 1h));
  EXPECT_FALSE(running.try_join_until(clock::time_point::min()));
  EXPECT_FALSE(running.try_join_until(std::chrono::time_point<clock, std::chrono::hours>::min()));
  EXPECT_TRUE(running.joinable());
  release.open();
  running.join();
}

TYPED_TEST(ThreadJoinUntil, TimesOutOnlyOnceTheDeadlineHasPassedOnItsClock) {
  using clock = TypeParam;
  gate release;
  quorl::thread running([&] { release.wait(); });
  const auto deadline = clock::now() + 20ms;
  EXPECT_FALSE(running.try_join_until(deadline));
  EXPECT_GE(clock::now(), deadline);
  release.open();
  running.join();
}

TYPED_TEST(ThreadJoinUntil, FarDeadlinesWaitWithoutOverflowAndJoin) {
  using clock = TypeParam;
  EXPECT_TRUE(
      joined_after_blocking([](quorl::thread& t) { return t.try_join_until(clock::time_point::max()); }));
  EXPECT_TRUE(joined_after_blocking([](quorl::thread& t) {
    return t.try_join_until(std::chrono::time_point<clock, std::chrono::hours>::max());
  }));
}

TEST(ThreadId, IdentifiesTheThreadInsideAndOutside) {
  gate release;
  quorl::thread::id inside;
  quorl::thread t([&] {
    release.wait();
    inside = quorl::this_thread::get_id();
  });
  const quorl::thread::id outside = t.get_id();
  release.open();
  t.join();
  EXPECT_EQ(inside, outside);
  EXPECT_NE(outside, quorl::this_thread::get_id());
  EXPECT_NE(outside, quorl::thread::id());
  EXPECT_EQ(t.get_id(), quorl::thread::id()) << "a joined handle refers to no thread";
  EXPECT_EQ(quorl::thread().get_id(), quorl::thread::id());
  EXPECT_NE(quorl::this_thread::get_id(), quorl::thread::id());
}

TEST(ThreadId, IsOrderedHashableAndPrintable) {
  gate release;
  quorl::thread a([&] { release.wait(); });
  quorl::thread b([&] { release.wait(); });
  const quorl::thread::id ia = a.get_id();
  const quorl::thread::id ib = b.get_id();
  EXPECT_NE(ia, ib);
  EXPECT_TRUE((ia < ib) != (ib < ia));
  EXPECT_TRUE(ia <= ia && ia >= ia);

  const std::unordered_set<quorl::thread::id> ids{ia, ib, ia, quorl::this_thread::get_id()};
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(std::hash<quorl::thread::id>()(ia), std::hash<quorl::thread::id>()(a.get_id()));

  std::ostringstream none;
  none << quorl::thread::id();
  EXPECT_EQ(none.str(), "{Not-any-thread}");
  std::ostringstream printed_a;
  std::ostringstream printed_b;
  printed_a << ia << ' ' << 10;  // the id leaves the stream in decimal
  printed_b << ib;
  EXPECT_NE(printed_a.str().substr(0, printed_a.str().find(' ')), printed_b.str());
  EXPECT_EQ(printed_a.str().substr(printed_a.str().find(' ')), " 10");

  release.open();
  a.join();
  b.join();
}

// The comparisons are namespace-scope functions of quorl, not only found
// through the argument, so they can be named and taken by address.
TEST(ThreadId, ComparisonsAreFunctionsOfTheNamespace) {
  using id = quorl::thread::id;
  const id self = quorl::this_thread::get_id();
  const id none;
  bool (*const less)(id, id) noexcept = &quorl::operator<;
  EXPECT_TRUE(quorl::operator==(self, self));
  EXPECT_TRUE(quorl::operator!=(self, none));
  EXPECT_EQ(less(none, self), quorl::operator>(self, none));
  EXPECT_EQ(quorl::operator<=(none, self), !quorl::operator>(none, self));
  EXPECT_TRUE(quorl::operator>=(self, self));
  EXPECT_EQ(std::hash<id>()(self), std::hash<id>()(quorl::this_thread::get_id()));
}

// Printing fills the stream's width as one field, with its fill and
// adjustment, resets the width, and keeps the other flags.
TEST(ThreadId, PrintingFollowsWidthFillAndAdjustment) {
  std::ostringstream plain;
  plain << quorl::this_thread::get_id();
  const std::string text = plain.str();
  ASSERT_FALSE(text.empty());
  ASSERT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;

  struct row {
    const char* what;
    std::ios_base::fmtflags adjust;
    std::streamsize width;
    std::string expected;
  };
  const std::size_t pad = 4;
  const row rows[] = {
      {"right by default", std::ios_base::fmtflags(), std::streamsize(text.size() + pad),
       std::string(pad, '*') + text},
      {"left", std::ios_base::left, std::streamsize(text.size() + pad), text + std::string(pad, '*')},
      {"internal pads in front", std::ios_base::internal, std::streamsize(text.size() + pad),
       std::string(pad, '*') + text},
      {"narrower than the text", std::ios_base::left, 1, text},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    std::ostringstream out;
    out.setf(r.adjust, std::ios_base::adjustfield);
    out.setf(std::ios_base::showbase | std::ios_base::uppercase);
    out << std::setfill('*') << std::setw(r.width) << quorl::this_thread::get_id() << '|' << 10;
    EXPECT_EQ(out.str(), r.expected + "|10");
  }

  std::wostringstream wide;
  wide << std::setfill(L'-') << std::setw(20) << quorl::thread::id();
  EXPECT_EQ(wide.str(), L"----{Not-any-thread}");
}

TEST(ThreadSwap, MemberAndFreeSwapExchangeThreads) {
  gate release;
  quorl::thread a([&] { release.wait(); });
  quorl::thread b;
  const quorl::thread::id ia = a.get_id();
  a.swap(b);
  EXPECT_FALSE(a.joinable());
  EXPECT_EQ(b.get_id(), ia);
  swap(a, b);
  EXPECT_EQ(a.get_id(), ia);
  EXPECT_FALSE(b.joinable());
  release.open();
  a.join();
}

struct counter {
  int total = 0;
  void add(int n) { total += n; }
};

TEST(ThreadCallable, ArgumentsAreDecayCopiedAndMovedIn) {
  // Copied: changing the caller's string after the start does not reach
  // the thread, which runs only after the change.
  gate release;
  std::string text = "before";
  std::string seen;
  quorl::thread copies(
      [&](std::string s) {
        release.wait();
        seen = std::move(s);
      },
      text);
  text = "after";
  release.open();
  copies.join();
  EXPECT_EQ(seen, "before");

  // Moved: a move-only argument and a move-only callable.
  auto value = std::make_unique<int>(7);
  int received = 0;
  quorl::thread moves([&](std::unique_ptr<int> p) { received = *p; }, std::move(value));
  moves.join();
  EXPECT_EQ(received, 7);
  EXPECT_EQ(value, nullptr);
  auto owned = std::make_unique<int>(8);
  quorl::thread move_only_callable([p = std::move(owned), &received] { received = *p; });
  move_only_callable.join();
  EXPECT_EQ(received, 8);

  // Member function pointers, with a pointer to the object and with a copy.
  counter c;
  quorl::thread through_pointer(&counter::add, &c, 5);
  through_pointer.join();
  EXPECT_EQ(c.total, 5);
  quorl::thread through_copy(&counter::add, c, 100);
  through_copy.join();
  EXPECT_EQ(c.total, 5);
  quorl::thread through_reference(&counter::add, std::ref(c), 1);
  through_reference.join();
  EXPECT_EQ(c.total, 6);

  // An array argument decays to a pointer (string literals outlive the thread).
  const char* decayed = nullptr;
  quorl::thread arrays([&](const char* s) { decayed = s; }, "literal");
  arrays.join();
  EXPECT_STREQ(decayed, "literal");
}

// What a blocking operation may use: a mutex and condition that nobody
// notifies, and a second thread that stays running until released.
struct blocking_scene {
  quorl::mutex m;
  quorl::condition_variable cv;
  gate release;
  quorl::thread other;
};

struct blocking_operation {
  const char* name;
  void (*block)(blocking_scene&);
};

TEST(ThreadInterruption, InterruptingABlockedThreadDeliversThreadInterrupted) {
  const blocking_operation operations[] = {
      {"this_thread::sleep_for", [](blocking_scene&) { quorl::this_thread::sleep_for(1h); }},
      {"condition_variable::wait_for",
       [](blocking_scene& s) {
         quorl::unique_lock<quorl::mutex> lock(s.m);
         s.cv.wait_for(lock, 1h, [] { return false; });
       }},
      {"thread::try_join_for", [](blocking_scene& s) { s.other.try_join_for(1h); }},
      {"thread::join", [](blocking_scene& s) { s.other.join(); }},
  };
  for (const blocking_operation& op : operations) {
    SCOPED_TRACE(op.name);
    blocking_scene scene;
    scene.other = quorl::thread([&] { scene.release.wait(); });
    std::atomic<bool> finished{false};
    bool interrupted = false;
    quorl::thread blocked([&] {
      try {
        op.block(scene);
      } catch (const quorl::thread_interrupted&) {
        interrupted = true;
      }
      finished = true;
    });
    EXPECT_TRUE(wait_until_blocked(blocked, &finished));
    blocked.interrupt();
    join_or_abort(blocked);
    EXPECT_TRUE(interrupted);
    // An interrupted join leaves the joined handle joinable.
    scene.release.open();
    ASSERT_TRUE(scene.other.joinable());
    scene.other.join();
  }
}

}  // namespace
