// SPDX-License-Identifier: Apache-2.0
// cancel: what it reaches (an async thread while it runs the function, a
// continuation not yet started, one running, the future a continuation
// returned, the running middle step of a chain, blocked in a condition
// wait or a queue pop) and what it does not (a
// ready result, a promise, a packaged task, a deferred function); and that
// a request aimed at a step that has finished never reaches the next one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <tuple>
#include <vector>

#include "future_test_support.hpp"
#include "quorl/quorl.hpp"

namespace {

using future_test::gate;
using future_test::hang_guard;

// Opens `started`, then sleeps in a condition wait that nothing notifies,
// until interrupted (or, if the cancel never comes, until hang_guard has
// passed, so that the test fails instead of hanging). Opens `interrupted`
// when thread_interrupted leaves the wait, and lets it go on.
int wait_for_cancel(gate& started, gate* interrupted = nullptr) {
  quorl::mutex m;
  quorl::condition_variable cv;
  quorl::unique_lock<quorl::mutex> lock(m);
  started.open();
  const auto give_up = std::chrono::steady_clock::now() + hang_guard;
  try {
    while (std::chrono::steady_clock::now() < give_up) cv.wait_until(lock, give_up);
  } catch (const quorl::thread_interrupted&) {
    if (interrupted != nullptr) interrupted->open();
    throw;
  }
  return -1;
}

template <class Future>
void expect_interrupted(Future& f) {
  EXPECT_THROW(f.get(), quorl::thread_interrupted);
}

// Producers a cancel cannot reach: the call returns false and the result
// is the producer's.
TEST(Cancel, ReturnsFalseWhereItReachesNothing) {
  struct reach_case {
    const char* name;
    std::function<quorl::future<int>(std::function<void()>& finish)> make;
  };
  const std::vector<reach_case> cases = {
      {"ready async",
       [](std::function<void()>& finish) {
         quorl::future<int> f = quorl::async(quorl::launch::async, [] { return 7; });
         f.wait();
         finish = [] {};
         return f;
       }},
      {"promise",
       [](std::function<void()>& finish) {
         auto p = std::make_shared<quorl::promise<int>>();
         finish = [p] { p->set_value(7); };
         return p->get_future();
       }},
      {"packaged task",
       [](std::function<void()>& finish) {
         auto task = std::make_shared<quorl::packaged_task<int()>>([] { return 7; });
         finish = [task] { (*task)(); };
         return task->get_future();
       }},
      {"deferred async",
       [](std::function<void()>& finish) {
         finish = [] {};
         return quorl::async(quorl::launch::deferred, [] { return 7; });
       }},
  };
  for (const reach_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::function<void()> finish;
    quorl::future<int> f = c.make(finish);
    EXPECT_FALSE(f.cancel());
    EXPECT_TRUE(f.valid());
    finish();
    EXPECT_EQ(f.get(), 7);
  }

  quorl::promise<int> p;
  quorl::future<std::tuple<quorl::future<int>>> all = quorl::when_all(p.get_future());
  EXPECT_FALSE(all.cancel());
  p.set_value(7);
  EXPECT_EQ(std::get<0>(all.get()).get(), 7);
}

TEST(Cancel, InterruptsTheAsyncThreadWhileItRunsTheFunction) {
  gate started;
  quorl::future<int> f = quorl::async(quorl::launch::async, [&] { return wait_for_cancel(started); });
  ASSERT_TRUE(started.wait());
  EXPECT_TRUE(f.cancel());
  expect_interrupted(f);
}

TEST(Cancel, AContinuationNotStartedNeverRuns) {
  quorl::promise<int> p;
  bool ran = false;
  quorl::future<int> next = p.get_future().then([&](quorl::future<int> f) {
    ran = true;
    return f.get();
  });
  EXPECT_TRUE(next.cancel());
  EXPECT_FALSE(next.cancel());  // it holds its result now
  expect_interrupted(next);
  p.set_value(1);
  EXPECT_FALSE(ran);
}

// The parent is made ready by an async thread only once then() has linked
// the continuation, so the continuation runs on that (library) thread.
TEST(Cancel, InterruptsARunningContinuation) {
  gate linked;
  gate started;
  quorl::future<int> next = quorl::async(quorl::launch::async, [&] {
                              linked.wait();
                            }).then([&](quorl::future<void>) { return wait_for_cancel(started); });
  linked.open();
  ASSERT_TRUE(started.wait());
  EXPECT_TRUE(next.cancel());
  expect_interrupted(next);
}

// Cancelling the last future of a chain cancels the step that runs: the
// middle one, blocked in a condition wait or in a pop of an empty queue.
// The last step never runs.
struct blocked_step_case {
  const char* name;
  int (*block)(gate& started, gate& interrupted, quorl::bounded_queue<int>& empty);
};

TEST(Cancel, ReachesTheRunningMiddleStepOfAChain) {
  const blocked_step_case cases[] = {
      {"condition wait", [](gate& started, gate& interrupted,
                            quorl::bounded_queue<int>&) { return wait_for_cancel(started, &interrupted); }},
      {"queue pop",
       [](gate& started, gate& interrupted, quorl::bounded_queue<int>& empty) {
         started.open();
         try {
           return empty.pop();
         } catch (const quorl::thread_interrupted&) {
           interrupted.open();
           throw;
         }
       }},
  };
  for (const blocked_step_case& c : cases) {
    SCOPED_TRACE(c.name);
    gate linked;
    gate middle_started;
    gate middle_interrupted;
    quorl::bounded_queue<int> empty(1);
    std::atomic<bool> last_ran{false};
    quorl::future<int> last =
        quorl::async(quorl::launch::async, [&] {
          linked.wait();
        }).then([&](quorl::future<void>) {
            return c.block(middle_started, middle_interrupted, empty);
          }).then([&](quorl::future<int> f) {
          last_ran = true;
          return f.get();
        });
    linked.open();
    ASSERT_TRUE(middle_started.wait());
    const bool requested = last.cancel();
    EXPECT_TRUE(requested);
    if (!requested) empty.close();  // the pop would never end otherwise
    expect_interrupted(last);
    EXPECT_TRUE(middle_interrupted.wait());
    EXPECT_FALSE(last_ran.load());
  }
}

// A continuation given to an executor: cancelled while queued, its job
// does nothing when it runs; cancelled while running on a library thread,
// that thread is interrupted.
TEST(Cancel, ReachesAnExecutorTaskQueuedOrRunning) {
  future_test::manual_executor executor;
  bool ran = false;
  quorl::future<int> queued = quorl::make_ready_future(1).then(executor, [&](quorl::future<int> f) {
    ran = true;
    return f.get();
  });
  EXPECT_TRUE(queued.cancel());
  expect_interrupted(queued);
  executor.run_all();
  EXPECT_FALSE(ran);

  gate started;
  quorl::future<int> running = quorl::make_ready_future().then(
      executor, [&](quorl::future<void>) { return wait_for_cancel(started); });
  quorl::thread worker([&] { executor.run_all(); });
  ASSERT_TRUE(started.wait());
  EXPECT_TRUE(running.cancel());
  expect_interrupted(running);
  worker.join();
}

TEST(Cancel, ReachesTheFutureAContinuationReturned) {
  gate started;
  quorl::future<int> next = quorl::make_ready_future().then([&](quorl::future<void>) {
    return quorl::async(quorl::launch::async, [&] { return wait_for_cancel(started); });
  });
  ASSERT_TRUE(started.wait());
  EXPECT_TRUE(next.cancel());
  expect_interrupted(next);
}

// A step cancelled while it runs but finishing without an interruption
// point stores its value; the request does not outlive it, so the next
// step on the same thread sees none pending. Once for an async function,
// once for a continuation.
TEST(Cancel, ARequestEndsWithTheStepItWasMeantFor) {
  for (const bool through_then : {false, true}) {
    SCOPED_TRACE(through_then ? "continuation" : "async");
    gate linked;
    gate started;
    gate release;
    const auto step = [&] {
      started.open();
      release.wait();  // not an interruption point
      return 1;
    };
    quorl::shared_future<int> stepped = through_then
                                            ? quorl::async(quorl::launch::async, [&] { linked.wait(); })
                                                  .then([&](quorl::future<void>) { return step(); })
                                                  .share()
                                            : quorl::async(quorl::launch::async, [&] {
                                                linked.wait();
                                                return step();
                                              }).share();
    quorl::future<bool> next =
        stepped.then([](quorl::shared_future<int>) { return quorl::this_thread::interruption_requested(); });
    linked.open();
    ASSERT_TRUE(started.wait());
    EXPECT_TRUE(stepped.cancel());
    release.open();
    EXPECT_EQ(stepped.get(), 1);
    EXPECT_FALSE(next.get());
  }
}

// A cancel interrupts the running step's thread, and so calls that thread's
// interruption callbacks on the cancelling thread: they are user code and
// may call back into the same future. A cancel that held the state's lock
// around them would deadlock here; the cancel runs on its own thread so
// that the test fails (and ends the process) instead of hanging.
TEST(Cancel, TheTargetsCallbacksMayCallBackIntoTheFuture) {
  struct reentry_case {
    const char* name;
    void (*call)(const quorl::shared_future<int>& f);
  };
  const reentry_case cases[] = {
      {"is_ready", [](const quorl::shared_future<int>& f) { static_cast<void>(f.is_ready()); }},
      {"cancel again", [](const quorl::shared_future<int>& f) { f.cancel(); }},
  };
  for (const reentry_case& c : cases) {
    SCOPED_TRACE(c.name);
    gate shared;
    gate started;
    quorl::shared_future<int> f;
    quorl::shared_future<int> made =
        quorl::async(quorl::launch::async, [&] {
          shared.wait();
          quorl::this_thread::interruption_callback reenter([&]() noexcept { c.call(f); });
          return wait_for_cancel(started);
        }).share();
    f = made;
    shared.open();
    ASSERT_TRUE(started.wait());
    gate cancelled;
    std::thread canceller([&] {
      EXPECT_TRUE(f.cancel());
      cancelled.open();
    });
    if (!cancelled.wait()) {
      std::fprintf(stderr, "%s: the cancel did not return (deadlock in a callback)\n", c.name);
      std::fflush(stderr);
      std::_Exit(EXIT_FAILURE);
    }
    canceller.join();
    expect_interrupted(f);
  }
}

}  // namespace
