// SPDX-License-Identifier: Apache-2.0
// condition_variable_any over three kinds of lock: wake-ups, timeouts, a
// request arriving in a masked wait, misuse of the lock, and destruction
// right after a notify. The interruption rules of every wait with each kind
// of lock are rows of tests/interruption/blocking_points_test.cpp.
#include "quorl/sync/condition_variable_any.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include "quorl/interruption/interruption.hpp"
#include "quorl/sync/mutex.hpp"
#include "quorl/sync/shared_lock.hpp"
#include "quorl/sync/shared_mutex.hpp"
#include "quorl/sync/unique_lock.hpp"
#include "quorl/system/exceptions.hpp"
#include "quorl/thread/thread.hpp"
#include "support/handshake.hpp"

namespace {

using namespace std::chrono_literals;

template <class Mutex, class Lock, class DeferTag>
struct lock_kind {
  using mutex_type = Mutex;
  using lock_type = Lock;
  static Lock deferred(Mutex& m) { return Lock(m, DeferTag{}); }
};
using quorl_unique = lock_kind<quorl::mutex, quorl::unique_lock<quorl::mutex>, quorl::defer_lock_t>;
using quorl_shared =
    lock_kind<quorl::shared_mutex, quorl::shared_lock<quorl::shared_mutex>, quorl::defer_lock_t>;
using std_unique = lock_kind<std::mutex, std::unique_lock<std::mutex>, std::defer_lock_t>;

struct lock_kind_names {
  template <class Kind>
  static std::string GetName(int) {
    if (std::is_same<Kind, quorl_unique>::value) return "quorl_unique_lock";
    if (std::is_same<Kind, quorl_shared>::value) return "quorl_shared_lock";
    return "std_unique_lock";
  }
};

template <class Kind>
class ConditionVariableAny : public ::testing::Test {
 protected:
  using mutex_type = typename Kind::mutex_type;
  using lock_type = typename Kind::lock_type;

  struct wait_form {
    const char* name;
    std::function<void(quorl::condition_variable_any&, lock_type&)> wait;
  };

  // Each form waits until notified: the predicate forms for `ready`.
  std::vector<wait_form> forms(const bool& ready) {
    using cv_t = quorl::condition_variable_any;
    return {
        {"wait", [](cv_t& cv, lock_type& l) { cv.wait(l); }},
        {"wait_pred", [&ready](cv_t& cv, lock_type& l) { cv.wait(l, [&] { return ready; }); }},
        {"wait_for", [](cv_t& cv, lock_type& l) { cv.wait_for(l, 60s); }},
        {"wait_for_pred", [&ready](cv_t& cv, lock_type& l) { cv.wait_for(l, 60s, [&] { return ready; }); }},
        {"wait_until_system",
         [](cv_t& cv, lock_type& l) { cv.wait_until(l, std::chrono::system_clock::now() + 60s); }},
        {"wait_until_steady_pred",
         [&ready](cv_t& cv, lock_type& l) {
           cv.wait_until(l, std::chrono::steady_clock::now() + 60s, [&] { return ready; });
         }},
        {"wait_until_half_speed",
         [](cv_t& cv, lock_type& l) { cv.wait_until(l, test_support::half_speed_clock::now() + 60s); }},
    };
  }

  // What one waiter saw: whether its wait threw thread_interrupted, and
  // whether its lock was held on the way out (returned or thrown).
  struct outcome {
    bool threw = false;
    bool owned = false;
  };

  // A library thread that takes the lock and waits once in `form`.
  quorl::thread start_waiter(const wait_form& form, outcome& out) {
    return quorl::thread([this, &form, &out] {
      lock_type lock(m);
      try {
        form.wait(cv, lock);
      } catch (const quorl::thread_interrupted&) {
        out.threw = true;
      }
      out.owned = lock.owns_lock();
    });
  }

  // Sets a flag the waiters read under `m`.
  void set_under_lock(bool& flag, bool value) {
    std::lock_guard<mutex_type> hold(m);
    flag = value;
  }

