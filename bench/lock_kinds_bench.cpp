// SPDX-License-Identifier: Apache-2.0
// The timed, recursive and shared lock kinds, uncontended: lock+unlock of
// timed_mutex, recursive_mutex (one level and two) and
// recursive_timed_mutex, a try_lock_for that succeeds at once, and a
// shared_lock held and released on a shared_timed_mutex, each next to its
// standard peer.
#include <benchmark/benchmark.h>

#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "bench_support.hpp"
#include "quorl/sync/recursive_mutex.hpp"
#include "quorl/sync/recursive_timed_mutex.hpp"
#include "quorl/sync/shared_lock.hpp"
#include "quorl/sync/shared_timed_mutex.hpp"
#include "quorl/sync/timed_mutex.hpp"

namespace {

using namespace std::chrono_literals;
using quorl_bench::line_mutex;
using quorl_bench::lock_unlock;
using quorl_bench::name;

template <class Mutex>
void lock_twice(benchmark::State& state) {
  line_mutex<Mutex> holder;
  for (auto _ : state) {
    holder.m.lock();
    holder.m.lock();
    holder.m.unlock();
    holder.m.unlock();
    benchmark::ClobberMemory();
  }
}

template <class Mutex>
void try_lock_for(benchmark::State& state) {
  line_mutex<Mutex> holder;
  for (auto _ : state) {
    if (!holder.m.try_lock_for(1ms)) state.SkipWithError("an uncontended try_lock_for failed");
    holder.m.unlock();
    benchmark::ClobberMemory();
  }
}

template <class Mutex, template <class> class Lock>
void shared_hold(benchmark::State& state) {
  line_mutex<Mutex> holder;
  for (auto _ : state) {
    Lock<Mutex> hold(holder.m);
    benchmark::DoNotOptimize(&hold);
  }
}

[[maybe_unused]] const bool registered = [] {
  benchmark::RegisterBenchmark(name("timed_mutex_lock_unlock", "quorl").c_str(),
                               lock_unlock<quorl::timed_mutex>);
  benchmark::RegisterBenchmark(name("timed_mutex_lock_unlock", "std").c_str(), lock_unlock<std::timed_mutex>);
  benchmark::RegisterBenchmark(name("recursive_mutex_lock_unlock", "quorl", "1").c_str(),
                               lock_unlock<quorl::recursive_mutex>);
  benchmark::RegisterBenchmark(name("recursive_mutex_lock_unlock", "std", "1").c_str(),
                               lock_unlock<std::recursive_mutex>);
  benchmark::RegisterBenchmark(name("recursive_mutex_lock_unlock", "quorl", "2").c_str(),
                               lock_twice<quorl::recursive_mutex>);
  benchmark::RegisterBenchmark(name("recursive_mutex_lock_unlock", "std", "2").c_str(),
                               lock_twice<std::recursive_mutex>);
  benchmark::RegisterBenchmark(name("recursive_timed_mutex_lock_unlock", "quorl").c_str(),
                               lock_unlock<quorl::recursive_timed_mutex>);
  benchmark::RegisterBenchmark(name("recursive_timed_mutex_lock_unlock", "std").c_str(),
                               lock_unlock<std::recursive_timed_mutex>);
  benchmark::RegisterBenchmark(name("timed_mutex_try_lock_for", "quorl").c_str(),
                               try_lock_for<quorl::timed_mutex>);
  benchmark::RegisterBenchmark(name("timed_mutex_try_lock_for", "std").c_str(),
                               try_lock_for<std::timed_mutex>);
  benchmark::RegisterBenchmark(name("shared_lock_hold", "quorl").c_str(),
                               shared_hold<quorl::shared_timed_mutex, quorl::shared_lock>);
  benchmark::RegisterBenchmark(name("shared_lock_hold", "std").c_str(),
                               shared_hold<std::shared_timed_mutex, std::shared_lock>);
  return true;
}();

}  // namespace
