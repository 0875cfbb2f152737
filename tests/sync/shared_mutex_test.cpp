// SPDX-License-Identifier: Apache-2.0
// shared_mutex and shared_timed_mutex: shared holders coexist and the writer
// excludes them, a waiting writer holds new readers back, misuse is refused,
// and the blocking and timed acquires are interruption points that leave the
// mutex as if they had never asked.
#include "quorl/sync/shared_mutex.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "quorl/interruption/interruption.hpp"
#include "quorl/sync/shared_lock.hpp"
#include "quorl/sync/shared_timed_mutex.hpp"
#include "quorl/sync/unique_lock.hpp"
#include "quorl/system/exceptions.hpp"
#include "quorl/thread/thread.hpp"
#include "support/handshake.hpp"
#include "support/lock_checks.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::gate;

using test_support::eventually;
using test_support::on_library_thread;

template <class Mutex>
class SharedMutex : public ::testing::Test {};
using shared_mutex_types = ::testing::Types<quorl::shared_mutex, quorl::shared_timed_mutex>;
struct shared_mutex_names {
  template <class Mutex>
  static std::string GetName(int) {
    return std::is_same<Mutex, quorl::shared_mutex>::value ? "shared_mutex" : "shared_timed_mutex";
  }
};
TYPED_TEST_SUITE(SharedMutex, shared_mutex_types, shared_mutex_names);

