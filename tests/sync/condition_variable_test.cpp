// SPDX-License-Identifier: Apache-2.0
// condition_variable: misuse, deadlines, wake-ups, and the waits as
// interruption points (on library threads, whose interruption is enabled).
#include "quorl/sync/condition_variable.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "quorl/interruption/interruption.hpp"
#include "quorl/sync/mutex.hpp"
#include "quorl/sync/unique_lock.hpp"
#include "quorl/system/exceptions.hpp"
#include "quorl/thread/thread.hpp"
#include "support/handshake.hpp"

namespace {

using namespace std::chrono_literals;
using lock_t = quorl::unique_lock<quorl::mutex>;

// Guards every handshake below against a hang; never reached when the code
// under test is right.
constexpr std::chrono::seconds hang_guard = test_support::guard_timeout;

timespec clock_in(clockid_t clock, std::chrono::nanoseconds offset) {
  timespec now{};
  clock_gettime(clock, &now);
  const auto total = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec) + offset;
  const auto secs = std::chrono::floor<std::chrono::seconds>(total);
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(secs.count());
  ts.tv_nsec = static_cast<long>((total - secs).count());
  return ts;
}
quorl::detail::real_platform_timepoint real_in(std::chrono::nanoseconds offset) {
  return {clock_in(CLOCK_REALTIME, offset)};
}
// The library's own wait on a deadline value, which the monotonic deadlines take.
using cv_access = quorl::detail::condition_variable_access;

// A deadline on the monotonic clock; a negative offset is one already passed.
quorl::detail::deadline mono_in(std::chrono::nanoseconds offset) {
  return quorl::detail::deadline::after(offset);
}

bool is_locked(quorl::mutex& m) {
  if (!m.try_lock()) return true;
  m.unlock();
  return false;
}

// True when no wait is counted in `cv`: every wait that began has ended.
bool no_wait_counted(quorl::condition_variable& cv) {
  return quorl::detail::condition_variable_access::waiters(cv).load() == 0;
}

struct registration {
  const void* cond;
};
registration registration_of(quorl::detail::thread_data_base& record) {
  quorl::lock_guard<quorl::mutex> hold(record.state_mutex);
  return {record.waiting_word.load()};
}
registration own_registration() { return registration_of(*quorl::detail::get_current_thread_data()); }

// Polls the target's record until its wait on `cv` is registered, i.e. it is
// between checker construction and unregistration: blocked, or about to be.
bool await_registration(const quorl::thread& t, quorl::condition_variable& cv) {
  const quorl::shared_ptr<quorl::detail::thread_data_base> record = t.get_thread_info();
  if (!record) return false;
  const auto give_up = std::chrono::steady_clock::now() + hang_guard;
  while (std::chrono::steady_clock::now() < give_up) {
    const registration r = registration_of(*record);
    if (r.cond == cv.native_handle()) return true;
    std::this_thread::yield();
  }
  return false;
}

using test_support::gate;

using test_support::on_library_thread;

// One form of wait; `blocks` is false for those whose deadline has passed.
struct wait_kind {
  const char* name;
  bool blocks;
  std::function<void(quorl::condition_variable&, lock_t&)> wait;
};

const wait_kind wait_kinds[] = {
    {"wait", true, [](quorl::condition_variable& cv, lock_t& l) { cv.wait(l); }},
    {"do_wait_until_real", true,
     [](quorl::condition_variable& cv, lock_t& l) { cv.do_wait_until(l, real_in(60s)); }},
    {"do_wait_until_mono", true,
     [](quorl::condition_variable& cv, lock_t& l) { cv_access::wait_toward(cv, l, mono_in(60s)); }},
    {"wait_for", true, [](quorl::condition_variable& cv, lock_t& l) { cv.wait_for(l, 60s); }},
    {"do_wait_until_real_past", false,
     [](quorl::condition_variable& cv, lock_t& l) { cv.do_wait_until(l, real_in(-1s)); }},
    {"do_wait_until_mono_past", false,
     [](quorl::condition_variable& cv, lock_t& l) { cv_access::wait_toward(cv, l, mono_in(-1s)); }},
};

