// SPDX-License-Identifier: Apache-2.0
// thread_pool: results and exceptions through futures, posted tasks, worker
// names, the misuse errors, both shutdowns (also with every worker blocked
// in an interruptible wait), an interruption that belongs to one task,
// cancels of submitted tasks, continuations run as tasks, the idle wait and
// the destructor; the per-worker hooks.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quorl/quorl.hpp"
#include "support/handshake.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::gate;
using test_support::guard_timeout;
using test_support::record_ptr;

// The calling thread's record, for handshakes that need a handle on a
// worker the pool does not hand out.
record_ptr own_record() { return quorl::detail::get_current_thread_data()->shared_from_this(); }

// A handle on a record for the duration of one call; never joined.
template <class Use>
auto with_handle(const record_ptr& record, Use use) {
  quorl::thread handle;
  handle.thread_record = record;
  struct give_back {
    quorl::thread& borrowed;
    ~give_back() { borrowed.thread_record.reset(); }
  } done{handle};
  return use(handle);
}

bool wait_until_blocked(const record_ptr& record) {
  return with_handle(record, [](quorl::thread& h) { return test_support::wait_until_blocked(h); });
}

// Expects `f` to throw E with error number `code`.
template <class E, class F>
void expect_error(F&& f, int code) {
  try {
    f();
    ADD_FAILURE() << "no exception";
  } catch (const E& e) {
    EXPECT_EQ(e.code().value(), code);
  }
}

// Where a future holds an exception, the tests wait for the pool to be idle
// first: the worker has then dropped its reference to the task's state, so
// the exception object dies on the reading thread. (ThreadSanitizer cannot
// see the reference count of std::exception_ptr inside the uninstrumented
// standard library, and would report a worker's release after the read.)
template <class Future>
bool holds_thread_interrupted(Future& f) {
  try {
    f.get();
  } catch (const quorl::thread_interrupted&) {
    return true;
  } catch (...) {
  }
  return false;
}

TEST(ThreadPool, SubmitDeliversResultsAndExceptions) {
  quorl::thread_pool pool(2);
  EXPECT_EQ(pool.size(), 2u);
  int target = 0;
  auto value =
      pool.submit([](int a, const std::string& b) { return a + static_cast<int>(b.size()); }, 4, "abc");
  auto reference = pool.submit([&target]() -> int& { return target; });
  auto nothing = pool.submit([&target] { target = 5; });
  auto error = pool.submit([]() -> int { throw std::runtime_error("task failed"); });
  auto move_only = pool.submit([](std::unique_ptr<int> p) { return *p; }, std::make_unique<int>(9));
  ASSERT_TRUE(pool.wait_for_idle(guard_timeout));
  EXPECT_EQ(value.get(), 7);
  nothing.get();
  EXPECT_EQ(&reference.get(), &target);
  EXPECT_EQ(target, 5);
  EXPECT_THROW(error.get(), std::runtime_error);
  EXPECT_EQ(move_only.get(), 9);
}

TEST(ThreadPool, PostedTasksRunAndATaskMaySubmitToItsOwnPool) {
  quorl::thread_pool pool(1);
  std::atomic<int> runs{0};
  for (int i = 0; i < 100; ++i) pool.post([&runs] { ++runs; });
  // One worker: the inner task runs after the outer one returns.
  auto outer = pool.submit([&pool] { return pool.submit([] { return 42; }); });
  quorl::future<int> inner = outer.get();
  EXPECT_EQ(inner.get(), 42);
  pool.post([] { throw quorl::thread_interrupted(); });  // ends the task like a return
  EXPECT_TRUE(pool.wait_for_idle(guard_timeout));
  EXPECT_EQ(runs, 100);
}

