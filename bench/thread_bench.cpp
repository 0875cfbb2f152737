// SPDX-License-Identifier: Apache-2.0
// Starting a thread that does nothing and joining it: quorl::thread next to
// std::thread and bare pthread_create/pthread_join.
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <thread>

#include "bench_support.hpp"
#include "quorl/thread/thread.hpp"

namespace {

using quorl_bench::name;

// One iteration spans construction through join, so the time is a thread's whole life, not its
// start alone.
template <class Thread>
void start_join(benchmark::State& state) {
  for (auto _ : state) {
    Thread t([] {});
    // Must precede the end of the iteration: destroying a std::thread that is still joinable calls
    // std::terminate.
    t.join();
  }
}

void* do_nothing(void*) { return nullptr; }

void start_join_pthread(benchmark::State& state) {
  for (auto _ : state) {
    pthread_t t;
    if (pthread_create(&t, nullptr, &do_nothing, nullptr) != 0) {
      state.SkipWithError("pthread_create failed");
      // SkipWithError only marks the run as failed; the break skips the join, as t holds no valid
      // thread after a failed create.
      break;
    }
    pthread_join(t, nullptr);
  }
}

// Initializing this constant registers the cases during static initialization.
[[maybe_unused]] const bool registered = [] {
  benchmark::RegisterBenchmark(name("thread_start_join", "quorl").c_str(), start_join<quorl::thread>)
      ->UseRealTime();
  benchmark::RegisterBenchmark(name("thread_start_join", "std").c_str(), start_join<std::thread>)
      ->UseRealTime();
  benchmark::RegisterBenchmark(name("thread_start_join", "pthread").c_str(), start_join_pthread)
      ->UseRealTime();
  return true;
}();

}  // namespace