  mutex_type m;
  quorl::condition_variable_any cv;
};

using lock_kinds = ::testing::Types<quorl_unique, quorl_shared, std_unique>;
TYPED_TEST_SUITE(ConditionVariableAny, lock_kinds, lock_kind_names);

TYPED_TEST(ConditionVariableAny, NotifyWakesTheWaiterWithTheLockHeld) {
  bool ready = false;
  for (const auto& form : this->forms(ready)) {
    SCOPED_TRACE(form.name);
    this->set_under_lock(ready, false);
    typename TestFixture::outcome out;
    quorl::thread t = this->start_waiter(form, out);
    ASSERT_TRUE(test_support::wait_until_blocked(t));
    this->set_under_lock(ready, true);
    this->cv.notify_one();
    test_support::join_or_abort(t);
    EXPECT_FALSE(out.threw);
    EXPECT_TRUE(out.owned);
  }
}

TYPED_TEST(ConditionVariableAny, TimeoutsReturnWithTheLockHeld) {
  using lock_type = typename TestFixture::lock_type;
  lock_type lock(this->m);
  EXPECT_EQ(this->cv.wait_for(lock, 1ms), quorl::cv_status::timeout);
  EXPECT_TRUE(lock.owns_lock());
  // Another clock's deadline is re-checked on that clock after each slice.
  EXPECT_FALSE(this->cv.wait_until(lock, test_support::half_speed_clock::now() + 1ms, [] { return false; }));
  EXPECT_TRUE(lock.owns_lock());
  EXPECT_FALSE(this->cv.wait_for(lock, 1ms, [] { return false; }));
  EXPECT_TRUE(this->cv.wait_until(lock, std::chrono::system_clock::now() - 1s, [] { return true; }));
  EXPECT_TRUE(lock.owns_lock());
}

// Masked, a request neither wakes nor ends the wait; a notify does, and the
// request stays pending.
TYPED_TEST(ConditionVariableAny, MaskedRequestLeavesTheWaitToTheNotify) {
  using lock_type = typename TestFixture::lock_type;
  bool waiting = false;  // guarded by m
  bool ready = false;    // guarded by m
  bool pending_after = false;
  quorl::thread t([&] {
    quorl::this_thread::disable_interruption masked;
    lock_type lock(this->m);
    waiting = true;
    this->cv.wait(lock, [&] { return ready; });
    pending_after = quorl::this_thread::interruption_requested();
  });
  // The waiter sets `waiting` under the lock and gives the lock up only
  // inside its wait, so once `waiting` is seen it waits.
  ASSERT_TRUE(test_support::eventually([&] {
    std::lock_guard<typename TestFixture::mutex_type> hold(this->m);
    return waiting;
  }));
  t.interrupt();
  this->set_under_lock(ready, true);
  this->cv.notify_all();
  test_support::join_or_abort(t);
  EXPECT_TRUE(pending_after);
}

// A wait with a lock that is not held fails in the lock's own unlock, before
// anything is given up or registered; the condition still works afterwards.
TYPED_TEST(ConditionVariableAny, LockNotHeldIsRefusedByTheLock) {
  using lock_type = typename TestFixture::lock_type;
  lock_type lock = TypeParam::deferred(this->m);
  int code = 0;
  try {
    this->cv.wait(lock);
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {  // std::unique_lock's
    code = e.code().value();
  } catch (const quorl::lock_error& e) {  // quorl's locks'
    code = e.code().value();
  }
  EXPECT_EQ(code, EPERM);
  EXPECT_FALSE(lock.owns_lock());
  lock.lock();
  EXPECT_EQ(this->cv.wait_for(lock, 1ms), quorl::cv_status::timeout);
  EXPECT_TRUE(lock.owns_lock());
}

// The condition may be destroyed once its waiters are notified, before they
// have returned from the wait.
TEST(ConditionVariableAnyLifetime, DestroyedRightAfterNotifyAll) {
  for (int round = 0; round < 20; ++round) {
    quorl::mutex m;
    bool ready = false;  // guarded by m
    auto* cv = new quorl::condition_variable_any;
    std::vector<quorl::thread> waiters;
    for (int i = 0; i < 3; ++i) {
      waiters.emplace_back([&m, &ready, cv] {
        quorl::unique_lock<quorl::mutex> lock(m);
        cv->wait(lock, [&] { return ready; });
      });
    }
    for (quorl::thread& w : waiters) ASSERT_TRUE(test_support::wait_until_blocked(w));
    {
      quorl::lock_guard<quorl::mutex> hold(m);
      ready = true;
    }
    cv->notify_all();
    delete cv;
    for (quorl::thread& w : waiters) test_support::join_or_abort(w);
  }
}

}  // namespace
