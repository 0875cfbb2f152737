// SPDX-License-Identifier: Apache-2.0
// call_once on a flag whose initialisation is done, next to std::call_once;
// thread_specific_ptr::get with 1, 8 and 64 values set on the thread, next to
// a thread_local variable and pthread_getspecific with as many keys set.
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "quorl/once/call_once.hpp"
#include "quorl/once/once_flag.hpp"
#include "quorl/tss/thread_specific_ptr.hpp"

namespace {

using quorl_bench::name;

void call_once_quorl(benchmark::State& state) {
  static quorl::once_flag flag;
  int runs = 0;
  quorl::call_once(flag, [&runs] { ++runs; });
  for (auto _ : state) {
    quorl::call_once(flag, [&runs] { ++runs; });
    benchmark::DoNotOptimize(runs);
  }
}

void call_once_std(benchmark::State& state) {
  static std::once_flag flag;
  int runs = 0;
  std::call_once(flag, [&runs] { ++runs; });
  for (auto _ : state) {
    std::call_once(flag, [&runs] { ++runs; });
    benchmark::DoNotOptimize(runs);
  }
}

// The key read is the middle one of those set, so that it is neither the
// first nor the last in any ordering of the keys.
void tss_get_quorl(benchmark::State& state) {
  const auto keys = static_cast<std::size_t>(state.range(0));
  std::vector<std::unique_ptr<quorl::thread_specific_ptr<int>>> pointers;
  std::vector<int> values(keys);
  for (std::size_t i = 0; i < keys; ++i) {
    // No cleanup: the values belong to `values`.
    pointers.push_back(std::make_unique<quorl::thread_specific_ptr<int>>(nullptr));
    pointers.back()->reset(&values[i]);
  }
  const quorl::thread_specific_ptr<int>& read = *pointers[keys / 2];
  for (auto _ : state) benchmark::DoNotOptimize(read.get());
  for (auto& pointer : pointers) pointer->release();
}

void tss_get_pthread(benchmark::State& state) {
  const auto keys = static_cast<std::size_t>(state.range(0));
  std::vector<pthread_key_t> created(keys);
  std::vector<int> values(keys);
  for (std::size_t i = 0; i < keys; ++i) {
    if (pthread_key_create(&created[i], nullptr) != 0) {
      state.SkipWithError("pthread_key_create failed");
      for (std::size_t j = 0; j < i; ++j) pthread_key_delete(created[j]);
      return;
    }
    pthread_setspecific(created[i], &values[i]);
  }
  const pthread_key_t read = created[keys / 2];
  for (auto _ : state) benchmark::DoNotOptimize(pthread_getspecific(read));
  for (const pthread_key_t key : created) pthread_key_delete(key);
}

thread_local int* thread_value = nullptr;

// A thread_local costs the same however many others the thread has; the
// argument only pairs the rows.
void tss_get_thread_local(benchmark::State& state) {
  int value = 0;
  thread_value = &value;
  for (auto _ : state) {
    benchmark::DoNotOptimize(thread_value);
    benchmark::ClobberMemory();
  }
  thread_value = nullptr;
}

[[maybe_unused]] const bool registered = [] {
  benchmark::RegisterBenchmark(name("call_once", "quorl").c_str(), call_once_quorl);
  benchmark::RegisterBenchmark(name("call_once", "std").c_str(), call_once_std);
  for (const int keys : {1, 8, 64}) {
    benchmark::RegisterBenchmark(name("tss_get", "quorl").c_str(), tss_get_quorl)->Arg(keys);
    benchmark::RegisterBenchmark(name("tss_get", "pthread").c_str(), tss_get_pthread)->Arg(keys);
    benchmark::RegisterBenchmark(name("tss_get", "thread_local").c_str(), tss_get_thread_local)->Arg(keys);
  }
  return true;
}();

}  // namespace