TEST(ThreadPool, WorkersCarryNumberedNames) {
  struct name_case {
    const char* pool_name;
    const char* first_worker;
  };
  const name_case cases[] = {
      {"quorl-pool", "quorl-pool-0"},
      {"a-rather-long-pool-name", "a-rather-long-0"},  // cut so that the index survives
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
       "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9-0"},
  };
  for (const name_case& c : cases) {
    SCOPED_TRACE(c.pool_name);
    quorl::thread_pool pool(1, c.pool_name);
    EXPECT_EQ(pool.submit([] { return quorl::this_thread::get_name(); }).get(), c.first_worker);
  }
  quorl::thread_pool pool(3);
  std::vector<std::string> names;
  gate all_started;
  std::atomic<int> started{0};
  std::vector<quorl::future<std::string>> futures;
  for (int i = 0; i < 3; ++i) {
    futures.push_back(pool.submit([&] {
      if (++started == 3) all_started.open();
      all_started.wait();  // one task per worker
      return quorl::this_thread::get_name();
    }));
  }
  for (auto& f : futures) names.push_back(f.get());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"quorl-pool-0", "quorl-pool-1", "quorl-pool-2"}));
}

TEST(ThreadPool, MisuseGivesTypedErrors) {
  expect_error<quorl::invalid_thread_argument>([] { quorl::thread_pool pool(0); }, EINVAL);

  quorl::thread_pool pool(1);
  auto from_task = pool.submit([&pool] { pool.shutdown(); });
  ASSERT_TRUE(pool.wait_for_idle(guard_timeout));
  expect_error<quorl::thread_resource_error>([&] { from_task.get(); }, EDEADLK);

  pool.shutdown();
  expect_error<quorl::pool_closed>([&] { pool.submit([] {}); }, ECANCELED);
  expect_error<quorl::pool_closed>([&] { pool.post([] {}); }, ECANCELED);
  pool.shutdown();  // again: returns at once
  EXPECT_EQ(pool.shutdown_now(), 0u);
}

TEST(ThreadPool, ShutdownRunsTheQueuedTasksFirst) {
  quorl::thread_pool pool(1);
  gate release;
  std::atomic<int> runs{0};
  std::atomic<bool> refused_inside{false};
  pool.post([&] {
    release.wait();
    // Closed by now: the pool refuses work from its own tasks too.
    try {
      pool.post([&runs] { ++runs; });
    } catch (const quorl::pool_closed&) {
      refused_inside = true;
    }
  });
  for (int i = 0; i < 20; ++i) pool.post([&runs] { ++runs; });
  quorl::thread closer([&] { pool.shutdown(); });
  // The closer is waiting in shutdown (an interruptible wait) once the pool refuses work.
  ASSERT_TRUE(test_support::wait_until_blocked(closer));
  EXPECT_THROW(pool.post([] {}), quorl::pool_closed);
  release.open();
  test_support::join_or_abort(closer);
  EXPECT_EQ(runs, 20);
  EXPECT_TRUE(refused_inside);
}

// One worker runs the tasks in the order they were queued, also when the
// injection queue's ring wraps around and overflows: the first batch moves
// the ring's start near its end, the second fills it past its size, so that
// the rest waits in the overflow and moves into the ring as it empties.
TEST(ThreadPool, OneWorkerRunsTheTasksInQueueOrder) {
  quorl::thread_pool pool(1);
  std::vector<int> ran;  // written by the one worker only
  int queued = 0;
  for (const int batch : {200, 1000}) {
    gate release;
    pool.post([&] { release.wait(); });
    for (int i = 0; i < batch; ++i) pool.post([&ran, n = queued++] { ran.push_back(n); });
    release.open();
    ASSERT_TRUE(pool.wait_for_idle(guard_timeout));
  }
  std::vector<int> expected(queued);
  for (int i = 0; i < queued; ++i) expected[i] = i;
  EXPECT_EQ(ran, expected);
}

