// SPDX-License-Identifier: Apache-2.0
// Deadlocks found while they happen: cycles through the waits that know
// their holder, each reported once with its threads; no report for waits
// that only chain, nor for a lock order that was merely inverted earlier.
// Each deadlock is ended by interrupting one of its threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "debug/debug_support.hpp"
#include "quorl/quorl.hpp"
#include "support/handshake.hpp"
#include "support/sanitizer.hpp"

namespace {

using quorl::debug::deadlock;
using quorl::debug::wait_kind;
using test_support::gate;

std::set<quorl::thread_id> ids_of(const deadlock& d) {
  std::set<quorl::thread_id> ids;
  for (const auto& t : d.threads) ids.insert(t.id);
  return ids;
}

std::multiset<wait_kind> kinds_of(const deadlock& d) {
  std::multiset<wait_kind> kinds;
  for (const auto& t : d.threads) kinds.insert(t.wait.kind);
  return kinds;
}

// Locks `first`, waits for the partner to hold its own, then locks `second`
// (an interruption point while it waits) until interrupted.
void lock_in_order(quorl::shared_mutex& first, quorl::shared_mutex& second, gate& mine, gate& partner) {
  quorl::unique_lock<quorl::shared_mutex> a(first);
  mine.open();
  ASSERT_TRUE(partner.wait());
  try {
    quorl::unique_lock<quorl::shared_mutex> b(second);
  } catch (const quorl::thread_interrupted&) {
  }
}

TEST(FindDeadlocks, TwoThreadsCrossingSharedMutexes) {
  quorl::shared_mutex a;
  quorl::shared_mutex b;
  gate t1_holds;
  gate t2_holds;
  quorl::thread t1([&] { lock_in_order(a, b, t1_holds, t2_holds); });
  quorl::thread t2([&] { lock_in_order(b, a, t2_holds, t1_holds); });
  const std::vector<deadlock> found = debug_support::await_deadlocks(1);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(ids_of(found[0]), (std::set<quorl::thread_id>{t1.get_id(), t2.get_id()}));
  EXPECT_EQ(kinds_of(found[0]),
            (std::multiset<wait_kind>{wait_kind::shared_mutex_exclusive, wait_kind::shared_mutex_exclusive}));
  std::ostringstream text;
  text << found[0];
  EXPECT_NE(text.str().find("deadlock of 2 threads"), std::string::npos) << text.str();
  t1.interrupt();  // t1 gives a up: t2 takes it and leaves, then t1 leaves
  t1.join();
  t2.join();
  EXPECT_TRUE(quorl::debug::find_deadlocks().empty());
}

// t1 holds a timed_mutex and joins t2; t2 waits for a future whose task
// runs on t3; the task wants the timed_mutex.
TEST(FindDeadlocks, ThreeThreadsThroughAJoinAFutureAndATimedMutex) {
  quorl::timed_mutex m;
  quorl::packaged_task<int()> task([&m] {
    quorl::lock_guard<quorl::timed_mutex> hold(m);
    return 1;
  });
  quorl::future<int> result = task.get_future();
  quorl::thread t2([&result] { (void)result.wait(); });
  gate t1_holds;
  quorl::thread t1([&] {
    quorl::unique_lock<quorl::timed_mutex> hold(m);
    t1_holds.open();
    try {
      t2.join();
    } catch (const quorl::thread_interrupted&) {
    }
  });
  ASSERT_TRUE(t1_holds.wait());
  quorl::thread t3([&task] { task(); });
  const std::vector<deadlock> found = debug_support::await_deadlocks(1);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(ids_of(found[0]), (std::set<quorl::thread_id>{t1.get_id(), t2.get_id(), t3.get_id()}));
  EXPECT_EQ(kinds_of(found[0]),
            (std::multiset<wait_kind>{wait_kind::join, wait_kind::future, wait_kind::mutex}));
  t1.interrupt();  // its join ends, it lets the mutex go, the task finishes, t2 ends
  t1.join();
  t3.join();
  t2.join();
}

// The thread running a scope waits for its member, which joins that thread.
TEST(FindDeadlocks, AThreadJoiningItselfThroughAScope) {
  quorl::thread owner;
  gate owner_started;
  owner = quorl::thread([&] {
    ASSERT_TRUE(owner_started.wait());
    quorl::scope([&](quorl::thread_scope& s) { s.spawn([&] { owner.join(); }); });
  });
  const quorl::thread_id owner_id = owner.get_id();
  owner_started.open();
  const std::vector<deadlock> found = debug_support::await_deadlocks(1);
  ASSERT_EQ(found.size(), 1u);
  // The scope's end joins each member.
  EXPECT_EQ(kinds_of(found[0]), (std::multiset<wait_kind>{wait_kind::join, wait_kind::join}));
  EXPECT_EQ(ids_of(found[0]).count(owner_id), 1u);
  // Interrupting the scope's thread interrupts its member, whose join ends.
  owner.interrupt();
  owner.join();
}

// No cycle: a chain of waits that ends at a running thread, and an order
// of two locks inverted only in the past.
TEST(FindDeadlocks, NothingForChainsAndPastLockOrders) {
  quorl::mutex a;
  quorl::mutex b;
  // ThreadSanitizer reports the inverted order itself: its detector works
  // from lock-order history, the shape this test shows is no deadlock.
  if (!test_support::under_thread_sanitizer) {
    {
      quorl::lock_guard<quorl::mutex> x(a);
      quorl::lock_guard<quorl::mutex> y(b);
    }
    quorl::thread inverted([&] {
      quorl::lock_guard<quorl::mutex> y(b);
      quorl::lock_guard<quorl::mutex> x(a);
    });
    inverted.join();
  }
  quorl::unique_lock<quorl::mutex> held(a);
  quorl::thread waiter([&] { quorl::lock_guard<quorl::mutex> x(a); });
  quorl::thread second([&] { waiter.join(); });
  ASSERT_TRUE(debug_support::await_entry(second.get_id(), [](const quorl::debug::thread_info& t) {
                return t.blocked && t.wait.kind == wait_kind::join;
              }).has_value());
  ASSERT_TRUE(debug_support::await_blocked(waiter.get_id(), wait_kind::mutex, &a).has_value());
  EXPECT_TRUE(quorl::debug::find_deadlocks().empty());
  held.unlock();
  second.join();
}

// The watchdog reports a cycle once however long it lasts, and a new one
// when it appears.
TEST(DeadlockWatchdog, ReportsEachCycleOnce) {
  quorl::mutex reports_guard;
  std::vector<std::set<quorl::thread_id>> reports;
  quorl::condition_variable reported;
  quorl::debug::deadlock_watchdog watchdog(std::chrono::milliseconds(1), [&](const deadlock& d) {
    quorl::lock_guard<quorl::mutex> hold(reports_guard);
    reports.push_back(ids_of(d));
    reported.notify_all();
  });
  auto await_reports = [&](std::size_t count) {
    quorl::unique_lock<quorl::mutex> lock(reports_guard);
    const auto give_up = std::chrono::steady_clock::now() + test_support::guard_timeout;
    while (reports.size() < count) {
      if (reported.wait_until(lock, give_up) == quorl::cv_status::timeout) break;
    }
    return reports;
  };
  auto deadlock_pair = [](quorl::shared_mutex& a, quorl::shared_mutex& b, gate& g1, gate& g2,
                          quorl::thread& t1, quorl::thread& t2) {
    t1 = quorl::thread([&] { lock_in_order(a, b, g1, g2); });
    t2 = quorl::thread([&] { lock_in_order(b, a, g2, g1); });
  };
  quorl::shared_mutex a, b, c, d;
  gate g1, g2, g3, g4;
  quorl::thread t1, t2, t3, t4;
  deadlock_pair(a, b, g1, g2, t1, t2);
  ASSERT_EQ(await_reports(1).size(), 1u);
  // The first cycle lasts while the second forms and is found: scanned
  // many times over, it is still reported once.
  deadlock_pair(c, d, g3, g4, t3, t4);
  const auto seen = await_reports(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (std::set<quorl::thread_id>{t1.get_id(), t2.get_id()}));
  EXPECT_EQ(seen[1], (std::set<quorl::thread_id>{t3.get_id(), t4.get_id()}));
  for (quorl::thread* t : {&t1, &t3}) t->interrupt();
  for (quorl::thread* t : {&t1, &t2, &t3, &t4}) t->join();
}

}  // namespace