void PrintTo(const wait_kind& c, std::ostream* os) { *os << c.name; }

std::string kind_name(const ::testing::TestParamInfo<wait_kind>& info) { return info.param.name; }

std::vector<wait_kind> blocking_kinds() {
  std::vector<wait_kind> kinds;
  for (const wait_kind& k : wait_kinds) {
    if (k.blocks) kinds.push_back(k);
  }
  return kinds;
}

// ---------------------------------------------------------------------------
// Every form of wait.

class ConditionWaitAnyForm : public ::testing::TestWithParam<wait_kind> {};

// A misused lock is reported before any waiting, and the registration made
// for the wait is gone again.
TEST_P(ConditionWaitAnyForm, MisusedLockThrowsLockErrorAndLeavesNoRegistration) {
  on_library_thread([] {
    struct {
      const char* what;
      bool has_mutex;
      const char* message;
    } const misuses[] = {
        {"not owning", true, "quorl unique_lock doesn't own the mutex"},
        {"empty", false, "quorl unique_lock has no mutex"},
    };
    for (const auto& misuse : misuses) {
      SCOPED_TRACE(misuse.what);
      quorl::mutex m;
      quorl::condition_variable cv;
      lock_t lock = misuse.has_mutex ? lock_t(m, quorl::defer_lock) : lock_t();
      try {
        GetParam().wait(cv, lock);
        ADD_FAILURE() << "no lock_error";
      } catch (const quorl::lock_error& e) {
        EXPECT_EQ(e.code().value(), EPERM);
        EXPECT_EQ(std::string(e.what()), std::string(misuse.message) + ": " + std::strerror(EPERM));
      }
      EXPECT_FALSE(lock.owns_lock());
      EXPECT_FALSE(is_locked(m));
      EXPECT_TRUE(no_wait_counted(cv));
      const registration r = own_registration();
      EXPECT_EQ(r.cond, nullptr);
    }
  });
}

// A pending request ends the wait before the caller's lock is touched: the
// lock is as it was (so a non-owning lock gives thread_interrupted, not
// lock_error), the request is consumed and nothing stays registered.
TEST_P(ConditionWaitAnyForm, PendingRequestThrowsAtTheStart) {
  for (const bool owning : {true, false}) {
    SCOPED_TRACE(owning ? "owning lock" : "non-owning lock");
    gate requested;
    bool threw = false;
    quorl::thread t([&] {
      ASSERT_TRUE(requested.wait());
      ASSERT_TRUE(quorl::this_thread::interruption_requested());
      quorl::mutex m;
      quorl::condition_variable cv;
      lock_t lock(m, quorl::defer_lock);
      if (owning) lock.lock();
      try {
        GetParam().wait(cv, lock);
      } catch (const quorl::thread_interrupted&) {
        threw = true;
      } catch (...) {
        ADD_FAILURE() << "not thread_interrupted";
      }
      EXPECT_EQ(lock.owns_lock(), owning);
      EXPECT_EQ(is_locked(m), owning);
      EXPECT_TRUE(no_wait_counted(cv));
      EXPECT_FALSE(quorl::this_thread::interruption_requested());
      EXPECT_EQ(own_registration().cond, nullptr);
    });
    t.interrupt();
    requested.open();
    t.join();
    EXPECT_TRUE(threw);
  }
}

INSTANTIATE_TEST_SUITE_P(All, ConditionWaitAnyForm, ::testing::ValuesIn(wait_kinds), kind_name);

// ---------------------------------------------------------------------------
// Forms that block.

class ConditionWaitBlockingForm : public ::testing::TestWithParam<wait_kind> {};