// Threads outside the pool, more of them than the pool has lanes, so that
// some queue into lanes and the others into the injection queue: each
// poster's tasks start in the order it posted them, whatever the others do.
TEST(ThreadPool, EachOutsidePostersTasksStartInItsOrder) {
  constexpr int posters = 7;
  constexpr int per_poster = 300;
  quorl::thread_pool pool(1);
  gate release;
  pool.post([&] { release.wait(); });
  std::vector<std::vector<int>> started(posters);  // written by the one worker only
  std::vector<std::thread> threads;
  for (int p = 0; p < posters; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < per_poster; ++i) {
        pool.post([&started, p, i] { started[p].push_back(i); });
        // Half of them while the worker is held, half while it runs.
        if (p == 0 && i == per_poster / 2) release.open();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(pool.wait_for_idle(guard_timeout));
  for (int p = 0; p < posters; ++p) {
    ASSERT_EQ(started[p].size(), static_cast<std::size_t>(per_poster)) << "poster " << p;
    EXPECT_TRUE(std::is_sorted(started[p].begin(), started[p].end())) << "poster " << p;
  }
}

// Tasks a task queues go to its worker's deque: that worker runs them last
// in, first out (also across the growths of the deque's ring), and an idle
// worker steals them while their parent blocks.
TEST(ThreadPool, TasksATaskQueuesRunLastInFirstOutOrAreStolen) {
  {
    constexpr int children = 300;
    quorl::thread_pool pool(1);
    std::vector<int> ran;  // written by the one worker only
    pool.submit([&] {
          for (int i = 0; i < children; ++i) pool.post([&ran, i] { ran.push_back(i); });
        })
        .get();
    ASSERT_TRUE(pool.wait_for_idle(guard_timeout));
    std::vector<int> expected(children);
    for (int i = 0; i < children; ++i) expected[i] = children - 1 - i;
    EXPECT_EQ(ran, expected);
  }
  quorl::thread_pool pool(2);
  gate stolen;
  // The parent blocks (without helping: a gate) until the other worker ran its child.
  auto parent = pool.submit([&] {
    pool.post([&] { stolen.open(); });
    return stolen.wait();
  });
  EXPECT_TRUE(parent.get());
}

TEST(ThreadPool, InterruptedShutdownLeavesThePoolClosedAndDraining) {
  quorl::thread_pool pool(1);
  gate release;
  std::atomic<bool> ran_after{false};
  pool.post([&] { release.wait(); });
  pool.post([&] { ran_after = true; });
  bool interrupted = false;
  quorl::thread closer([&] {
    try {
      pool.shutdown();
    } catch (const quorl::thread_interrupted&) {
      interrupted = true;
    }
  });
  ASSERT_TRUE(test_support::wait_until_blocked(closer));
  closer.interrupt();
  test_support::join_or_abort(closer);
  EXPECT_TRUE(interrupted);
  EXPECT_THROW(pool.post([] {}), quorl::pool_closed);
  release.open();
  pool.shutdown();
  EXPECT_TRUE(ran_after);
}

// Every worker blocked in one kind of interruptible wait when shutdown_now
// comes: each running task ends with thread_interrupted, each queued one is
// dropped with it, and the pool can then be joined.
struct blocked_pool_case {
  const char* name;
  void (*block)(quorl::thread& other);
};

TEST(ThreadPool, ShutdownNowStopsWorkersBlockedInEveryKindOfWait) {
  const blocked_pool_case cases[] = {
      {"condition wait",
       [](quorl::thread&) {
         quorl::mutex m;
         quorl::condition_variable cv;
         quorl::unique_lock<quorl::mutex> lock(m);
         cv.wait(lock, [] { return false; });
       }},
      {"sleep", [](quorl::thread&) { quorl::this_thread::sleep_for(1h); }},
      {"queue pop",
       [](quorl::thread&) {
         quorl::bounded_queue<int> empty(1);
         empty.pop();
       }},
      {"join", [](quorl::thread& other) { other.join(); }},
  };
  constexpr int workers = 3;
  constexpr int queued = 5;
  for (const blocked_pool_case& c : cases) {
    SCOPED_TRACE(c.name);
    gate release_others;
    quorl::thread others[workers];
    for (quorl::thread& t : others) t = quorl::thread([&] { release_others.wait(); });
    quorl::thread_pool pool(workers);
    std::vector<quorl::future<void>> running;
    std::vector<record_ptr> records(workers);
    quorl::mutex records_mutex;
    for (int i = 0; i < workers; ++i) {
      running.push_back(pool.submit([&, i] {
        {
          quorl::lock_guard<quorl::mutex> hold(records_mutex);
          records[i] = own_record();
        }
        c.block(others[i]);
      }));
    }
    std::vector<quorl::future<int>> dropped;
    std::atomic<int> dropped_runs{0};
    for (int i = 0; i < queued; ++i)
      dropped.push_back(pool.submit([&dropped_runs] { return ++dropped_runs; }));
    for (int i = 0; i < workers; ++i) {
      record_ptr record;
      for (auto give_up = std::chrono::steady_clock::now() + guard_timeout;
           !record && std::chrono::steady_clock::now() < give_up; quorl::this_thread::yield()) {
        quorl::lock_guard<quorl::mutex> hold(records_mutex);
        record = records[i];
      }
      ASSERT_TRUE(record && wait_until_blocked(record));
    }
    EXPECT_EQ(pool.shutdown_now(), static_cast<std::size_t>(queued));
    pool.shutdown();
    for (auto& f : running) EXPECT_TRUE(holds_thread_interrupted(f));
    for (auto& f : dropped) EXPECT_TRUE(holds_thread_interrupted(f));
    EXPECT_EQ(dropped_runs, 0);
    release_others.open();
    for (quorl::thread& t : others) t.join();
  }
}

TEST(ThreadPool, AnInterruptionBelongsToOneTask) {
  quorl::thread_pool pool(1);
  // The first task is asked to stop but ends without an interruption point.
  pool.submit([] { with_handle(own_record(), [](quorl::thread& self) { self.interrupt(); }); }).get();
  auto next = pool.submit([] {
    const bool pending = quorl::this_thread::interruption_requested();
    quorl::this_thread::interruption_point();
    return pending;
  });
  EXPECT_FALSE(next.get());
}

// Opens `started`, then sleeps in a condition wait that nothing notifies
// until interrupted (bounded by guard_timeout, so that a cancel that never
// comes fails the test instead of hanging it).
int wait_for_cancel(gate& started) {
  test_support::wait_for_interruption(started);
  return -1;
}

// A cancel of a submitted task: queued, it never runs and its future holds
// thread_interrupted at once; running, it interrupts the worker; ended, it
// returns false.
TEST(ThreadPool, CancelReachesATaskQueuedOrRunning) {
  quorl::thread_pool pool(1);
  gate started;
  quorl::future<int> running = pool.submit([&] { return wait_for_cancel(started); });
  std::atomic<bool> queued_ran{false};
  quorl::future<int> queued = pool.submit([&] {
    queued_ran = true;
    return 1;
  });
  ASSERT_TRUE(started.wait());
  EXPECT_TRUE(queued.cancel());
  EXPECT_TRUE(queued.is_ready());
  EXPECT_FALSE(queued.cancel());
  EXPECT_TRUE(running.cancel());
  ASSERT_TRUE(pool.wait_for_idle(guard_timeout));
  EXPECT_TRUE(holds_thread_interrupted(running));
  EXPECT_TRUE(holds_thread_interrupted(queued));
  EXPECT_FALSE(queued_ran.load());

  quorl::future<int> ended = pool.submit([] { return 2; });
  ended.wait();
  EXPECT_FALSE(ended.cancel());
  EXPECT_EQ(ended.get(), 2);
}

// A task cancelled while it runs but ending without an interruption point
// keeps its value, and the request does not reach the worker's next task;
// nor does a cancel after the task ended.
TEST(ThreadPool, ACancelEndsWithTheTaskItWasMeantFor) {
  quorl::thread_pool pool(1);
  gate started;
  gate release;
  quorl::future<int> stepped = pool.submit([&] {
    started.open();
    release.wait();  // not an interruption point
    return 1;
  });
  ASSERT_TRUE(started.wait());
  EXPECT_TRUE(stepped.cancel());
  release.open();
  EXPECT_EQ(stepped.get(), 1);
  EXPECT_FALSE(stepped.valid());
  EXPECT_FALSE(pool.submit([] { return quorl::this_thread::interruption_requested(); }).get());
}

// then(pool, f) runs `f` as a task of the pool; what `f` throws goes to the
// returned future, and a cancel reaches the running task through the chain.
TEST(ThreadPool, ContinuationsRunAsTasksOfThePool) {
  quorl::thread_pool pool(1);
  const quorl::thread::id worker = pool.submit([] { return quorl::this_thread::get_id(); }).get();
  quorl::future<quorl::thread::id> ran_on =
      quorl::make_ready_future().then(pool, [](quorl::future<void>) { return quorl::this_thread::get_id(); });
  EXPECT_EQ(ran_on.get(), worker);

  quorl::future<int> thrown = quorl::make_ready_future(1).then(
      pool, [](quorl::future<int>) -> int { throw std::runtime_error("continuation"); });
  ASSERT_TRUE(pool.wait_for_idle(guard_timeout));
  EXPECT_THROW(thrown.get(), std::runtime_error);

  gate started;
  quorl::future<int> last = pool.submit([] { return 1; })
                                .then(pool, [&](quorl::future<int>) { return wait_for_cancel(started); })
                                .then([](quorl::future<int> f) { return f.get(); });
  ASSERT_TRUE(started.wait());
  EXPECT_TRUE(last.cancel());
  ASSERT_TRUE(pool.wait_for_idle(guard_timeout));
  EXPECT_TRUE(holds_thread_interrupted(last));
}

// The default size follows the affinity mask of the calling thread (which
// its new threads inherit), as under taskset.
TEST(ThreadPool, DefaultSizeFollowsTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(quorl::thread_pool::default_size(), static_cast<std::size_t>(CPU_COUNT(&all)));
  if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "one processor: nothing to narrow";
  std::size_t narrowed = 0;
  std::thread pinned([&] {
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu) {
      if (CPU_ISSET(cpu, &all)) {
        CPU_SET(cpu, &two);
        ++kept;
      }
    }
    if (sched_setaffinity(0, sizeof two, &two) == 0) narrowed = quorl::thread_pool().size();
  });
  pinned.join();
  EXPECT_EQ(narrowed, 2u);
}

