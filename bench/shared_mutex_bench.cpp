// SPDX-License-Identifier: Apache-2.0
// The reader-writer lock next to std::shared_mutex, absl::Mutex (when
// Abseil is found) and tbb::spin_rw_mutex (when oneTBB is found).
//
// - shared_mutex_read_mostly: eight reader threads take shared holds as fast
//   as they can while one writer thread takes the lock exclusively at a
//   steady pace. The reported time is wall time per shared hold of all
//   readers together, so a lock whose writer path holds readers back too
//   long, or whose readers contend on their own, shows up in it.
// - shared_mutex_half_writes: eight threads each take the lock, one time in
//   two exclusively (bumping the words) and otherwise shared (summing them),
//   until a batch of holds shared among them is spent. The time is wall time
//   per batch; the counter "spread" is the fewest holds a thread took over
//   the most (1: even; a lock that lets one thread take it again and again
//   shows a small spread).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "quorl/sync/shared_mutex.hpp"
#include "quorl/thread/thread.hpp"

#ifdef QUORL_BENCH_HAVE_ABSL
#include "absl/synchronization/mutex.h"
#endif
#ifdef QUORL_BENCH_HAVE_TBB
#include <oneapi/tbb/spin_rw_mutex.h>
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

// ---- shared_mutex_half_writes ----------------------------------------------

constexpr int mixed_threads = 8;
// Holds per batch, handed out in chunks so that the count of what is left is
// touched once per chunk only.
constexpr int mixed_chunk = 64;
constexpr long mixed_chunks_per_batch = 512;

// One thread's count of holds, on a cache line of its own.
struct alignas(64) hold_count {
  long holds = 0;
};

template <class Mutex, class Thread>
void half_writes(benchmark::State& state) {
  guarded<Mutex> data;
  std::barrier<> start(mixed_threads + 1);
  std::barrier<> end(mixed_threads + 1);
  std::atomic<bool> stop{false};
  alignas(64) std::atomic<long> chunks_left{0};
  std::vector<hold_count> counts(mixed_threads);
  std::vector<Thread> threads;
  for (int i = 0; i < mixed_threads; ++i) {
    threads.emplace_back([&, i] {
      std::uint32_t bits = 0x9e3779b9u * static_cast<std::uint32_t>(i + 1);
      for (;;) {
        start.arrive_and_wait();
        if (stop.load()) return;
        // Relaxed: a count of work, not a hand-over; the barriers order the
        // batches.
        while (chunks_left.fetch_sub(1, std::memory_order_relaxed) > 0) {
          for (int n = 0; n < mixed_chunk; ++n) {
            bits ^= bits << 13;  // xorshift32: which kind of hold comes next
            bits ^= bits >> 17;
            bits ^= bits << 5;
            if ((bits & 1) != 0) {
              data.m.lock();
              for (long& w : data.words) ++w;
              data.m.unlock();
            } else {
              data.m.lock_shared();
              long sum = 0;
              for (const long w : data.words) sum += w;
              data.m.unlock_shared();
              benchmark::DoNotOptimize(sum);
            }
          }
          counts[static_cast<std::size_t>(i)].holds += mixed_chunk;
        }
        end.arrive_and_wait();
      }
    });
  }
  for (auto _ : state) {
    chunks_left.store(mixed_chunks_per_batch);
    const auto began = std::chrono::steady_clock::now();
    start.arrive_and_wait();
    end.arrive_and_wait();
    state.SetIterationTime(quorl_bench::seconds_since(began));
  }
  stop.store(true);
  start.arrive_and_wait();
  for (Thread& t : threads) t.join();
  const auto [fewest, most] =
      std::minmax_element(counts.begin(), counts.end(),
                          [](const hold_count& a, const hold_count& b) { return a.holds < b.holds; });
  state.counters["spread"] = most->holds == 0 ? 0.0 : static_cast<double>(fewest->holds) / most->holds;
  state.SetItemsProcessed(state.iterations() * mixed_chunk * mixed_chunks_per_batch);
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
  benchmark::RegisterBenchmark(name("shared_mutex_half_writes", "quorl").c_str(),
                               half_writes<quorl::shared_mutex, quorl::thread>)
      ->UseManualTime();
  benchmark::RegisterBenchmark(name("shared_mutex_half_writes", "std").c_str(),
                               half_writes<std::shared_mutex, std::thread>)
      ->UseManualTime();
#ifdef QUORL_BENCH_HAVE_ABSL
  benchmark::RegisterBenchmark(name("shared_mutex_half_writes", "absl").c_str(),
                               half_writes<absl_shared_mutex, std::thread>)
      ->UseManualTime();
#endif
#ifdef QUORL_BENCH_HAVE_TBB
  benchmark::RegisterBenchmark(name("shared_mutex_half_writes", "tbb").c_str(),
                               half_writes<tbb::spin_rw_mutex, std::thread>)
      ->UseManualTime();
#endif
  return true;
}();

}  // namespace
