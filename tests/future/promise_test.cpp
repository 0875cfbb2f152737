// SPDX-License-Identifier: Apache-2.0
// promise, future and shared_future: results and exceptions crossing
// threads, results made ready at the end of the storing thread (a library
// thread and threads the library did not start), and many readers of one
// shared result.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "future_test_support.hpp"
#include "quorl/quorl.hpp"

namespace {

using future_test::gate;
using future_test::hang_guard;

TEST(Promise, ResultsCrossThreadsAndOutliveThePromise) {
  quorl::future<std::unique_ptr<int>> owned;
  quorl::future<int&> referred;
  quorl::future<void> done;
  int target = 0;
  quorl::thread producer([&] {
    quorl::promise<std::unique_ptr<int>> p1;
    quorl::promise<int&> p2;
    quorl::promise<void> p3;
    owned = p1.get_future();
    referred = p2.get_future();
    done = p3.get_future();
    p1.set_value(std::make_unique<int>(5));
    p2.set_value(target);
    p3.set_value();
  });
  producer.join();  // the promises are gone; their states live on

  ASSERT_EQ(owned.wait_for(std::chrono::seconds(0)), quorl::future_status::ready);
  std::unique_ptr<int> value = owned.get();
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(*value, 5);
  EXPECT_FALSE(owned.valid());
  EXPECT_EQ(&referred.get(), &target);
  done.get();
  EXPECT_FALSE(done.valid());
}

TEST(Promise, ExceptionSetOnOneThreadIsRethrownByGetOnAnother) {
  quorl::promise<std::string> p;
  quorl::future<std::string> f = p.get_future();
  gate waiting;
  quorl::thread producer([&] {
    waiting.wait();
    try {
      throw std::out_of_range("index 9");
    } catch (...) {
      p.set_exception(std::current_exception());
    }
  });
  waiting.open();
  try {
    f.get();
    ADD_FAILURE() << "get() returned";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "index 9");
  }
  EXPECT_FALSE(f.valid()) << "get() that rethrows still takes the result";
  producer.join();
}

// How the storing thread is started, and what it has before it stores.
// run(body, before_join) starts a thread running `body`, calls
// `before_join()` on the starting thread, then joins.
struct storing_thread {
  const char* name;
  std::function<void(std::function<void()>, std::function<void()>)> run;
};

void PrintTo(const storing_thread& c, std::ostream* os) { *os << c.name; }

const storing_thread storing_threads[] = {
    {"library_thread",
     [](std::function<void()> body, std::function<void()> before_join) {
       quorl::thread t(body);
       before_join();
       t.join();
     }},
    {"std_thread_without_record",
     [](std::function<void()> body, std::function<void()> before_join) {
       std::thread t(body);
       before_join();
       t.join();
     }},
    {"std_thread_with_adopted_record",
     [](std::function<void()> body, std::function<void()> before_join) {
       std::thread t([&body] {
         quorl::this_thread::at_thread_exit([] {});  // adopts a record
         body();
       });
       before_join();
       t.join();
     }},
};

// The result is stored at once but becomes ready only when the storing
// thread ends, and a waiter sees it ready before that thread is joined.
struct ResultAtThreadExit : ::testing::TestWithParam<storing_thread> {
  template <class R, class Store>
  void expect_ready_at_exit(quorl::future<R>& f, Store store) {
    gate stored;
    gate checked;
    gate seen;
    std::thread driver([&] {
      GetParam().run(
          [&] {
            store();
            stored.open();
            checked.wait();
          },
          [&] { seen.wait(); });
    });
    stored.wait();
    EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), quorl::future_status::timeout);
    checked.open();
    EXPECT_EQ(f.wait_for(hang_guard), quorl::future_status::ready);
    seen.open();
    driver.join();
  }
};

TEST_P(ResultAtThreadExit, ValueIsReadyWhenTheThreadEnds) {
  quorl::promise<int> p;
  quorl::future<int> f = p.get_future();
  expect_ready_at_exit(f, [&] { p.set_value_at_thread_exit(42); });
  if (HasFailure()) return;  // get() would not return
  EXPECT_EQ(f.get(), 42);
}

TEST_P(ResultAtThreadExit, ExceptionIsReadyWhenTheThreadEnds) {
  quorl::promise<void> p;
  quorl::future<void> f = p.get_future();
  expect_ready_at_exit(
      f, [&] { p.set_exception_at_thread_exit(std::make_exception_ptr(std::runtime_error("late"))); });
  if (HasFailure()) return;
  EXPECT_THROW(f.get(), std::runtime_error);
}

TEST_P(ResultAtThreadExit, TaskResultIsReadyWhenTheThreadEnds) {
  quorl::packaged_task<int(int)> task([](int v) { return v * 2; });
  quorl::future<int> f = task.get_future();
  expect_ready_at_exit(f, [&] { task.make_ready_at_thread_exit(21); });
  if (HasFailure()) return;
  EXPECT_EQ(f.get(), 42);
}

INSTANTIATE_TEST_SUITE_P(StoringThreads, ResultAtThreadExit, ::testing::ValuesIn(storing_threads),
                         [](const ::testing::TestParamInfo<storing_thread>& info) {
                           return info.param.name;
                         });

TEST(SharedFuture, ManyBlockedWaitersSeeTheSameStoredValue) {
  constexpr int waiters = 8;
  quorl::promise<std::string> p;
  const quorl::shared_future<std::string> shared = p.get_future().share();
  std::vector<const std::string*> seen(waiters, nullptr);
  std::vector<quorl::thread> threads;
  for (int i = 0; i < waiters; ++i) {
    threads.emplace_back([&seen, i, copy = shared] { seen[i] = &copy.get(); });
  }
  for (const quorl::thread& t : threads) ASSERT_TRUE(future_test::wait_until_blocked(t));
  p.set_value("shared");
  for (quorl::thread& t : threads) t.join();

  ASSERT_TRUE(shared.valid());
  const std::string* stored = &shared.get();
  EXPECT_EQ(*stored, "shared");
  for (const std::string* s : seen) EXPECT_EQ(s, stored);
}

TEST(SharedFuture, EveryCopyRethrowsTheStoredException) {
  quorl::promise<int> p;
  quorl::shared_future<int> first = p.get_future();
  quorl::shared_future<int> second = first;
  p.set_exception(std::make_exception_ptr(std::logic_error("once")));
  for (const quorl::shared_future<int>* f : {&first, &second, &first}) {
    EXPECT_THROW(f->get(), std::logic_error);
    EXPECT_TRUE(f->valid());
  }
}

// A value whose copy has another thread query the future it is being stored
// into: the copy is made before the state is locked, so the query answers
// (not ready yet) instead of waiting for the store that waits for it.
struct querying_value {
  std::function<void()> on_copy;
  querying_value() = default;
  querying_value(const querying_value& other) {
    if (other.on_copy) other.on_copy();
  }
  querying_value(querying_value&&) = default;
};

TEST(Promise, ValueIsCopiedBeforeTheStateIsLocked) {
  quorl::promise<querying_value> p;
  const quorl::shared_future<querying_value> f = p.get_future().share();
  std::thread query;
  gate answered;
  quorl::future_status seen = quorl::future_status::ready;
  querying_value v;
  v.on_copy = [&] {
    query = std::thread([&] {
      seen = f.wait_for(std::chrono::seconds(0));
      answered.open();
    });
    EXPECT_TRUE(answered.wait_for(hang_guard)) << "the query waits for the store";
  };
  p.set_value(v);
  query.join();
  EXPECT_EQ(seen, quorl::future_status::timeout);
  EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), quorl::future_status::ready);
}

}  // namespace