TEST(ThreadPool, StatsCountRunsAndHelps) {
  quorl::thread_pool pool(1);  // nobody steals the task that is helped
  const quorl::thread_pool::statistics before = pool.stats();
  EXPECT_EQ(before.queued, 0u);
  EXPECT_EQ(before.running, 0u);
  EXPECT_EQ(before.run, 0u);
  gate release;
  gate running;
  pool.post([&] {
    running.open();
    release.wait();
  });
  ASSERT_TRUE(running.wait());
  EXPECT_EQ(pool.stats().running, 1u);
  release.open();
  // A task that waits for a task of its own: helped inline.
  EXPECT_EQ(pool.submit([&pool] { return pool.submit([] { return 3; }).get(); }).get(), 3);
  ASSERT_TRUE(pool.wait_for_idle(guard_timeout));
  const quorl::thread_pool::statistics after = pool.stats();
  EXPECT_EQ(after.queued, 0u);
  EXPECT_EQ(after.running, 0u);
  EXPECT_EQ(after.helped, 1u);
  EXPECT_EQ(after.run, 3u);  // the helped task's job was taken too, and did nothing
  EXPECT_EQ(after.stolen, 0u);
}

// Per-thread facts the hook tests read back on the workers.
long& started_as() {
  static thread_local long index = -1;
  return index;
}
long& tasks_here() {
  static thread_local long count = 0;
  return count;
}

