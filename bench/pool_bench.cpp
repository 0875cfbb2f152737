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
// The pools have as many workers as the machine has processors.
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
#include "quorl/exec/thread_pool.hpp"
#include "quorl/exec/thread_scope.hpp"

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

template <class Pool>
void tiny_tasks(benchmark::State& state) {
  Pool pool(pool_size());
  time_batches(state, pool_batch, [&pool](auto task) { pool.post(task); });
}

void tiny_tasks_async(benchmark::State& state) {
  std::vector<std::future<void>> pending;
  pending.reserve(async_batch);
  time_batches(state, async_batch,
               [&pending](auto task) { pending.push_back(std::async(std::launch::async, task)); });
  for (auto& f : pending) f.get();
}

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
  benchmark::RegisterBenchmark(name("scope_spawn_join", "quorl").c_str(), scope_spawn_join)->UseRealTime();
  benchmark::RegisterBenchmark(name("scope_spawn_join", "std").c_str(), std_thread_start_join)->UseRealTime();
  return true;
}();

}  // namespace
