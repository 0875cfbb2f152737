// SPDX-License-Identifier: Apache-2.0
// quorl's locks and the standard library's: quorl::mutex and
// quorl::unique_lock under std::lock, std::scoped_lock and
// std::condition_variable_any, and quorl::unique_lock / quorl::lock_guard
// over standard mutexes.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>

#include "quorl/quorl.hpp"
#include "support/lock_checks.hpp"

namespace {

using namespace std::chrono_literals;

// Whether another thread finds `m` held (its try_lock fails).
template <class Mutex>
bool held_elsewhere(Mutex& m) {
  return !test_support::free_for_another_thread(m);
}

struct two_lock_form {
  const char* name;
  void (*lock_both_and_count)(quorl::mutex& first, quorl::mutex& second, long& count);
};

// Two threads take the same two mutexes in opposite orders many times; a
// deadlock-avoiding acquisition never deadlocks and excludes both threads.
TEST(StandardLockAlgorithms, AcquireTwoQuorlMutexesInEitherOrder) {
  const two_lock_form forms[] = {
      {"std::lock on the mutexes",
       [](quorl::mutex& a, quorl::mutex& b, long& count) {
         std::lock(a, b);
         ++count;
         a.unlock();
         b.unlock();
       }},
      {"std::lock on deferred quorl::unique_locks",
       [](quorl::mutex& a, quorl::mutex& b, long& count) {
         quorl::unique_lock<quorl::mutex> la(a, quorl::defer_lock);
         quorl::unique_lock<quorl::mutex> lb(b, quorl::defer_lock);
         std::lock(la, lb);
         ++count;
       }},
      {"std::scoped_lock",
       [](quorl::mutex& a, quorl::mutex& b, long& count) {
         std::scoped_lock both(a, b);
         ++count;
       }},
  };
  constexpr long rounds = 2000;
  for (const two_lock_form& form : forms) {
    SCOPED_TRACE(form.name);
    quorl::mutex first;
    quorl::mutex second;
    long count = 0;  // guarded by both mutexes
    std::thread forward([&] {
      for (long i = 0; i < rounds; ++i) form.lock_both_and_count(first, second, count);
    });
    std::thread backward([&] {
      for (long i = 0; i < rounds; ++i) form.lock_both_and_count(second, first, count);
    });
    forward.join();
    backward.join();
    EXPECT_EQ(count, 2 * rounds);
    EXPECT_FALSE(held_elsewhere(first));
    EXPECT_FALSE(held_elsewhere(second));
  }
}

// condition_variable_any over a lock type that holds a quorl::mutex.
template <class Lock>
void hand_over_through_condition_variable_any() {
  quorl::mutex m;
  std::condition_variable_any cv;
  int value = 0;  // guarded by m
  std::thread producer([&] {
    {
      Lock lock(m);
      value = 42;
    }
    cv.notify_all();
  });
  {
    Lock lock(m);
    cv.wait(lock, [&] { return value != 0; });
    EXPECT_EQ(value, 42);
    EXPECT_TRUE(lock.owns_lock());
    // The producer has set the value, so it holds nothing: once it has
    // ended, its notify cannot end the timed wait below.
    producer.join();
    // A timed wait that nobody ends gives the mutex back and retakes it.
    EXPECT_EQ(cv.wait_for(lock, 1ms), std::cv_status::timeout);
    EXPECT_TRUE(lock.owns_lock());
  }
  EXPECT_FALSE(held_elsewhere(m));
}

TEST(ConditionVariableAny, WaitsWithAQuorlMutexUnderEitherLockType) {
  hand_over_through_condition_variable_any<std::unique_lock<quorl::mutex>>();
  hand_over_through_condition_variable_any<quorl::unique_lock<quorl::mutex>>();
}

// quorl's lock types over any mutex type: quorl's own and the standard one.
template <class Mutex>
class GenericLocks : public ::testing::Test {};
using mutex_types = ::testing::Types<quorl::mutex, std::mutex>;
struct mutex_names {
  template <class Mutex>
  static std::string GetName(int) {
    return std::is_same<Mutex, quorl::mutex>::value ? "quorl_mutex" : "std_mutex";
  }
};
TYPED_TEST_SUITE(GenericLocks, mutex_types, mutex_names);

TYPED_TEST(GenericLocks, UniqueLockTracksOwnership) {
  TypeParam m;
  {
    quorl::unique_lock<TypeParam> lock(m);
    EXPECT_TRUE(lock.owns_lock());
    EXPECT_EQ(lock.mutex(), &m);
    EXPECT_TRUE(held_elsewhere(m));
    lock.unlock();
    EXPECT_FALSE(lock.owns_lock());
    EXPECT_FALSE(held_elsewhere(m));
    EXPECT_TRUE(lock.try_lock());
    quorl::unique_lock<TypeParam> moved(std::move(lock));
    EXPECT_FALSE(lock.owns_lock());
    EXPECT_EQ(lock.mutex(), nullptr);
    EXPECT_TRUE(moved.owns_lock());
  }
  EXPECT_FALSE(held_elsewhere(m)) << "the destructor unlocks";

  {
    quorl::unique_lock<TypeParam> deferred(m, quorl::defer_lock);
    EXPECT_FALSE(deferred.owns_lock());
    EXPECT_FALSE(held_elsewhere(m));
    deferred.lock();
    EXPECT_TRUE(held_elsewhere(m));
  }
  m.lock();
  {
    // try_to_lock on a mutex held by another thread does not own it.
    bool owned_elsewhere = true;
    std::thread other([&] {
      quorl::unique_lock<TypeParam> attempt(m, quorl::try_to_lock);
      owned_elsewhere = attempt.owns_lock();
    });
    other.join();
    EXPECT_FALSE(owned_elsewhere);
    quorl::unique_lock<TypeParam> adopted(m, quorl::adopt_lock);
    EXPECT_TRUE(adopted.owns_lock());
  }
  EXPECT_FALSE(held_elsewhere(m)) << "an adopting lock unlocks what it adopted";

  quorl::unique_lock<TypeParam> released(m);
  TypeParam* const given_up = released.release();
  EXPECT_EQ(given_up, &m);
  EXPECT_FALSE(released.owns_lock());
  EXPECT_TRUE(held_elsewhere(m)) << "release does not unlock";
  given_up->unlock();
}

TYPED_TEST(GenericLocks, UniqueLockMisuseThrowsLockError) {
  TypeParam m;
  struct misuse {
    const char* name;
    std::function<void(quorl::unique_lock<TypeParam>&)> use;
    bool owning;  // the state of the lock before the misuse
    int error;
  };
  const misuse cases[] = {
      {"lock while owning", [](auto& l) { l.lock(); }, true, EDEADLK},
      {"try_lock while owning", [](auto& l) { l.try_lock(); }, true, EDEADLK},
      {"unlock while not owning", [](auto& l) { l.unlock(); }, false, EPERM},
  };
  for (const misuse& c : cases) {
    SCOPED_TRACE(c.name);
    quorl::unique_lock<TypeParam> lock(m, quorl::defer_lock);
    if (c.owning) lock.lock();
    try {
      c.use(lock);
      ADD_FAILURE() << "no exception";
    } catch (const quorl::lock_error& e) {
      EXPECT_EQ(e.code().value(), c.error);
    }
    EXPECT_EQ(lock.owns_lock(), c.owning) << "a failed call leaves the lock as it was";
  }
  quorl::unique_lock<TypeParam> empty;
  for (const auto& use :
       {std::function<void()>([&] { empty.lock(); }), std::function<void()>([&] { empty.unlock(); })}) {
    try {
      use();
      ADD_FAILURE() << "no exception";
    } catch (const quorl::lock_error& e) {
      EXPECT_EQ(e.code().value(), EPERM);
    }
  }
}

TYPED_TEST(GenericLocks, LockGuardHoldsForItsScopeAlsoWhenUnwinding) {
  TypeParam m;
  {
    quorl::lock_guard<TypeParam> guard(m);
    EXPECT_TRUE(held_elsewhere(m));
  }
  EXPECT_FALSE(held_elsewhere(m));
  try {
    quorl::lock_guard<TypeParam> guard(m);
    throw std::runtime_error("leaving the scope");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(held_elsewhere(m));
  m.lock();
  { quorl::lock_guard<TypeParam> adopted(m, quorl::adopt_lock); }
  EXPECT_FALSE(held_elsewhere(m));
}

}  // namespace