// A request wakes a registered waiter, which retakes the caller's lock and
// throws; the request is consumed and the registration removed.
TEST_P(ConditionWaitBlockingForm, RequestWakesABlockedWaiter) {
  quorl::mutex m;
  quorl::condition_variable cv;
  bool threw = false;
  bool owned_when_thrown = false;
  bool give_up = false;  // guarded by m; set only if the request fails to end the wait
  quorl::thread t([&] {
    lock_t lock(m);
    try {
      while (!give_up) GetParam().wait(cv, lock);
    } catch (const quorl::thread_interrupted&) {
      threw = true;
      owned_when_thrown = lock.owns_lock();
    }
    EXPECT_FALSE(quorl::this_thread::interruption_requested());
    const registration r = own_registration();
    EXPECT_EQ(r.cond, nullptr);
  });
  const bool registered = await_registration(t, cv);
  t.interrupt();  // also ends the thread if the wait was never seen
  if (!t.try_join_for(hang_guard)) {
    ADD_FAILURE() << "the request did not end the wait";
    {
      lock_t lock(m);
      give_up = true;
    }
    cv.notify_all();
    t.join();
  }
  EXPECT_TRUE(registered);
  EXPECT_TRUE(threw);
  EXPECT_TRUE(owned_when_thrown);
  EXPECT_FALSE(is_locked(m));
}

// With interruption disabled the wait is not registered, so a request
// neither wakes nor ends it; a notification does, and the request stays
// pending until interruption is enabled again.
TEST_P(ConditionWaitBlockingForm, DisabledInterruptionLeavesTheRequestPending) {
  quorl::mutex m;
  quorl::condition_variable cv;
  quorl::condition_variable to_main;
  bool waiting = false;
  bool notified = false;
  bool interrupted_in_wait = false;
  bool pending_after_wait = false;
  bool delivered_after_scope = false;
  quorl::thread t([&] {
    {
      quorl::this_thread::disable_interruption masked;
      lock_t lock(m);
      waiting = true;
      to_main.notify_all();
      try {
        while (!notified) GetParam().wait(cv, lock);
      } catch (const quorl::thread_interrupted&) {
        interrupted_in_wait = true;
      }
      pending_after_wait = quorl::this_thread::interruption_requested();
      EXPECT_NO_THROW(quorl::this_thread::interruption_point());
    }
    try {
      quorl::this_thread::interruption_point();
    } catch (const quorl::thread_interrupted&) {
      delivered_after_scope = true;
    }
  });
  {
    lock_t lock(m);
    const auto deadline = real_in(hang_guard);
    while (!waiting && to_main.do_wait_until(lock, deadline)) {
    }
    EXPECT_TRUE(waiting);
    // The waiter gave `m` up inside its wait, so it is waiting now.
    EXPECT_EQ(registration_of(*t.get_thread_info()).cond, nullptr);
  }
  t.interrupt();
  EXPECT_TRUE(t.interruption_requested());
  {
    lock_t lock(m);
    notified = true;
  }
  cv.notify_all();
  t.join();
  EXPECT_FALSE(interrupted_in_wait);
  EXPECT_TRUE(pending_after_wait);
  EXPECT_TRUE(delivered_after_scope);
}

INSTANTIATE_TEST_SUITE_P(All, ConditionWaitBlockingForm, ::testing::ValuesIn(blocking_kinds()), kind_name);

// ---------------------------------------------------------------------------
// Timed waits.

struct timed_kind {
  const char* name;
  std::function<bool(quorl::condition_variable&, lock_t&, std::chrono::nanoseconds)> wait_for;
};

const timed_kind timed_kinds[] = {
    {"real", [](quorl::condition_variable& cv, lock_t& l,
                std::chrono::nanoseconds d) { return cv.do_wait_until(l, real_in(d)); }},
    {"mono", [](quorl::condition_variable& cv, lock_t& l,
                std::chrono::nanoseconds d) { return cv_access::wait_toward(cv, l, mono_in(d)); }},
    {"wait_for",
     [](quorl::condition_variable& cv, lock_t& l, std::chrono::nanoseconds d) {
       return cv.wait_for(l, d) == quorl::cv_status::no_timeout;
     }},
};

