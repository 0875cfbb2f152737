// SPDX-License-Identifier: Apache-2.0
// when_all and when_any: what the gathered future holds and when it becomes
// ready, the empty cases, misuse (an invalid input takes nothing), ready
// futures, and when_any over many futures completed from other threads in
// random order.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include "future_test_support.hpp"
#include "quorl/quorl.hpp"

namespace {

TEST(ReadyFutures, HoldTheirResultAtOnce) {
  quorl::future<std::string> value = quorl::make_ready_future(std::string("v"));
  quorl::future<void> nothing = quorl::make_ready_future();
  quorl::future<int> error =
      quorl::make_exceptional_future<int>(std::make_exception_ptr(std::logic_error("e")));
  EXPECT_TRUE(value.is_ready());
  EXPECT_TRUE(nothing.is_ready());
  EXPECT_TRUE(error.is_ready());
  EXPECT_EQ(value.get(), "v");
  nothing.get();
  EXPECT_THROW(error.get(), std::logic_error);

  quorl::promise<int> p;
  const quorl::shared_future<int> shared = p.get_future().share();
  EXPECT_FALSE(shared.is_ready());
  p.set_value(1);
  EXPECT_TRUE(shared.is_ready());
}

TEST(WhenAll, ReadyOnlyOnceEveryInputIs) {
  quorl::promise<int> a;
  quorl::promise<void> b;
  quorl::promise<std::string> c;
  const quorl::shared_future<std::string> c_shared = c.get_future().share();
  auto all = quorl::when_all(a.get_future(), b.get_future(), c_shared);
  static_assert(
      std::is_same<decltype(all), quorl::future<std::tuple<quorl::future<int>, quorl::future<void>,
                                                           quorl::shared_future<std::string>>>>::value,
      "a tuple of the inputs' types");
  EXPECT_TRUE(c_shared.valid());  // shared futures are copied
  a.set_value(1);
  c.set_value("c");
  EXPECT_FALSE(all.is_ready());
  b.set_exception(std::make_exception_ptr(std::runtime_error("b")));
  ASSERT_TRUE(all.is_ready());
  auto ready = all.get();
  EXPECT_EQ(std::get<0>(ready).get(), 1);
  EXPECT_THROW(std::get<1>(ready).get(), std::runtime_error);
  EXPECT_EQ(std::get<2>(ready).get(), "c");
}

TEST(WhenAll, RangeGivesAVectorInOrder) {
  std::vector<quorl::promise<int>> promises(4);
  std::vector<quorl::future<int>> futures;
  for (auto& p : promises) futures.push_back(p.get_future());
  quorl::future<std::vector<quorl::future<int>>> all = quorl::when_all(futures.begin(), futures.end());
  for (const auto& f : futures) EXPECT_FALSE(f.valid());  // moved in
  for (int i = 3; i >= 0; --i) promises[i].set_value(i);
  std::vector<quorl::future<int>> ready = all.get();
  ASSERT_EQ(ready.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ready[i].get(), i);
}

TEST(WhenAny, IndexOfTheFirstReadyAndAllFuturesBack) {
  quorl::promise<int> a;
  quorl::promise<int> b;
  auto any = quorl::when_any(a.get_future(), b.get_future());
  EXPECT_FALSE(any.is_ready());
  b.set_value(2);
  ASSERT_TRUE(any.is_ready());
  a.set_value(1);  // a late input changes nothing
  auto result = any.get();
  EXPECT_EQ(result.index, 1u);
  EXPECT_EQ(std::get<1>(result.futures).get(), 2);
  EXPECT_EQ(std::get<0>(result.futures).get(), 1);

  std::vector<quorl::shared_future<int>> shared{quorl::make_ready_future(5).share()};
  auto from_range = quorl::when_any(shared.begin(), shared.end()).get();
  EXPECT_EQ(from_range.index, 0u);
  EXPECT_TRUE(shared[0].valid());
}

// With nothing to wait for, the gathered future is ready at once; when_any
// reports index size_t(-1).
TEST(WhenAllAndAny, NoInputsAreReadyAtOnce) {
  std::vector<quorl::future<int>> none;
  EXPECT_TRUE(quorl::when_all().is_ready());
  EXPECT_TRUE(quorl::when_all(none.begin(), none.end()).get().empty());
  EXPECT_EQ(quorl::when_any().get().index, std::size_t(-1));
  auto any = quorl::when_any(none.begin(), none.end()).get();
  EXPECT_EQ(any.index, std::size_t(-1));
  EXPECT_TRUE(any.futures.empty());
}

// An invalid input throws no_state, and the valid ones are left with the
// caller.
TEST(WhenAllAndAny, AnInvalidInputTakesNothing) {
  quorl::future<int> valid = quorl::make_ready_future(1);
  quorl::future<int> invalid;
  std::vector<quorl::future<int>> range;
  range.push_back(quorl::make_ready_future(2));
  range.emplace_back();
  for (auto call : std::vector<std::function<void()>>{
           [&] { quorl::when_all(std::move(valid), std::move(invalid)); },
           [&] { quorl::when_any(std::move(valid), std::move(invalid)); },
           [&] { quorl::when_all(range.begin(), range.end()); },
           [&] { quorl::when_any(range.begin(), range.end()); },
       }) {
    try {
      call();
      ADD_FAILURE() << "no exception";
    } catch (const quorl::future_error& e) {
      EXPECT_EQ(e.code(), quorl::make_error_code(quorl::future_errc::no_state));
    }
  }
  EXPECT_TRUE(valid.valid());
  EXPECT_TRUE(range[0].valid());
}

// 1,000 futures made ready by four threads in a random order: when_any
// reports a ready one; the inputs that finish afterwards find the gathering
// state alive (asan sees a use after free otherwise).
TEST(WhenAny, OverAThousandFuturesCompletedFromOtherThreads) {
  constexpr int count = 1000;
  constexpr int setters = 4;
  std::vector<quorl::promise<int>> promises(count);
  std::vector<quorl::future<int>> futures;
  for (auto& p : promises) futures.push_back(p.get_future());
  auto any = quorl::when_any(futures.begin(), futures.end());

  std::vector<int> order(count);
  for (int i = 0; i < count; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(12345));
  std::vector<std::thread> threads;
  for (int s = 0; s < setters; ++s) {
    threads.emplace_back([&, s] {
      for (int k = s; k < count; k += setters) promises[order[k]].set_value(order[k]);
    });
  }
  auto result = any.get();
  ASSERT_LT(result.index, std::size_t(count));
  EXPECT_TRUE(result.futures[result.index].is_ready());
  for (auto& t : threads) t.join();
  for (int i = 0; i < count; ++i) EXPECT_EQ(result.futures[i].get(), i);
}

// "This request or shutdown": when_any over a long-lived pending input and a
// ready one, called many times, each result taken and dropped; or when_all
// over them, its future dropped unread. Once a when_any result is stored, or
// once nobody holds a future of the result, the call's state leaves the
// pending input, so the loop keeps no memory (a when_any call kept about 370
// bytes until the long-lived input became ready). Measured as the bytes
// malloc has handed out, on this thread alone; where an allocator of a tool
// replaces malloc's, nothing is counted and the test is skipped.
TEST(WhenAllAndAny, CallsOverALongLivedPendingInputKeepNoMemory) {
  using long_lived = quorl::shared_future<void>;
  struct call_case {
    const char* name;
    void (*call)(const long_lived& pending, quorl::future<int> ready);
  };
  const call_case cases[] = {
      {"when_any, long-lived input first",
       [](const long_lived& pending, quorl::future<int> ready) {
         EXPECT_EQ(quorl::when_any(pending, std::move(ready)).get().index, 1u);
       }},
      {"when_any, ready input first",
       [](const long_lived& pending, quorl::future<int> ready) {
         EXPECT_EQ(quorl::when_any(std::move(ready), pending).get().index, 0u);
       }},
      {"when_all dropped",
       [](const long_lived& pending, quorl::future<int> ready) {
         EXPECT_FALSE(quorl::when_all(pending, std::move(ready)).is_ready());
       }},
  };
  for (const call_case& c : cases) {
    SCOPED_TRACE(c.name);
    quorl::promise<void> shutdown;
    const long_lived stopping = shutdown.get_future().share();
    auto calls = [&](int n) {
      for (int i = 0; i < n; ++i) c.call(stopping, quorl::make_ready_future(i));
    };
    calls(1000);  // the allocator's and the thread's own first allocations
    const std::size_t before = mallinfo2().uordblks;
    if (before == 0) GTEST_SKIP() << "malloc's statistics are not kept here";
    calls(20000);
    const std::size_t after = mallinfo2().uordblks;
    EXPECT_LT(after, before + 256 * 1024) << "grew by " << (after - before) << " bytes";
    shutdown.set_value();
  }
}

}  // namespace