// Each worker's start hook runs once, before any task of the pool (the
// constructor waits for it), and its stop hook once, after its last task:
// the counts the stop hooks read add up to every task.
TEST(ThreadPool, HooksRunOnEachWorkerAroundItsTasks) {
  constexpr std::size_t workers = 3;
  std::vector<std::atomic<int>> starts(workers);
  std::vector<std::atomic<int>> stops(workers);
  std::atomic<long> counted_at_stop{0};
  std::atomic<int> on_another_worker{0};
  std::atomic<int> before_start{0};
  std::atomic<long> ran{0};
  {
    quorl::worker_hooks hooks;
    hooks.on_start = [&](std::size_t i) {
      started_as() = static_cast<long>(i);
      ++starts[i];
    };
    hooks.on_stop = [&](std::size_t i) {
      if (started_as() != static_cast<long>(i)) ++on_another_worker;
      counted_at_stop += tasks_here();
      ++stops[i];
    };
    quorl::thread_pool pool(workers, "hooked", std::move(hooks));
    for (auto& s : starts) EXPECT_EQ(s.load(), 1);
    auto task = [&] {
      if (started_as() < 0) ++before_start;
      ++tasks_here();
      ++ran;
    };
    for (int i = 0; i < 300; ++i) pool.post(task);
    pool.post([&] {
      task();
      for (int i = 0; i < 50; ++i) pool.post(task);  // queued on a worker, run before it stops
    });
    ASSERT_TRUE(pool.wait_for_idle(guard_timeout));  // shutdown() would refuse the nested posts
    pool.shutdown();
    for (auto& s : stops) EXPECT_EQ(s.load(), 1);
  }
  EXPECT_EQ(ran, 351);
  EXPECT_EQ(counted_at_stop, 351);
  EXPECT_EQ(before_start, 0);
  EXPECT_EQ(on_another_worker, 0);

  std::atomic<int> plain_starts{0};  // hooks may ignore the index
  quorl::thread_pool plain(2, "plain", {[&] { ++plain_starts; }, {}});
  EXPECT_EQ(plain_starts, 2);
}