void PrintTo(const timed_kind& c, std::ostream* os) { *os << c.name; }

class ConditionWaitTimedForm : public ::testing::TestWithParam<timed_kind> {};

// A deadline that has passed (or the epoch, or a zero duration) times out at
// once and the caller's lock is held again.
TEST_P(ConditionWaitTimedForm, PastDeadlineReturnsFalseWithTheLockHeld) {
  for (const std::chrono::nanoseconds offset : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-1s)}) {
    SCOPED_TRACE(offset.count());
    quorl::mutex m;
    quorl::condition_variable cv;
    lock_t lock(m);
    EXPECT_FALSE(GetParam().wait_for(cv, lock, offset));
    EXPECT_TRUE(lock.owns_lock());
    EXPECT_TRUE(is_locked(m));
    EXPECT_TRUE(no_wait_counted(cv));
  }
}

// A request that arrives during a timed wait without waking it (set under
// the target's state_mutex, no broadcast) wins over the timeout.
TEST_P(ConditionWaitTimedForm, RequestPendingAtTimeoutWinsOverTheTimeout) {
  quorl::mutex m;
  quorl::condition_variable cv;
  std::atomic<bool> planted{false};
  bool threw = false;
  bool returned_despite_request = false;
  quorl::thread t([&] {
    lock_t lock(m);
    // Short waits, repeated until the request is planted in one of them.
    for (int attempt = 0; attempt < 500 && !threw; ++attempt) {
      try {
        GetParam().wait_for(cv, lock, 20ms);
        // The request is planted only while a wait is registered, and that
        // wait must then throw; a normal return after it is a fault.
        if (planted.load()) returned_despite_request = true;
      } catch (const quorl::thread_interrupted&) {
        threw = true;
        EXPECT_TRUE(lock.owns_lock());
      }
    }
  });
  {
    const quorl::shared_ptr<quorl::detail::thread_data_base> record = t.get_thread_info();
    const auto give_up = std::chrono::steady_clock::now() + hang_guard;
    while (!planted.load() && std::chrono::steady_clock::now() < give_up) {
      {
        quorl::lock_guard<quorl::mutex> hold(record->state_mutex);
        if (record->waiting_word.load() == cv.native_handle()) {
          record->interruption_pending = true;
          planted.store(true);
        }
      }
      std::this_thread::yield();
    }
  }
  t.join();
  EXPECT_TRUE(planted.load());
  EXPECT_TRUE(threw);
  EXPECT_FALSE(returned_despite_request);
}

INSTANTIATE_TEST_SUITE_P(All, ConditionWaitTimedForm, ::testing::ValuesIn(timed_kinds),
                         [](const ::testing::TestParamInfo<timed_kind>& info) { return info.param.name; });

TEST(ConditionVariable, DeadlineAtTheClocksEpochTimesOut) {
  quorl::mutex m;
  quorl::condition_variable cv;
  lock_t lock(m);
  EXPECT_FALSE(cv.do_wait_until(lock, quorl::detail::real_platform_timepoint{timespec{0, 0}}));
  EXPECT_FALSE(
      cv_access::wait_toward(cv, lock, quorl::detail::deadline::at(std::chrono::steady_clock::time_point{})));
  EXPECT_TRUE(lock.owns_lock());
}

// ---------------------------------------------------------------------------
// Notification.

TEST(ConditionVariable, NotificationWithoutWaitersIsNotRemembered) {
  quorl::mutex m;
  quorl::condition_variable cv;
  cv.notify_all();
  cv.notify_one();
  EXPECT_TRUE(no_wait_counted(cv));
  lock_t lock(m);
  EXPECT_FALSE(cv.do_wait_until(lock, real_in(0s)));
}

