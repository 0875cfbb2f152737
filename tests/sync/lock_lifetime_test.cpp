// What an unlock leaves behind: a thread whose lock call returned may
// release its hold and destroy the mutex at once, while the thread whose
// unlock let it in is still inside that unlock, and while other threads let
// in by the same unlock are on their way out. Each mutex lives alone in a
// page unmapped right after its destructor, so a late touch faults.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "quorl/quorl.hpp"
#include "support/handshake.hpp"
#include "support/mapped_object.hpp"
#include "support/sanitizer.hpp"

namespace {

using test_support::guard_timeout;

// One way to take and give back a hold.
template <class Mutex>
struct way {
  bool (*acquire)(Mutex&);
  void (*release)(Mutex&);
  bool registers;  // a blocked acquire shows as an interruptible wait
};

template <class Mutex>
way<Mutex> exclusive_lock() {
  return {[](Mutex& m) {
            m.lock();
            return true;
          },
          [](Mutex& m) { m.unlock(); }, false};
}
template <class Mutex>
way<Mutex> exclusive_lock_for() {
  return {[](Mutex& m) { return m.try_lock_for(guard_timeout); }, [](Mutex& m) { m.unlock(); }, false};
}
template <class Mutex>
way<Mutex> exclusive_lock_until() {
  return {[](Mutex& m) { return m.try_lock_until(std::chrono::system_clock::now() + guard_timeout); },
          [](Mutex& m) { m.unlock(); }, false};
}
template <class Mutex>
way<Mutex> shared_lock() {
  return {[](Mutex& m) {
            m.lock_shared();
            return true;
          },
          [](Mutex& m) { m.unlock_shared(); }, true};
}
template <class Mutex>
way<Mutex> shared_lock_for() {
  return {[](Mutex& m) { return m.try_lock_shared_for(guard_timeout); }, [](Mutex& m) { m.unlock_shared(); },
          true};
}
template <class Mutex>
way<Mutex> shared_lock_until() {
  return {[](Mutex& m) { return m.try_lock_shared_until(std::chrono::steady_clock::now() + guard_timeout); },
          [](Mutex& m) { m.unlock_shared(); }, true};
}
// The shared mutexes' waits register; the POSIX-backed mutexes' do not.
template <class Mutex>
way<Mutex> registering(way<Mutex> w) {
  w.registers = true;
  return w;
}

// Rounds per case: enough for today's faults to show in most runs, few
// enough for the sanitizers.
int rounds() { return test_support::under_thread_sanitizer ? 3000 : 30000; }

// A short, varying stretch of busy work, so that the release meets the
// waiters at different points of their way in.
void jitter(int round) {
  for (volatile int i = 0; i < (round * 37) % 1000; i = i + 1) {
  }
}

// Spins, yielding, until `done()`; a hang past guard_timeout fails the test
// process (the threads still use this frame).
template <class Done>
void spin_until(Done done) {
  if (!test_support::eventually(done)) {
    std::fprintf(stderr, "a lifetime round did not end in time\n");
    std::abort();
  }
}

// Each round, the main thread holds a fresh mutex `holder`'s way and
// `waiters` threads (the same ones every round) acquire it `waiter`'s way.
// The main thread releases it; each waiter gives its hold back, and the last
// one destroys the mutex and unmaps its page, while the main thread may
// still be inside its release. Every 64th round waits until the waiters
// sleep (when their wait shows); the others release while they are on their
// way in, at varying points.
template <class Mutex>
void release_to_destroyer(way<Mutex> holder, way<Mutex> waiter, int waiters) {
  using box_t = test_support::mapped_object<Mutex>;
  std::atomic<box_t*> box{nullptr};
  std::atomic<int> started{-1};   // the round the waiters may start
  std::atomic<int> finished{-1};  // the last round whose mutex is gone
  std::atomic<int> out{0};
  std::atomic<int> failed{0};
  const int total = rounds();
  std::vector<quorl::thread> threads;
  for (int i = 0; i < waiters; ++i) {
    threads.emplace_back([&] {
      for (int round = 0; round < total; ++round) {
        spin_until([&] { return started.load() >= round; });
        box_t* const b = box.load();
        if (waiter.acquire(*b->get())) {
          waiter.release(*b->get());
        } else {
          ++failed;
        }
        if (out.fetch_add(1) + 1 == waiters) {
          out.store(0);
          b->destroy();
          finished.store(round);
        }
      }
    });
  }
  std::vector<std::unique_ptr<box_t>> keep;  // unmapped, but freed only at the end
  for (int round = 0; round < total; ++round) {
    keep.push_back(std::make_unique<box_t>());
    Mutex* const m = keep.back()->get();
    ASSERT_TRUE(holder.acquire(*m));
    box.store(keep.back().get());
    started.store(round);
    if (waiter.registers && round % 64 == 0) {
      for (quorl::thread& t : threads) ASSERT_TRUE(test_support::wait_until_blocked(t));
    } else {
      jitter(round);
    }
    holder.release(*m);
    spin_until([&] { return finished.load() >= round; });
  }
  for (quorl::thread& t : threads) test_support::join_or_abort(t);
  EXPECT_EQ(failed, 0);
}

struct lifetime_case {
  const char* name;
  void (*run)();
};

void PrintTo(const lifetime_case& c, std::ostream* os) { *os << c.name; }

const lifetime_case cases[] = {
    {"shared_mutex_unlock_to_lock",
     [] {
       release_to_destroyer(exclusive_lock<quorl::shared_mutex>(), exclusive_lock<quorl::shared_mutex>(), 1);
     }},
    {"shared_mutex_unlock_to_lock_shared",
     [] {
       release_to_destroyer(exclusive_lock<quorl::shared_mutex>(), shared_lock<quorl::shared_mutex>(), 1);
     }},
    {"shared_mutex_unlock_to_two_lock_shared",
     [] {
       release_to_destroyer(exclusive_lock<quorl::shared_mutex>(), shared_lock<quorl::shared_mutex>(), 2);
     }},
    {"shared_mutex_unlock_shared_to_lock",
     [] {
       release_to_destroyer(shared_lock<quorl::shared_mutex>(), exclusive_lock<quorl::shared_mutex>(), 1);
     }},
    {"shared_timed_mutex_unlock_to_try_lock_for",
     [] {
       release_to_destroyer(exclusive_lock<quorl::shared_timed_mutex>(),
                            registering(exclusive_lock_for<quorl::shared_timed_mutex>()), 1);
     }},
    {"shared_timed_mutex_unlock_to_try_lock_shared_until",
     [] {
       release_to_destroyer(exclusive_lock<quorl::shared_timed_mutex>(),
                            shared_lock_until<quorl::shared_timed_mutex>(), 2);
     }},
    {"shared_timed_mutex_unlock_shared_to_try_lock_until",
     [] {
       release_to_destroyer(shared_lock_for<quorl::shared_timed_mutex>(),
                            registering(exclusive_lock_until<quorl::shared_timed_mutex>()), 1);
     }},
    {"timed_mutex_unlock_to_lock",
     [] {
       release_to_destroyer(exclusive_lock<quorl::timed_mutex>(), exclusive_lock<quorl::timed_mutex>(), 1);
     }},
    {"timed_mutex_unlock_to_try_lock_for",
     [] {
       release_to_destroyer(exclusive_lock<quorl::timed_mutex>(), exclusive_lock_for<quorl::timed_mutex>(),
                            1);
     }},
    {"recursive_mutex_unlock_to_lock",
     [] {
       release_to_destroyer(exclusive_lock<quorl::recursive_mutex>(),
                            exclusive_lock<quorl::recursive_mutex>(), 1);
     }},
    {"recursive_timed_mutex_unlock_to_try_lock_until",
     [] {
       release_to_destroyer(exclusive_lock<quorl::recursive_timed_mutex>(),
                            exclusive_lock_until<quorl::recursive_timed_mutex>(), 1);
     }},
};

class DestroyedOnceLocked : public ::testing::TestWithParam<lifetime_case> {};

TEST_P(DestroyedOnceLocked, ReleasingCallTouchesNothingAfterTheHandOver) { GetParam().run(); }

INSTANTIATE_TEST_SUITE_P(All, DestroyedOnceLocked, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<lifetime_case>& info) { return info.param.name; });

}  // namespace
