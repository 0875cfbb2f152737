// SPDX-License-Identifier: Apache-2.0
// The reader-writer lock, read-mostly: eight reader threads take shared holds
// as fast as they can while one writer thread takes the lock exclusively at
// a steady pace. The reported time is wall time per shared hold of all
// readers together, so a lock whose writer path holds readers back too long,
// or whose readers contend on their own, shows up in it. Next to
// std::shared_mutex and absl::Mutex's reader locks (when Abseil is found).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "quorl/sync/shared_mutex.hpp"

#ifdef QUORL_BENCH_HAVE_ABSL
#include "absl/synchronization/mutex.h"
#endif

namespace {

using quorl_bench::name;

constexpr int readers = 8;
// The writer's pause between exclusive holds, spent outside the lock.
constexpr std::chrono::microseconds writer_pause{20};

#ifdef QUORL_BENCH_HAVE_ABSL
// absl::Mutex spells its reader operations ReaderLock/ReaderUnlock.
struct absl_shared_mutex {
  void lock() { m.Lock(); }
  void unlock() { m.Unlock(); }
  void lock_shared() { m.ReaderLock(); }
  void unlock_shared() { m.ReaderUnlock(); }
  absl::Mutex m;
};
#endif

// The guarded data: a few words the readers sum and the writer bumps.
template <class Mutex>
struct alignas(64) guarded {
  Mutex m;
  alignas(64) long words[4] = {};
};

template <class Mutex>
guarded<Mutex>& shared_data() {
  static guarded<Mutex> data;
  return data;
}

// Runs the writer on a thread of its own from before the readers' loop until
// after it; thread 0 of the benchmark owns it.
template <class Mutex>
class paced_writer {
 public:
  explicit paced_writer(int cpu)
      : worker([this, cpu] {
          quorl_bench::pin_current_thread(cpu);
          guarded<Mutex>& data = shared_data<Mutex>();
          while (!stop.load(std::memory_order_relaxed)) {
            data.m.lock();
            for (long& w : data.words) ++w;
            data.m.unlock();
            ++writes;
            const auto resume = std::chrono::steady_clock::now() + writer_pause;
            while (std::chrono::steady_clock::now() < resume) {
            }
          }
        }) {}
  ~paced_writer() {
    if (worker.joinable()) finish();
  }
  // Stops the writer; the exclusive holds it took.
  long finish() {
    stop.store(true, std::memory_order_relaxed);
    worker.join();
    return writes;
  }

 private:
  std::atomic<bool> stop{false};
  long writes = 0;  // written by the worker, read after joining it
  std::thread worker;
};

template <class Mutex>
void read_mostly(benchmark::State& state) {
  static const std::vector<int> cpus = quorl_bench::allowed_cpus();
  const auto index = static_cast<std::size_t>(state.thread_index());
  const quorl_bench::scoped_pin pin(index < cpus.size() ? cpus[index] : -1);
  std::unique_ptr<paced_writer<Mutex>> writer;
  if (index == 0) writer = std::make_unique<paced_writer<Mutex>>(readers < cpus.size() ? cpus[readers] : -1);
  guarded<Mutex>& data = shared_data<Mutex>();
  for (auto _ : state) {
    data.m.lock_shared();
    long sum = 0;
    for (const long w : data.words) sum += w;
    data.m.unlock_shared();
    benchmark::DoNotOptimize(sum);
  }
  // A reader-preferring lock reads faster by starving the writer: the
  // writer's share is reported beside the time.
  if (writer) state.counters["writes"] = static_cast<double>(writer->finish());
}

[[maybe_unused]] const bool registered = [] {
  benchmark::RegisterBenchmark(name("shared_mutex_read_mostly", "quorl").c_str(),
                               read_mostly<quorl::shared_mutex>)
      ->Threads(readers)
      ->UseRealTime();
  benchmark::RegisterBenchmark(name("shared_mutex_read_mostly", "std").c_str(),
                               read_mostly<std::shared_mutex>)
      ->Threads(readers)
      ->UseRealTime();
#ifdef QUORL_BENCH_HAVE_ABSL
  benchmark::RegisterBenchmark(name("shared_mutex_read_mostly", "absl").c_str(),
                               read_mostly<absl_shared_mutex>)
      ->Threads(readers)
      ->UseRealTime();
#endif
  return true;
}();

}  // namespace