// Waiter and notifier hand a counter back and forth; each side changes the
// state under the caller's mutex and notifies after unlocking it. A lost
// wake-up shows as a timed-out wait whose condition is still false.
void ping_pong(const std::function<void(const std::function<void()>&)>& run_waiter) {
  constexpr int rounds = 2000;
  quorl::mutex m;
  quorl::condition_variable to_waiter;
  quorl::condition_variable to_main;
  int sent = 0;  // guarded by m
  int seen = 0;  // guarded by m
  std::atomic<bool> waiter_lost{false};
  bool main_lost = false;

  auto notify = [](quorl::condition_variable& cv, int round) {
    if (round % 2 == 0) {
      cv.notify_all();
    } else {
      cv.notify_one();
    }
  };
  auto await = [&m](quorl::condition_variable& cv, const std::function<bool()>& ready) {
    lock_t lock(m);
    const auto deadline = real_in(hang_guard);
    while (!ready()) {
      if (!cv.do_wait_until(lock, deadline) && !ready()) return false;
    }
    return true;
  };

  run_waiter([&] {
    for (int round = 1; round <= rounds; ++round) {
      if (!await(to_waiter, [&] { return sent >= round; })) {
        waiter_lost = true;
        return;
      }
      {
        lock_t lock(m);
        seen = round;
      }
      notify(to_main, round);
    }
  });
  for (int round = 1; round <= rounds && !main_lost; ++round) {
    {
      lock_t lock(m);
      sent = round;
    }
    notify(to_waiter, round);
    main_lost = !await(to_main, [&] { return seen >= round || waiter_lost.load(); });
    if (waiter_lost.load()) break;
  }
  if (main_lost) {
    {
      lock_t lock(m);
      sent = rounds;  // lets the waiter run to its end
    }
    to_waiter.notify_all();
  }
  run_waiter(nullptr);  // joins
  EXPECT_FALSE(waiter_lost);
  EXPECT_FALSE(main_lost);
  EXPECT_EQ(seen, rounds);
}

TEST(ConditionVariable, NoLostWakeUpOnALibraryThread) {
  quorl::thread t;
  ping_pong([&t](const std::function<void()>& body) {
    if (body) {
      t = quorl::thread(body);
    } else {
      t.join();
    }
  });
}

TEST(ConditionVariable, NoLostWakeUpOnAForeignThread) {
  std::thread t;
  ping_pong([&t](const std::function<void()>& body) {
    if (body) {
      t = std::thread(body);
    } else {
      t.join();
    }
  });
}

// Tokens handed out one notify_one at a time reach every waiter: each call
// wakes at least one thread that is waiting.
TEST(ConditionVariable, NotifyOneWakesAtLeastOneWaiter) {
  constexpr int waiters = 4;
  quorl::mutex m;
  quorl::condition_variable cv;
  quorl::condition_variable to_main;
  int arrived = 0;
  int tokens = 0;
  int lost = 0;
  std::vector<quorl::thread> threads;
  for (int i = 0; i < waiters; ++i) {
    threads.emplace_back([&] {
      lock_t lock(m);
      ++arrived;
      to_main.notify_all();
      const auto deadline = real_in(hang_guard);
      while (tokens == 0) {
        if (!cv.do_wait_until(lock, deadline) && tokens == 0) {
          ++lost;
          return;
        }
      }
      --tokens;
    });
  }
  {
    lock_t lock(m);
    const auto deadline = real_in(hang_guard);
    while (arrived < waiters && to_main.do_wait_until(lock, deadline)) {
    }
    EXPECT_EQ(arrived, waiters);  // all gave m up inside their waits
  }
  for (int i = 0; i < waiters; ++i) {
    {
      lock_t lock(m);
      ++tokens;
    }
    cv.notify_one();
  }
  for (quorl::thread& t : threads) t.join();
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(tokens, 0);
}

}  // namespace
