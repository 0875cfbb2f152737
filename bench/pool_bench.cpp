// SPDX-License-Identifier: Apache-2.0
// Thread pools and scopes next to what users write without them:
// - pool_round_trip: one submit and the get() of its future; quorl's pool,
//   a hand-written pool (std::thread workers, one std::mutex,
//   std::condition_variable and std::deque of std::function, results
//   through std::packaged_task), and std::async per task.
// - pool_tiny_tasks: tasks that only count, fire and forget, timed per task
//   over a batch (1,000,000 for the pools; std::async starts a thread per
//   task, so its batch is smaller) until all have run.
// - scope_spawn_join: a scope with one spawned thread, next to std::thread
//   start and join.
// With oneTBB (QUORL_BENCH_HAVE_TBB), on eight workers against a
// tbb::task_arena of eight slots:
// - pool_tiny_tasks/tbb: the tiny tasks through tbb::task_group::run;
// - pool_fan_out: 10,000 tasks run into one task_group and waited for;
// - pool_fib: naive fib(30), every call running fib(n-1) and fib(n-2) in a
//   task_group of its own and waiting for it;
// - pool_parallel_for: one pass over 10^7 doubles.
// The tiny tasks run on eight workers in every pool; the other pools have as
// many workers as the machine has processors.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "quorl/exec/parallel_for.hpp"
#include "quorl/exec/task_group.hpp"
#include "quorl/exec/thread_pool.hpp"
#include "quorl/exec/thread_scope.hpp"

#if defined(QUORL_BENCH_HAVE_TBB)
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>
#endif

namespace {

using quorl_bench::name;

std::size_t pool_size() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

// The pool a user writes by hand: one lock, one condition, one queue.
class handwritten_pool {
 public:
  explicit handwritten_pool(std::size_t workers) {
    for (std::size_t i = 0; i < workers; ++i) {
      threads.emplace_back([this] {
        for (;;) {
          std::function<void()> task;
          {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [this] { return stopping || !tasks.empty(); });
            if (tasks.empty()) return;
            task = std::move(tasks.front());
            tasks.pop_front();
          }
          task();
        }
      });
    }
  }
  ~handwritten_pool() {
    {
      std::lock_guard<std::mutex> hold(m);
      stopping = true;
    }
    cv.notify_all();
    for (std::thread& t : threads) t.join();
  }
  void post(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> hold(m);
      tasks.push_back(std::move(task));
    }
    cv.notify_one();
  }
  template <class F>
  std::future<std::invoke_result_t<F>> submit(F f) {
    auto task = std::make_shared<std::packaged_task<std::invoke_result_t<F>()>>(std::move(f));
    std::future<std::invoke_result_t<F>> result = task->get_future();
    post([task] { (*task)(); });
    return result;
  }

 private:
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  bool stopping = false;
  std::vector<std::thread> threads;
};

template <class Pool>
void round_trip(benchmark::State& state) {
  Pool pool(pool_size());
  for (auto _ : state) benchmark::DoNotOptimize(pool.submit([] { return 1; }).get());
}

void round_trip_async(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(std::async(std::launch::async, [] { return 1; }).get());
}

constexpr long pool_batch = 1000000;
constexpr long async_batch = 2000;

// Times one batch of `batch` counting tasks per iteration and reports the
// time per task.
template <class Post>
void time_batches(benchmark::State& state, long batch, Post post) {
  std::atomic<long> done{0};
  for (auto _ : state) {
    done = 0;
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < batch; ++i) post([&done] { done.fetch_add(1, std::memory_order_relaxed); });
    while (done.load(std::memory_order_relaxed) != batch) std::this_thread::yield();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(elapsed.count() / static_cast<double>(batch));
  }
}

// The tiny tasks run on eight workers in every pool, so that the pools and
// the TBB arena meet on equal terms.
constexpr int tiny_task_workers = 8;

template <class Pool>
void tiny_tasks(benchmark::State& state) {
  Pool pool(tiny_task_workers);
  time_batches(state, pool_batch, [&pool](auto task) { pool.post(task); });
}

void tiny_tasks_async(benchmark::State& state) {
  std::vector<std::future<void>> pending;
  pending.reserve(async_batch);
  time_batches(state, async_batch,
               [&pending](auto task) { pending.push_back(std::async(std::launch::async, task)); });
  for (auto& f : pending) f.get();
}

#if defined(QUORL_BENCH_HAVE_TBB)
constexpr int peer_workers = tiny_task_workers;

void tiny_tasks_tbb(benchmark::State& state) {
  tbb::task_arena arena(peer_workers);
  arena.execute([&] {
    tbb::task_group group;
    time_batches(state, pool_batch, [&group](auto task) { group.run(task); });
    group.wait();
  });
}

constexpr int fan_out_tasks = 10000;

void fan_out_quorl(benchmark::State& state) {
  quorl::thread_pool pool(peer_workers);
  std::atomic<long> done{0};
  for (auto _ : state) {
    quorl::task_group group(pool);
    for (int i = 0; i < fan_out_tasks; ++i)
      group.run([&done] { done.fetch_add(1, std::memory_order_relaxed); });
    group.wait();
  }
}

