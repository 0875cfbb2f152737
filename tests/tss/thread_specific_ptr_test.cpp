// SPDX-License-Identifier: Apache-2.0
// thread_specific_ptr: which operations clean a value up (and which must
// not), one value per thread, and the cleanup of each thread's value when
// that thread ends, on library threads and on threads the library did not
// start.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "quorl/quorl.hpp"
#include "support/handshake.hpp"

namespace {

using test_support::gate;

// Counts its destructions, so that the default cleanup (delete) shows.
struct tracked {
  explicit tracked(int v) : value(v) {}
  ~tracked() {
    std::lock_guard<std::mutex> hold(destroyed_mutex);
    ++destroyed;
  }
  int value;

  static int destroyed_count() {
    std::lock_guard<std::mutex> hold(destroyed_mutex);
    return destroyed;
  }
  static std::mutex destroyed_mutex;
  static int destroyed;
};
std::mutex tracked::destroyed_mutex;
int tracked::destroyed = 0;

// Records which values a custom cleanup received; the values themselves are
// owned by the test.
std::mutex cleaned_mutex;
std::vector<const int*> cleaned;
void record_cleanup(int* p) {
  std::lock_guard<std::mutex> hold(cleaned_mutex);
  cleaned.push_back(p);
}
std::vector<const int*> take_cleaned() {
  std::lock_guard<std::mutex> hold(cleaned_mutex);
  std::vector<const int*> taken;
  taken.swap(cleaned);
  return taken;
}

TEST(ThreadSpecificPtr, DefaultCleanupDeletesReplacedAndRemainingValues) {
  const int before = tracked::destroyed_count();
  auto ptr = std::make_unique<quorl::thread_specific_ptr<tracked>>();
  EXPECT_EQ(ptr->get(), nullptr);

  tracked* const first = new tracked(1);
  ptr->reset(first);
  EXPECT_EQ(ptr->get(), first);
  EXPECT_EQ((*ptr)->value, 1);
  EXPECT_EQ((**ptr).value, 1);

  ptr->reset(first);  // the same pointer again: nothing to clean up
  EXPECT_EQ(tracked::destroyed_count(), before);
  EXPECT_EQ(ptr->get(), first);

  ptr->reset(new tracked(2));  // replaces: the old value is deleted
  EXPECT_EQ(tracked::destroyed_count(), before + 1);
  EXPECT_EQ((*ptr)->value, 2);

  std::unique_ptr<tracked> released(ptr->release());  // given up, not deleted
  EXPECT_EQ(tracked::destroyed_count(), before + 1);
  EXPECT_EQ(ptr->get(), nullptr);
  EXPECT_EQ(released->value, 2);
  released.reset();
  EXPECT_EQ(tracked::destroyed_count(), before + 2);

  ptr->reset(new tracked(3));
  ptr.reset();  // the destructor cleans up the calling thread's value
  EXPECT_EQ(tracked::destroyed_count(), before + 3);
}

struct cleanup_case {
  const char* name;
  void (*cleanup)(int*);
  bool cleans;
};

const cleanup_case cleanup_cases[] = {
    {"custom cleanup", &record_cleanup, true},
    {"null cleanup", nullptr, false},
};

std::vector<const int*> expected_if(bool cleans, std::vector<const int*> values) {
  return cleans ? values : std::vector<const int*>{};
}

TEST(ThreadSpecificPtr, CustomCleanupRunsWhereTheDefaultWouldAndNullMeansNone) {
  for (const cleanup_case& c : cleanup_cases) {
    SCOPED_TRACE(c.name);
    take_cleaned();
    int a = 1;
    int b = 2;
    int d = 3;
    auto ptr = std::make_unique<quorl::thread_specific_ptr<int>>(c.cleanup);
    ptr->reset(&a);
    ptr->reset(&a);
    EXPECT_TRUE(take_cleaned().empty()) << "resetting to the same pointer";
    ptr->reset(&b);
    EXPECT_EQ(take_cleaned(), expected_if(c.cleans, {&a})) << "replacing";
    EXPECT_EQ(ptr->release(), &b);
    EXPECT_TRUE(take_cleaned().empty()) << "release";
    ptr->reset(&d);
    ptr->reset();
    EXPECT_EQ(take_cleaned(), expected_if(c.cleans, {&d})) << "resetting to null";
    EXPECT_EQ(ptr->get(), nullptr);
    ptr->reset(&a);
    ptr.reset();
    EXPECT_EQ(take_cleaned(), expected_if(c.cleans, {&a})) << "destroying";
  }
}

// Ways to run a function on a thread of its own and wait for its end.
struct launcher {
  const char* name;
  std::function<void(std::function<void()>)> run_and_join;
};

const launcher launchers[] = {
    {"library thread",
     [](std::function<void()> f) {
       quorl::thread t(std::move(f));
       t.join();
     }},
    {"std::thread",
     [](std::function<void()> f) {
       std::thread t(std::move(f));
       t.join();
     }},
};

TEST(ThreadSpecificPtr, EachThreadHasItsOwnValueCleanedUpWhenItEnds) {
  for (const launcher& l : launchers) {
    for (const cleanup_case& c : cleanup_cases) {
      SCOPED_TRACE(std::string(l.name) + ", " + c.name);
      take_cleaned();
      quorl::thread_specific_ptr<int> ptr(c.cleanup);
      int mine = 0;
      int theirs = 1;
      ptr.reset(&mine);
      int* seen_at_start = &mine;
      l.run_and_join([&] {
        seen_at_start = ptr.get();
        ptr.reset(&theirs);
      });
      EXPECT_EQ(seen_at_start, nullptr) << "a new thread starts without a value";
      EXPECT_EQ(take_cleaned(), expected_if(c.cleans, {&theirs})) << "cleaned at the thread's end";
      EXPECT_EQ(ptr.get(), &mine) << "the other thread's value was its own";
      ptr.reset();
      take_cleaned();
    }
  }
}

TEST(ThreadSpecificPtr, DefaultCleanupDeletesAtTheEndOfEitherKindOfThread) {
  for (const launcher& l : launchers) {
    SCOPED_TRACE(l.name);
    const int before = tracked::destroyed_count();
    quorl::thread_specific_ptr<tracked> ptr;
    l.run_and_join([&] { ptr.reset(new tracked(7)); });
    EXPECT_EQ(tracked::destroyed_count(), before + 1);
  }
}

TEST(ThreadSpecificPtr, DestroyingItLeavesOtherThreadsValuesToTheirEnd) {
  take_cleaned();
  auto ptr = std::make_unique<quorl::thread_specific_ptr<int>>(&record_cleanup);
  int mine = 0;
  int theirs = 1;
  gate stored;
  gate destroyed;
  quorl::thread other([&] {
    ptr->reset(&theirs);
    stored.open();
    destroyed.wait();
  });
  stored.wait();
  ptr->reset(&mine);
  ptr.reset();
  EXPECT_EQ(take_cleaned(), std::vector<const int*>{&mine}) << "only the calling thread's value";
  destroyed.open();
  other.join();
  EXPECT_EQ(take_cleaned(), std::vector<const int*>{&theirs});
}

// An object made where a destroyed one lived starts with no value on every
// thread: a thread that held a value in the old one does not see it through
// the new one, and the old value is cleaned up by the old object's cleanup.
TEST(ThreadSpecificPtr, NewObjectAtADestroyedOnesAddressStartsEmpty) {
  take_cleaned();
  using slot_t = quorl::thread_specific_ptr<int>;
  alignas(slot_t) unsigned char storage[sizeof(slot_t)];
  slot_t* const first = new (storage) slot_t(&record_cleanup);
  int old_value = 0;
  int* seen_through_second = &old_value;
  gate stored;
  gate replaced;
  slot_t* second = nullptr;
  quorl::thread holder([&] {
    first->reset(&old_value);
    stored.open();
    replaced.wait();
    seen_through_second = second->get();
  });
  stored.wait();
  first->~slot_t();
  second = new (storage) slot_t(nullptr);
  ASSERT_EQ(static_cast<void*>(second), static_cast<void*>(first));
  replaced.open();
  holder.join();
  EXPECT_EQ(seen_through_second, nullptr);
  EXPECT_EQ(take_cleaned(), std::vector<const int*>{&old_value});
  second->~slot_t();
}

// A cleanup that resets its own object finds the value already replaced, as
// with std::unique_ptr::reset, so nothing is cleaned up twice: at the
// thread's end, and on an explicit reset.
extern quorl::thread_specific_ptr<tracked> self_resetting;
void delete_and_reset(tracked* p) {
  delete p;
  self_resetting.reset();
}
quorl::thread_specific_ptr<tracked> self_resetting(&delete_and_reset);

TEST(ThreadSpecificPtr, CleanupThatResetsItsOwnObjectRunsOnce) {
  const int before = tracked::destroyed_count();
  quorl::thread ending([] { self_resetting.reset(new tracked(1)); });
  ending.join();
  EXPECT_EQ(tracked::destroyed_count(), before + 1);

  self_resetting.reset(new tracked(2));
  self_resetting.reset();
  EXPECT_EQ(self_resetting.get(), nullptr);
  EXPECT_EQ(tracked::destroyed_count(), before + 2);
}

}  // namespace