TEST(ThreadPool, AFailingStartHookFailsTheConstructorAfterStoppingTheOthers) {
  std::atomic<int> stops{0};
  quorl::worker_hooks hooks;
  hooks.on_start = [](std::size_t i) {
    if (i == 1) throw std::runtime_error("no set-up");
  };
  hooks.on_stop = [&] { ++stops; };
  EXPECT_THROW(quorl::thread_pool(4, "failing", std::move(hooks)), std::runtime_error);
  EXPECT_EQ(stops, 3);  // not on the worker whose start hook threw
}

TEST(ThreadPool, WaitForIdle) {
  quorl::thread_pool pool(2);
  EXPECT_TRUE(pool.wait_for_idle(0s));
  gate release;
  pool.post([&] { release.wait(); });
  EXPECT_FALSE(pool.wait_for_idle(1ms));
  release.open();
  EXPECT_TRUE(pool.wait_for_idle(guard_timeout));
}

TEST(ThreadPool, DestructorRunsTheQueueWithInterruptionMasked) {
  std::atomic<int> runs{0};
  bool still_pending = false;
  quorl::thread owner([&] {
    gate release;
    {
      quorl::thread_pool pool(1);
      pool.post([&] { release.wait(); });
      for (int i = 0; i < 10; ++i) pool.post([&runs] { ++runs; });
      with_handle(own_record(), [](quorl::thread& self) { self.interrupt(); });
      release.open();
    }  // waits for the queue, though a request is pending for this thread
    still_pending = quorl::this_thread::interruption_requested();
  });
  test_support::join_or_abort(owner);
  EXPECT_EQ(runs, 10);
  EXPECT_TRUE(still_pending);
}

TEST(ThreadPoolDeathTest, AnExceptionLeavingAPostedTaskEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        quorl::thread_pool pool(1);
        pool.post([] { throw std::runtime_error("escaped"); });
        pool.shutdown();
      },
      "");
}

TEST(ThreadPoolDeathTest, AnExceptionLeavingAStopHookEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        quorl::thread_pool pool(1, "stop", {{}, [] { throw std::runtime_error("escaped"); }});
        pool.shutdown();
      },
      "");
}

}  // namespace