void fan_out_tbb(benchmark::State& state) {
  tbb::task_arena arena(peer_workers);
  std::atomic<long> done{0};
  arena.execute([&] {
    for (auto _ : state) {
      tbb::task_group group;
      for (int i = 0; i < fan_out_tasks; ++i)
        group.run([&done] { done.fetch_add(1, std::memory_order_relaxed); });
      group.wait();
    }
  });
}

template <class Group, class... Make>
long fib(int n, Make&... make) {
  if (n < 2) return n;
  long a = 0;
  long b = 0;
  Group group(make...);
  group.run([&] { a = fib<Group>(n - 1, make...); });
  group.run([&] { b = fib<Group>(n - 2, make...); });
  group.wait();
  return a + b;
}

constexpr int fib_n = 30;

void fib_quorl(benchmark::State& state) {
  quorl::thread_pool pool(peer_workers);
  for (auto _ : state) benchmark::DoNotOptimize(fib<quorl::task_group>(fib_n, pool));
}

void fib_tbb(benchmark::State& state) {
  tbb::task_arena arena(peer_workers);
  arena.execute([&] {
    for (auto _ : state) benchmark::DoNotOptimize(fib<tbb::task_group>(fib_n));
  });
}

constexpr long loop_elements = 10000000;

void parallel_for_quorl(benchmark::State& state) {
  quorl::thread_pool pool(peer_workers);
  std::vector<double> data(loop_elements, 1.0);
  for (auto _ : state) {
    quorl::parallel_for(pool, 0L, loop_elements, [&data](long i) { data[i] = data[i] * 1.5 + 1.0; });
    benchmark::ClobberMemory();
  }
}

void parallel_for_tbb(benchmark::State& state) {
  tbb::task_arena arena(peer_workers);
  std::vector<double> data(loop_elements, 1.0);
  arena.execute([&] {
    for (auto _ : state) {
      tbb::parallel_for(0L, loop_elements, [&data](long i) { data[i] = data[i] * 1.5 + 1.0; });
      benchmark::ClobberMemory();
    }
  });
}
#endif

void scope_spawn_join(benchmark::State& state) {
  for (auto _ : state) quorl::scope([](quorl::thread_scope& s) { s.spawn([] {}); });
}

void std_thread_start_join(benchmark::State& state) {
  for (auto _ : state) std::thread([] {}).join();
}

[[maybe_unused]] const bool registered = [] {
  benchmark::RegisterBenchmark(name("pool_round_trip", "quorl").c_str(), round_trip<quorl::thread_pool>)
      ->UseRealTime();
  benchmark::RegisterBenchmark(name("pool_round_trip", "handwritten").c_str(), round_trip<handwritten_pool>)
      ->UseRealTime();
  benchmark::RegisterBenchmark(name("pool_round_trip", "std_async").c_str(), round_trip_async)->UseRealTime();
  benchmark::RegisterBenchmark(name("pool_tiny_tasks", "quorl").c_str(), tiny_tasks<quorl::thread_pool>)
      ->UseManualTime()
      ->Iterations(1);
  benchmark::RegisterBenchmark(name("pool_tiny_tasks", "handwritten").c_str(), tiny_tasks<handwritten_pool>)
      ->UseManualTime()
      ->Iterations(1);
  benchmark::RegisterBenchmark(name("pool_tiny_tasks", "std_async").c_str(), tiny_tasks_async)
      ->UseManualTime()
      ->Iterations(1);
#if defined(QUORL_BENCH_HAVE_TBB)
  benchmark::RegisterBenchmark(name("pool_tiny_tasks", "tbb").c_str(), tiny_tasks_tbb)
      ->UseManualTime()
      ->Iterations(1);
  benchmark::RegisterBenchmark(name("pool_fan_out", "quorl").c_str(), fan_out_quorl)->UseRealTime();
  benchmark::RegisterBenchmark(name("pool_fan_out", "tbb").c_str(), fan_out_tbb)->UseRealTime();
  benchmark::RegisterBenchmark(name("pool_fib", "quorl").c_str(), fib_quorl)->UseRealTime()->Iterations(1);
  benchmark::RegisterBenchmark(name("pool_fib", "tbb").c_str(), fib_tbb)->UseRealTime()->Iterations(1);
  benchmark::RegisterBenchmark(name("pool_parallel_for", "quorl").c_str(), parallel_for_quorl)->UseRealTime();
  benchmark::RegisterBenchmark(name("pool_parallel_for", "tbb").c_str(), parallel_for_tbb)->UseRealTime();
#endif
  benchmark::RegisterBenchmark(name("scope_spawn_join", "quorl").c_str(), scope_spawn_join)->UseRealTime();
  benchmark::RegisterBenchmark(name("scope_spawn_join", "std").c_str(), std_thread_start_join)->UseRealTime();
  return true;
}();

}  // namespace
