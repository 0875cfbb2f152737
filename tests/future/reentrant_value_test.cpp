// SPDX-License-Identifier: Apache-2.0
// A value whose copy and move constructors use the future it is being stored
// into (is_ready(), a zero wait), as a value that reports on its own
// delivery might. No path that stores a result runs the value's
// constructors under the state's lock, so none of them deadlocks: promises,
// packaged tasks, async (both policies), pool tasks, continuations, and the
// _at_thread_exit forms. Each case runs on its own thread under a bound, so
// that a regression fails instead of hanging.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <utility>

#include "future_test_support.hpp"
#include "quorl/quorl.hpp"

namespace {

using future_test::gate;

// The future whose state the values are being stored into, while a case
// stores one; null otherwise.
struct reentrant_value;
std::atomic<quorl::future<reentrant_value>*> watched{nullptr};

struct reentrant_value {
  reentrant_value() = default;
  reentrant_value(const reentrant_value&) { look_at_the_future(); }
  reentrant_value(reentrant_value&&) noexcept(false) { look_at_the_future(); }
  reentrant_value& operator=(const reentrant_value&) = default;
  reentrant_value& operator=(reentrant_value&&) = default;
  ~reentrant_value() = default;

  static void look_at_the_future() {
    if (quorl::future<reentrant_value>* const f = watched.load()) {
      (void)f->is_ready();
      (void)f->wait_for(std::chrono::seconds(0));
    }
  }
};

// Watches `f` while `store()` runs, then expects `f` to hold a value.
template <class Store>
void store_watched(quorl::future<reentrant_value>& f, Store store) {
  watched = &f;
  store();
  watched = nullptr;
  ASSERT_EQ(f.wait_for(future_test::hang_guard), quorl::future_status::ready);
  f.get();
}

struct store_case {
  const char* name;
  void (*run)();
};

const store_case store_cases[] = {
    {"PromiseSetValueCopy",
     [] {
       quorl::promise<reentrant_value> p;
       quorl::future<reentrant_value> f = p.get_future();
       const reentrant_value v;
       store_watched(f, [&] { p.set_value(v); });
     }},
    {"PromiseSetValueMove",
     [] {
       quorl::promise<reentrant_value> p;
       quorl::future<reentrant_value> f = p.get_future();
       store_watched(f, [&] { p.set_value(reentrant_value()); });
     }},
    {"PromiseSetValueAtThreadExit",
     [] {
       quorl::promise<reentrant_value> p;
       quorl::future<reentrant_value> f = p.get_future();
       store_watched(f, [&] {
         quorl::thread setter([&] { p.set_value_at_thread_exit(reentrant_value()); });
         setter.join();
       });
     }},
    {"PackagedTaskCall",
     [] {
       quorl::packaged_task<reentrant_value()> task([] { return reentrant_value(); });
       quorl::future<reentrant_value> f = task.get_future();
       store_watched(f, [&] { task(); });
     }},
    {"PackagedTaskAtThreadExit",
     [] {
       quorl::packaged_task<reentrant_value()> task([] { return reentrant_value(); });
       quorl::future<reentrant_value> f = task.get_future();
       store_watched(f, [&] {
         quorl::thread runner([&] { task.make_ready_at_thread_exit(); });
         runner.join();
       });
     }},
    {"AsyncOnAThread",
     [] {
       gate watching;
       quorl::future<reentrant_value> f = quorl::async(quorl::launch::async, [&] {
         EXPECT_TRUE(watching.wait());
         return reentrant_value();
       });
       store_watched(f, [&] {
         watching.open();
         f.wait();
       });
     }},
    {"AsyncDeferred",
     [] {
       quorl::future<reentrant_value> f =
           quorl::async(quorl::launch::deferred, [] { return reentrant_value(); });
       store_watched(f, [&] { f.wait(); });  // runs the function and stores here
     }},
    {"PoolTask",
     [] {
       quorl::thread_pool pool(1);
       gate watching;
       quorl::future<reentrant_value> f = pool.submit([&] {
         EXPECT_TRUE(watching.wait());
         return reentrant_value();
       });
       store_watched(f, [&] {
         watching.open();
         f.wait();
       });
     }},
    {"Continuation",
     [] {
       quorl::promise<int> p;
       quorl::future<reentrant_value> f =
           p.get_future().then([](quorl::future<int>) { return reentrant_value(); });
       store_watched(f, [&] { p.set_value(1); });  // runs the continuation here
     }},
};

class ReentrantValue : public ::testing::TestWithParam<store_case> {};

TEST_P(ReentrantValue, StoringMayUseTheFuture) {
  std::promise<void> finished;
  std::future<void> done = finished.get_future();
  std::thread producer([&finished, run = GetParam().run] {
    run();
    finished.set_value();
  });
  if (done.wait_for(future_test::hang_guard) != std::future_status::ready) {
    // Deadlocked: the thread cannot be joined, and the process ends with it.
    producer.detach();
    FAIL() << "storing the value did not finish";
  }
  producer.join();
}

INSTANTIATE_TEST_SUITE_P(Paths, ReentrantValue, ::testing::ValuesIn(store_cases),
                         [](const ::testing::TestParamInfo<store_case>& info) { return info.param.name; });

}  // namespace
