// SPDX-License-Identifier: Apache-2.0
// shared_lock: the constructors' tags and deadlines, ownership transfer,
// and misuse refused as lock_error with the lock object unchanged.
#include "quorl/sync/shared_lock.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include "quorl/sync/shared_timed_mutex.hpp"
#include "quorl/system/exceptions.hpp"
#include "quorl/thread/thread.hpp"
#include "support/handshake.hpp"
#include "support/lock_checks.hpp"

namespace {

using namespace std::chrono_literals;
using mutex_t = quorl::shared_timed_mutex;
using lock_t = quorl::shared_lock<mutex_t>;

// Checks shared_lock from two sides: what the lock object reports about itself, and whether the
// mutex is really held. The second comes from held_shared, which tries an exclusive lock, undoes
// it on success and takes failure to mean that a hold exists. An exclusive hold would make it
// return true as well, so the tests call it only where none is left. Holds taken or kept by hand
// are given back explicitly, as the mutex must be free for the later checks.
bool held_shared(mutex_t& m) {
  if (m.try_lock()) {
    m.unlock();
    return false;
  }
  return true;
}

TEST(SharedLock, ConstructorsTakeWhatTheirTagOrDeadlineSays) {
  mutex_t m;
  {
    // Four shared holds on m exist together here, all but `deferred`; the end of the block has to
    // give back all four for the check after it to pass.
    lock_t taken(m);
    lock_t deferred(m, quorl::defer_lock);
    lock_t tried(m, quorl::try_to_lock);
    lock_t timed(m, 1s);
    lock_t until(m, std::chrono::system_clock::now() + 1s);
    EXPECT_TRUE(taken.owns_lock());
    EXPECT_FALSE(deferred.owns_lock());
    EXPECT_TRUE(tried.owns_lock());
    EXPECT_TRUE(timed.owns_lock());
    EXPECT_TRUE(until.owns_lock());
    EXPECT_EQ(deferred.mutex(), &m);
  }
  EXPECT_FALSE(held_shared(m));

  m.lock();
  // The attempts run on another thread so that they meet an exclusive hold that is not their own.
  quorl::thread t([&m] {
    lock_t tried(m, quorl::try_to_lock);
    lock_t timed(m, 1ms);
    // This deadline is already past, while `timed` above has 1 ms to wait; both must end without a
    // hold.
    lock_t until(m, std::chrono::steady_clock::now() - 1s);
    EXPECT_FALSE(tried);
    EXPECT_FALSE(timed);
    EXPECT_FALSE(until);
  });
  test_support::join_or_abort(t);
  m.unlock();

  m.lock_shared();
  {
    // Takes over the hold from lock_shared() without locking again. A second acquire would leave
    // one hold behind after the block.
    lock_t adopted(m, quorl::adopt_lock);
    EXPECT_TRUE(adopted.owns_lock());
  }
  EXPECT_FALSE(held_shared(m));
}

TEST(SharedLock, MoveSwapAndReleaseTransferTheHold) {
  mutex_t m;
  lock_t a(m);
  lock_t b(std::move(a));
  EXPECT_FALSE(a.owns_lock());
  EXPECT_EQ(a.mutex(), nullptr);
  EXPECT_TRUE(b.owns_lock());

  mutex_t other;
  lock_t c(other, quorl::defer_lock);
  // Mutex pointer and ownership travel together: b ends up with `other` and no hold, c with m and
  // its hold.
  swap(b, c);
  EXPECT_EQ(b.mutex(), &other);
  EXPECT_FALSE(b.owns_lock());
  EXPECT_TRUE(c.owns_lock());

  b = std::move(c);  // b had no hold; it takes over c's
  EXPECT_TRUE(b.owns_lock());
  EXPECT_EQ(b.mutex(), &m);

  EXPECT_EQ(b.release(), &m);
  EXPECT_EQ(b.mutex(), nullptr);
  EXPECT_TRUE(held_shared(m));
  // release() only detached the lock object, so the hold it left on m is ended by hand.
  m.unlock_shared();

  lock_t d(m);
  d = lock_t();  // assigning an empty lock gives the hold up
  EXPECT_FALSE(held_shared(m));
}

TEST(SharedLock, MisuseIsRefusedAndChangesNothing) {
  struct misuse_case {
    const char* what;
    bool has_mutex;
    bool owning;
    std::function<void(lock_t&)> misuse;
    int code;
    const char* message;
  };
  const misuse_case cases[] = {
      {"lock empty", false, false, [](lock_t& l) { l.lock(); }, EPERM, "quorl::shared_lock::lock: no mutex"},
      {"try_lock empty", false, false, [](lock_t& l) { l.try_lock(); }, EPERM,
       "quorl::shared_lock::try_lock: no mutex"},
      {"try_lock_for empty", false, false, [](lock_t& l) { l.try_lock_for(1s); }, EPERM,
       "quorl::shared_lock::try_lock_for: no mutex"},
      {"unlock empty", false, false, [](lock_t& l) { l.unlock(); }, EPERM,
       "quorl::shared_lock::unlock: no mutex"},
      {"lock owning", true, true, [](lock_t& l) { l.lock(); }, EDEADLK,
       "quorl::shared_lock::lock: owns the mutex already"},
      {"try_lock owning", true, true, [](lock_t& l) { l.try_lock(); }, EDEADLK,
       "quorl::shared_lock::try_lock: owns the mutex already"},
      {"try_lock_until owning", true, true,
       [](lock_t& l) { l.try_lock_until(std::chrono::steady_clock::now() + 1s); }, EDEADLK,
       "quorl::shared_lock::try_lock_until: owns the mutex already"},
      {"unlock not owning", true, false, [](lock_t& l) { l.unlock(); }, EPERM,
       "quorl::shared_lock::unlock: doesn't own the mutex"},
  };
  for (const misuse_case& c : cases) {
    SCOPED_TRACE(c.what);
    mutex_t m;
    // Builds one of three states: no mutex, owning, or deferred. `owning` is looked at only when
    // `has_mutex` is true.
    lock_t lock = !c.has_mutex ? lock_t() : c.owning ? lock_t(m) : lock_t(m, quorl::defer_lock);
    test_support::expect_lock_error([&] { c.misuse(lock); }, c.code, c.message);
    EXPECT_EQ(lock.owns_lock(), c.owning);
    EXPECT_EQ(lock.mutex(), c.has_mutex ? &m : nullptr);
    // Checks the mutex itself as well, since a refused call could leave the lock object intact and
    // still add or drop a hold.
    EXPECT_EQ(held_shared(m), c.owning);
  }
}

}  // namespace