TYPED_TEST(SharedMutex, SharedHoldersCoexistAndTheWriterExcludes) {
  TypeParam m;
  m.lock_shared();
  EXPECT_TRUE(m.try_lock_shared());
  bool other_thread_can_read = false;
  bool other_thread_can_write = true;
  on_library_thread([&] {
    other_thread_can_read = m.try_lock_shared();
    if (other_thread_can_read) m.unlock_shared();
    other_thread_can_write = m.try_lock();
  });
  EXPECT_TRUE(other_thread_can_read);
  EXPECT_FALSE(other_thread_can_write);
  m.unlock_shared();
  m.unlock_shared();

  m.lock();
  bool read_while_written = true;
  bool write_while_written = true;
  on_library_thread([&] {
    read_while_written = m.try_lock_shared();
    write_while_written = m.try_lock();
  });
  EXPECT_FALSE(read_while_written);
  EXPECT_FALSE(write_while_written);
  m.unlock();
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

// A writer blocked behind a reader keeps new readers out, and gets the lock
// before them once the reader leaves.
TYPED_TEST(SharedMutex, AWaitingWriterHoldsNewReadersBack) {
  TypeParam m;
  m.lock_shared();
  bool writer_done = false;
  bool reader_saw_writer_done = false;
  quorl::thread writer([&] {
    m.lock();
    writer_done = true;
    m.unlock();
  });
  ASSERT_TRUE(test_support::wait_until_blocked(writer));
  EXPECT_FALSE(m.try_lock_shared());
  quorl::thread reader([&] {
    m.lock_shared();
    reader_saw_writer_done = writer_done;
    m.unlock_shared();
  });
  ASSERT_TRUE(test_support::wait_until_blocked(reader));
  m.unlock_shared();
  test_support::join_or_abort(writer);
  test_support::join_or_abort(reader);
  EXPECT_TRUE(reader_saw_writer_done);
}

TYPED_TEST(SharedMutex, MisuseIsRefusedAndChangesNothing) {
  struct misuse_case {
    const char* what;
    bool hold_exclusively;
    std::function<void(TypeParam&)> misuse;
    int code;
    const char* message;  // after "quorl::<type>::"
  };
  const misuse_case cases[] = {
      {"unlock unheld", false, [](TypeParam& m) { m.unlock(); }, EPERM,
       "unlock: not held exclusively by this thread"},
      {"unlock_shared unheld", false, [](TypeParam& m) { m.unlock_shared(); }, EPERM,
       "unlock_shared: no thread holds it shared"},
      {"unlock_shared while held exclusively", true, [](TypeParam& m) { m.unlock_shared(); }, EPERM,
       "unlock_shared: no thread holds it shared"},
      {"lock again", true, [](TypeParam& m) { m.lock(); }, EDEADLK,
       "lock: held exclusively by this thread already"},
      {"lock_shared while held exclusively", true, [](TypeParam& m) { m.lock_shared(); }, EDEADLK,
       "lock_shared: held exclusively by this thread already"},
  };
  const std::string type = "quorl::" + shared_mutex_names::GetName<TypeParam>(0) + "::";
  for (const misuse_case& c : cases) {
    SCOPED_TRACE(c.what);
    TypeParam m;
    if (c.hold_exclusively) m.lock();
    test_support::expect_lock_error([&] { c.misuse(m); }, c.code, type + c.message);
    if (c.hold_exclusively) {
      EXPECT_FALSE(m.try_lock());
      EXPECT_FALSE(m.try_lock_shared());
      m.unlock();
    }
    EXPECT_TRUE(m.try_lock());
    m.unlock();
  }
}

// An exclusive hold taken by one thread cannot be released by another.
TYPED_TEST(SharedMutex, AnotherThreadCannotUnlockTheWriter) {
  TypeParam m;
  m.lock();
  int code = 0;
  on_library_thread([&] {
    try {
      m.unlock();
    } catch (const quorl::lock_error& e) {
      code = e.code().value();
    }
  });
  EXPECT_EQ(code, EPERM);
  EXPECT_FALSE(m.try_lock_shared());
  m.unlock();
}

TYPED_TEST(SharedMutex, WorksWithUniqueLockAndSharedLock) {
  TypeParam m;
  {
    quorl::unique_lock<TypeParam> writing(m);
    EXPECT_TRUE(writing.owns_lock());
    EXPECT_FALSE(m.try_lock_shared());
  }
  {
    quorl::shared_lock<TypeParam> reading(m);
    quorl::shared_lock<TypeParam> also_reading(m, quorl::try_to_lock);
    EXPECT_TRUE(also_reading.owns_lock());
    quorl::unique_lock<TypeParam> writing(m, quorl::try_to_lock);
    EXPECT_FALSE(writing.owns_lock());
  }
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

// ---------------------------------------------------------------------------
// The acquires as interruption points, on shared_timed_mutex (shared_mutex
// runs the same code for its untimed forms).

struct acquire_kind {
  const char* name;
  bool exclusive;  // what it takes, and so what the blocker must hold
  bool blocks;     // false: its deadline has passed already
  std::function<bool(quorl::shared_timed_mutex&)> acquire;  // false: timed out
};

const acquire_kind acquire_kinds[] = {
    {"lock", true, true, [](quorl::shared_timed_mutex& m) { return m.lock(), true; }},
    {"try_lock_for", true, true, [](quorl::shared_timed_mutex& m) { return m.try_lock_for(60s); }},
    {"try_lock_until_system", true, true,
     [](quorl::shared_timed_mutex& m) { return m.try_lock_until(std::chrono::system_clock::now() + 60s); }},
    {"try_lock_until_half_speed", true, true,
     [](quorl::shared_timed_mutex& m) {
       return m.try_lock_until(test_support::half_speed_clock::now() + 60s);
     }},
    {"lock_shared", false, true, [](quorl::shared_timed_mutex& m) { return m.lock_shared(), true; }},
    {"try_lock_shared_for", false, true,
     [](quorl::shared_timed_mutex& m) { return m.try_lock_shared_for(60s); }},
    {"try_lock_shared_until_steady", false, true,
     [](quorl::shared_timed_mutex& m) {
       return m.try_lock_shared_until(std::chrono::steady_clock::now() + 60s);
     }},
    {"try_lock_for_past", true, false, [](quorl::shared_timed_mutex& m) { return m.try_lock_for(-1s); }},
    {"try_lock_shared_until_past", false, false,
     [](quorl::shared_timed_mutex& m) {
       return m.try_lock_shared_until(std::chrono::system_clock::now() - 1s);
     }},
};

void PrintTo(const acquire_kind& k, std::ostream* os) { *os << k.name; }
std::string kind_name(const ::testing::TestParamInfo<acquire_kind>& info) { return info.param.name; }

template <class Keep>
std::vector<acquire_kind> kinds_where(Keep keep) {
  std::vector<acquire_kind> kinds;
  for (const acquire_kind& k : acquire_kinds) {
    if (keep(k)) kinds.push_back(k);
  }
  return kinds;
}

// The main thread's hold that makes the acquire wait: shared for a writer
// (so the writer enters and holds readers back), exclusive for a reader.
struct blocker {
  blocker(quorl::shared_timed_mutex& m, bool exclusive_acquire) : m(m), shared(exclusive_acquire) {
    if (shared) {
      m.lock_shared();
    } else {
      m.lock();
    }
  }
  ~blocker() {
    if (shared) {
      m.unlock_shared();
    } else {
      m.unlock();
    }
  }
  quorl::shared_timed_mutex& m;
  bool shared;
};

// True when the mutex is free: nothing held, no writer entered.
bool is_free(quorl::shared_timed_mutex& m) {
  if (!m.try_lock()) return false;
  m.unlock();
  return true;
}

class SharedMutexAnyAcquire : public ::testing::TestWithParam<acquire_kind> {};

// Uncontended, the acquire takes the lock without delivering the request.
TEST_P(SharedMutexAnyAcquire, UncontendedAcquireTakesTheLockAndLeavesTheRequest) {
  quorl::shared_timed_mutex m;
  gate requested;
  bool acquired = false;
  bool still_requested = false;
  quorl::thread t([&] {
    ASSERT_TRUE(requested.wait());
    acquired = GetParam().acquire(m);
    still_requested = quorl::this_thread::interruption_requested();
    if (acquired && GetParam().exclusive) m.unlock();
    if (acquired && !GetParam().exclusive) m.unlock_shared();
  });
  t.interrupt();
  requested.open();
  test_support::join_or_abort(t);
  EXPECT_TRUE(acquired);
  EXPECT_TRUE(still_requested);
  EXPECT_TRUE(is_free(m));
}

INSTANTIATE_TEST_SUITE_P(All, SharedMutexAnyAcquire, ::testing::ValuesIn(acquire_kinds), kind_name);

class SharedMutexBlockingAcquire : public ::testing::TestWithParam<acquire_kind> {};

// A request arriving while the acquire waits ends it; nothing is held. For a
// writer, a reader it held back gets in at once, while the first reader
// still holds the lock.
TEST_P(SharedMutexBlockingAcquire, RequestArrivingWhileBlockedEndsItAndLetsHeldBackReadersIn) {
  quorl::shared_timed_mutex m;
  bool threw = false;
  bool late_reader_in = false;
  {
    blocker held(m, GetParam().exclusive);
    quorl::thread t([&] {
      try {
        GetParam().acquire(m);
        ADD_FAILURE() << "acquired or timed out";
      } catch (const quorl::thread_interrupted&) {
        threw = true;
      }
    });
    ASSERT_TRUE(test_support::wait_until_blocked(t));
    quorl::thread late_reader;
    if (GetParam().exclusive) {
      late_reader = quorl::thread([&] {
        m.lock_shared();
        late_reader_in = true;
        m.unlock_shared();
      });
      ASSERT_TRUE(test_support::wait_until_blocked(late_reader));
    }
    t.interrupt();
    test_support::join_or_abort(t);
    if (late_reader.joinable()) test_support::join_or_abort(late_reader);
  }
  EXPECT_TRUE(threw);
  EXPECT_EQ(late_reader_in, GetParam().exclusive);
  EXPECT_TRUE(is_free(m));
}

INSTANTIATE_TEST_SUITE_P(All, SharedMutexBlockingAcquire,
                         ::testing::ValuesIn(kinds_where([](const acquire_kind& k) { return k.blocks; })),
                         kind_name);

// With interruption disabled the request neither wakes nor ends the wait:
// the acquire succeeds once the blocker leaves, and the request stays
// pending. Writers only: a writer's entry is seen as try_lock_shared
// failing, while a masked reader's wait has no observable sign.
class SharedMutexMaskedWriter : public ::testing::TestWithParam<acquire_kind> {};

TEST_P(SharedMutexMaskedWriter, RequestWaitsForTheLockAndStaysPending) {
  quorl::shared_timed_mutex m;
  bool acquired = false;
  bool still_requested = false;
  std::optional<blocker> held(std::in_place, m, true);
  quorl::thread t([&] {
    quorl::this_thread::disable_interruption masked;
    acquired = GetParam().acquire(m);
    still_requested = quorl::this_thread::interruption_requested();
    m.unlock();
  });
  const bool entered = eventually([&] {
    if (!m.try_lock_shared()) return true;
    m.unlock_shared();
    return false;
  });
  t.interrupt();
  held.reset();
  test_support::join_or_abort(t);
  EXPECT_TRUE(entered);
  EXPECT_TRUE(acquired);
  EXPECT_TRUE(still_requested);
  EXPECT_TRUE(is_free(m));
}

INSTANTIATE_TEST_SUITE_P(All, SharedMutexMaskedWriter,
                         ::testing::ValuesIn(kinds_where([](const acquire_kind& k) {
                           return k.blocks && k.exclusive;
                         })),
                         kind_name);

class SharedMutexExpiredAcquire : public ::testing::TestWithParam<acquire_kind> {};

// A timed acquire whose deadline passes returns false holding nothing; a
// writer that timed out lets readers in again.
TEST_P(SharedMutexExpiredAcquire, TimesOutHoldingNothing) {
  quorl::shared_timed_mutex m;
  bool acquired = true;
  {
    blocker held(m, GetParam().exclusive);
    on_library_thread([&] { acquired = GetParam().acquire(m); });
    if (held.shared) {
      EXPECT_TRUE(m.try_lock_shared());
      m.unlock_shared();
    }
  }
  EXPECT_FALSE(acquired);
  EXPECT_TRUE(is_free(m));
}

// A deadline already past still takes a free mutex.
TEST_P(SharedMutexExpiredAcquire, TakesAFreeMutex) {
  quorl::shared_timed_mutex m;
  EXPECT_TRUE(GetParam().acquire(m));
  if (GetParam().exclusive) {
    m.unlock();
  } else {
    m.unlock_shared();
  }
  EXPECT_TRUE(is_free(m));
}

INSTANTIATE_TEST_SUITE_P(All, SharedMutexExpiredAcquire,
                         ::testing::ValuesIn(kinds_where([](const acquire_kind& k) { return !k.blocks; })),
                         kind_name);

TEST(SharedTimedMutex, TimedAcquireSucceedsWhenTheHolderLeavesInTime) {
  for (const bool exclusive : {true, false}) {
    SCOPED_TRACE(exclusive ? "exclusive" : "shared");
    quorl::shared_timed_mutex m;
    m.lock();
    bool acquired = false;
    quorl::thread t([&] {
      acquired = exclusive ? m.try_lock_for(60s) : m.try_lock_shared_for(60s);
      if (!acquired) return;
      if (exclusive) {
        m.unlock();
      } else {
        m.unlock_shared();
      }
    });
    ASSERT_TRUE(test_support::wait_until_blocked(t));
    m.unlock();
    test_support::join_or_abort(t);
    EXPECT_TRUE(acquired);
    EXPECT_TRUE(is_free(m));
  }
}

}  // namespace
