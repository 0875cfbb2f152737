// SPDX-License-Identifier: Apache-2.0
// The mutex and the unique lock: uncontended lock+unlock and lock-object
// construction+destruction next to std::mutex and std::unique_lock, and a
// counter incremented under the lock by 2, 4 and 8 threads next to
// std::mutex (and absl::Mutex when Abseil is available).
#include <benchmark/benchmark.h>

#include <cstddef>
#include <mutex>
#include <vector>

#include "bench_support.hpp"
#include "quorl/sync/mutex.hpp"
#include "quorl/sync/unique_lock.hpp"

#ifdef QUORL_BENCH_HAVE_ABSL
#include "absl/synchronization/mutex.h"
#endif

namespace {

using quorl_bench::line_mutex;
using quorl_bench::lock_unlock;
using quorl_bench::name;

template <class Mutex, template <class> class Lock>
void lock_object(benchmark::State& state) {
  line_mutex<Mutex> holder;
  Mutex& m = holder.m;
  for (auto _ : state) {
    Lock<Mutex> hold(m);
    benchmark::DoNotOptimize(&hold);
  }
}

#ifdef QUORL_BENCH_HAVE_ABSL
// absl::Mutex spells its operations Lock/Unlock.
struct absl_mutex {
  void lock() { m.Lock(); }
  void unlock() { m.Unlock(); }
  absl::Mutex m;
};
#endif

// One mutex and one counter per mutex type, shared by the benchmark's threads.
template <class Mutex>
struct shared_counter {
  static Mutex& mutex() {
    static Mutex m;
    return m;
  }
  static long value;
};
template <class Mutex>
long shared_counter<Mutex>::value = 0;

// Every thread increments the shared counter under the shared mutex; the
// reported time is wall time per increment of all threads together. Each
// thread is bound to a processor of its own, so that the siblings meet the
// same placement and a run does not depend on where the scheduler puts them.
template <class Mutex>
void contended_counter(benchmark::State& state) {
  static const std::vector<int> cpus = quorl_bench::allowed_cpus();
  const auto index = static_cast<std::size_t>(state.thread_index());
  const quorl_bench::scoped_pin pin(index < cpus.size() ? cpus[index] : -1);
  Mutex& m = shared_counter<Mutex>::mutex();
  for (auto _ : state) {
    m.lock();
    ++shared_counter<Mutex>::value;
    m.unlock();
  }
}

[[maybe_unused]] const bool registered = [] {
  benchmark::RegisterBenchmark(name("mutex_lock_unlock", "quorl").c_str(), lock_unlock<quorl::mutex>);
  benchmark::RegisterBenchmark(name("mutex_lock_unlock", "std").c_str(), lock_unlock<std::mutex>);
  benchmark::RegisterBenchmark(name("unique_lock", "quorl").c_str(),
                               lock_object<quorl::mutex, quorl::unique_lock>);
  benchmark::RegisterBenchmark(name("unique_lock", "std").c_str(), lock_object<std::mutex, std::unique_lock>);
  for (const int threads : {2, 4, 8}) {
    benchmark::RegisterBenchmark(name("contended_counter", "quorl").c_str(), contended_counter<quorl::mutex>)
        ->Threads(threads)
        ->UseRealTime();
    benchmark::RegisterBenchmark(name("contended_counter", "std").c_str(), contended_counter<std::mutex>)
        ->Threads(threads)
        ->UseRealTime();
#ifdef QUORL_BENCH_HAVE_ABSL
    benchmark::RegisterBenchmark(name("contended_counter", "absl").c_str(), contended_counter<absl_mutex>)
        ->Threads(threads)
        ->UseRealTime();
#endif
  }
  return true;
}();

}  // namespace
