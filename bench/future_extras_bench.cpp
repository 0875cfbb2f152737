// SPDX-License-Identifier: Apache-2.0
// The smaller pieces around futures and interruption, each next to what a
// user writes without them: a ready future made and read (a std::promise
// set and its future read), when_any over 64 futures one of which is ready
// (polling 64 std::futures with wait_for(0s)), an interruption callback made
// and destroyed (a std::stop_callback on a std::stop_token), and naming the
// calling thread (pthread_setname_np).
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <chrono>
#include <future>
#include <stop_token>
#include <vector>

#include "bench_support.hpp"
#include "quorl/future/future.hpp"
#include "quorl/future/promise.hpp"
#include "quorl/future/ready_future.hpp"
#include "quorl/future/when_any.hpp"
#include "quorl/interruption/interruption_callback.hpp"
#include "quorl/thread/thread_name.hpp"
#include "quorl/tss/exit_hooks.hpp"

namespace {

using namespace std::chrono_literals;
using quorl_bench::name;

constexpr int any_of = 64;

void ready_future_quorl(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(quorl::make_ready_future(7).get());
}

void ready_future_std(benchmark::State& state) {
  for (auto _ : state) {
    std::promise<int> p;
    p.set_value(7);
    benchmark::DoNotOptimize(p.get_future().get());
  }
}

void when_any_quorl(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<quorl::promise<int>> promises(any_of);
    std::vector<quorl::future<int>> futures;
    futures.reserve(any_of);
    for (auto& p : promises) futures.push_back(p.get_future());
    promises[any_of / 2].set_value(1);
    auto any = quorl::when_any(futures.begin(), futures.end()).get();
    benchmark::DoNotOptimize(any.index);
    for (int i = 0; i < any_of; ++i) {
      if (i != any_of / 2) promises[i].set_value(0);
    }
  }
}

void when_any_std(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::promise<int>> promises(any_of);
    std::vector<std::future<int>> futures;
    futures.reserve(any_of);
    for (auto& p : promises) futures.push_back(p.get_future());
    promises[any_of / 2].set_value(1);
    std::size_t index = 0;
    for (bool found = false; !found;) {
      for (std::size_t i = 0; i < futures.size() && !found; ++i) {
        if (futures[i].wait_for(0s) == std::future_status::ready) {
          index = i;
          found = true;
        }
      }
    }
    benchmark::DoNotOptimize(index);
    for (int i = 0; i < any_of; ++i) {
      if (i != any_of / 2) promises[i].set_value(0);
    }
  }
}

// The calling thread needs a record for the callback to register in: an
// exit hook adopts the benchmark's thread once.
void interruption_callback_quorl(benchmark::State& state) {
  static const bool adopted = (quorl::this_thread::at_thread_exit([] {}), true);
  benchmark::DoNotOptimize(adopted);
  int calls = 0;
  for (auto _ : state) {
    quorl::this_thread::interruption_callback cb([&calls] { ++calls; });
    benchmark::DoNotOptimize(&cb);
  }
  benchmark::DoNotOptimize(calls);
}

void interruption_callback_std(benchmark::State& state) {
  std::stop_source source;
  int calls = 0;
  for (auto _ : state) {
    std::stop_callback cb(source.get_token(), [&calls] { ++calls; });
    benchmark::DoNotOptimize(&cb);
  }
  benchmark::DoNotOptimize(calls);
}

void set_name_quorl(benchmark::State& state) {
  for (auto _ : state) quorl::this_thread::set_name("bench-name");
}

void set_name_pthread(benchmark::State& state) {
  for (auto _ : state) pthread_setname_np(pthread_self(), "bench-name");
}

[[maybe_unused]] const bool registered = [] {
  benchmark::RegisterBenchmark(name("ready_future", "quorl").c_str(), ready_future_quorl);
  benchmark::RegisterBenchmark(name("ready_future", "std").c_str(), ready_future_std);
  benchmark::RegisterBenchmark(name("when_any", "quorl", "64").c_str(), when_any_quorl)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark(name("when_any", "std", "64").c_str(), when_any_std)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark(name("interruption_callback", "quorl").c_str(), interruption_callback_quorl);
  benchmark::RegisterBenchmark(name("interruption_callback", "std").c_str(), interruption_callback_std);
  benchmark::RegisterBenchmark(name("set_name", "quorl").c_str(), set_name_quorl);
  benchmark::RegisterBenchmark(name("set_name", "pthread").c_str(), set_name_pthread);
  return true;
}();

}  // namespace
