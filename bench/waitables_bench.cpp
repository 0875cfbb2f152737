// SPDX-License-Identifier: Apache-2.0
// Latches, barriers, semaphores and bounded queues next to their standard
// peers. quorl runs on quorl threads, whose interruption is enabled, so
// every blocking wait is registered; the peers run on std::thread.
//
// - latch_cycle/N: N threads (4, 8, 16) meet at a fresh latch each round (a
//   ring of three latches, the oldest rebuilt by the timing thread once
//   every thread has left it).
// - barrier_cycle: four threads meet at one barrier each round.
// - semaphore_ping_pong: a round trip between two bound threads through two
//   binary semaphores, next to std::binary_semaphore.
// - queue_4p4c: four producers and four consumers move batches of long
//   items through a queue of 64, next to the queue a user would write with
//   std::mutex, std::condition_variable and std::deque, and to
//   tbb::concurrent_bounded_queue (when oneTBB is found).
// - queue_4p4c_string: the same with short std::string items (held in the
//   string itself, so a move copies bytes and allocates nothing) through a
//   queue of 1024.
#include <benchmark/benchmark.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <latch>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "quorl/sync/barrier.hpp"
#include "quorl/sync/bounded_queue.hpp"
#include "quorl/sync/counting_semaphore.hpp"
#include "quorl/sync/latch.hpp"
#include "quorl/thread/thread.hpp"

#ifdef QUORL_BENCH_HAVE_TBB
#include <oneapi/tbb/concurrent_queue.h>
#endif

namespace {

using quorl_bench::name;
using quorl_bench::placement;

constexpr int meeting_threads = 4;

// ---- latch_cycle ----------------------------------------------------------

template <class Latch, class Thread>
void latch_cycle(benchmark::State& state, int threads) {
  std::optional<Latch> ring[3];
  for (auto& slot : ring) slot.emplace(threads);
  std::atomic<long> last{-1};  // the round after which the helpers leave
  auto helper = [&] {
    for (long round = 0;; ++round) {
      ring[round % 3]->arrive_and_wait();
      if (round == last.load()) return;
    }
  };
  auto driver = [&] {
    long round = 0;
    auto meet = [&] {
      ring[round % 3]->arrive_and_wait();
      // Every thread has arrived here, so every thread has left the latch
      // before this one: rebuild it for the round after next.
      ring[(round + 2) % 3].reset();
      ring[(round + 2) % 3].emplace(threads);
      ++round;
    };
    for (auto _ : state) meet();
    last.store(round);
    meet();
  };
  std::vector<Thread> helpers;
  for (int i = 1; i < threads; ++i) helpers.emplace_back(helper);
  Thread timing(driver);
  timing.join();
  for (Thread& t : helpers) t.join();
}

constexpr int latch_thread_counts[] = {4, 8, 16};

// ---- barrier_cycle --------------------------------------------------------

template <class Barrier, class Thread>
void barrier_cycle(benchmark::State& state) {
  Barrier b(meeting_threads);
  std::atomic<bool> stop{false};
  // A helper that finds `stop` after a phase drops out in the next one; the
  // timing thread drops out once its loop ends.
  auto helper = [&] {
    while (!stop.load()) b.arrive_and_wait();
    b.arrive_and_drop();
  };
  auto driver = [&] {
    for (auto _ : state) b.arrive_and_wait();
    stop.store(true);
    b.arrive_and_drop();
  };
  std::vector<Thread> helpers;
  for (int i = 1; i < meeting_threads; ++i) helpers.emplace_back(helper);
  Thread timing(driver);
  timing.join();
  for (Thread& t : helpers) t.join();
}

// ---- semaphore_ping_pong --------------------------------------------------

template <class Semaphore, class Thread>
void semaphore_ping_pong(benchmark::State& state, placement where) {
  Semaphore to_pong(0);
  Semaphore to_ping(0);
  std::atomic<bool> stop{false};
  Thread pong([&] {
    quorl_bench::pin_current_thread(where.second_cpu);
    for (;;) {
      to_pong.acquire();
      if (stop.load()) return;
      to_ping.release();
    }
  });
  Thread ping([&] {
    quorl_bench::pin_current_thread(where.first_cpu);
    for (auto _ : state) {
      to_pong.release();
      to_ping.acquire();
    }
    stop.store(true);
    to_pong.release();
  });
  ping.join();
  pong.join();
}

// ---- queue_4p4c -----------------------------------------------------------

constexpr int queue_producers = 4;
constexpr int queue_consumers = 4;
constexpr int items_per_producer = 1000;  // per batch; consumers take as many each

// The peer: a bounded queue as a user writes it from the standard's parts.
template <class T>
class std_queue {
 public:
  explicit std_queue(std::size_t capacity) : capacity(capacity) {}
  void push(T&& item) {
    std::unique_lock<std::mutex> lock(m);
    not_full.wait(lock, [this] { return items.size() < capacity; });
    items.push_back(std::move(item));
    not_empty.notify_one();
  }
  T pop() {
    std::unique_lock<std::mutex> lock(m);
    not_empty.wait(lock, [this] { return !items.empty(); });
    T item = std::move(items.front());
    items.pop_front();
    not_full.notify_one();
    return item;
  }

 private:
  const std::size_t capacity;
  std::mutex m;
  std::condition_variable not_full;
  std::condition_variable not_empty;
  std::deque<T> items;
};

#ifdef QUORL_BENCH_HAVE_TBB
// tbb::concurrent_bounded_queue, its capacity set and its pop returning.
template <class T>
class tbb_queue {
 public:
  explicit tbb_queue(std::size_t capacity) { q.set_capacity(static_cast<std::ptrdiff_t>(capacity)); }
  void push(T&& item) { q.push(std::move(item)); }
  T pop() {
    T item{};
    q.pop(item);
    return item;
  }

 private:
  tbb::concurrent_bounded_queue<T> q;
};
#endif

// The items of the two cases and what a consumer does with one.
long make_item(long n, long /*tag*/) { return n; }
std::string make_item(long n, const std::string& /*tag*/) { return std::to_string(n); }
long weigh(long item) { return item; }
long weigh(const std::string& item) { return static_cast<long>(item.size()); }

// One iteration is one batch: every producer pushes items_per_producer
// items and every consumer pops as many. The batches are started and ended
// by std::barrier on both sides alike, outside the measured time.
template <class Queue, class Thread, class T, std::size_t Capacity>
void queue_4p4c(benchmark::State& state) {
  Queue q(Capacity);
  constexpr int workers = queue_producers + queue_consumers;
  std::barrier<> start(workers + 1);
  std::barrier<> end(workers + 1);
  std::atomic<bool> stop{false};
  std::vector<Thread> threads;
  for (int i = 0; i < workers; ++i) {
    const bool producer = i < queue_producers;
    threads.emplace_back([&, producer] {
      for (;;) {
        start.arrive_and_wait();
        if (stop.load()) return;
        long sum = 0;
        for (long n = 0; n < items_per_producer; ++n) {
          if (producer) {
            q.push(make_item(n, T()));
          } else {
            sum += weigh(q.pop());
          }
        }
        benchmark::DoNotOptimize(sum);
        end.arrive_and_wait();
      }
    });
  }
  for (auto _ : state) {
    const auto began = std::chrono::steady_clock::now();
    start.arrive_and_wait();
    end.arrive_and_wait();
    state.SetIterationTime(quorl_bench::seconds_since(began));
  }
  stop.store(true);
  start.arrive_and_wait();
  for (Thread& t : threads) t.join();
  state.SetItemsProcessed(state.iterations() * queue_producers * items_per_producer);
}

// The siblings of one queue case: quorl, std and (when found) oneTBB.
template <class T, std::size_t Capacity>
void register_queue_case(const char* case_name) {
  benchmark::RegisterBenchmark(name(case_name, "quorl").c_str(),
                               queue_4p4c<quorl::bounded_queue<T>, quorl::thread, T, Capacity>)
      ->UseManualTime();
  benchmark::RegisterBenchmark(name(case_name, "std").c_str(),
                               queue_4p4c<std_queue<T>, std::thread, T, Capacity>)
      ->UseManualTime();
#ifdef QUORL_BENCH_HAVE_TBB
  benchmark::RegisterBenchmark(name(case_name, "tbb").c_str(),
                               queue_4p4c<tbb_queue<T>, std::thread, T, Capacity>)
      ->UseManualTime();
#endif
}

[[maybe_unused]] const bool registered = [] {
  for (const int threads : latch_thread_counts) {
    const std::string n = std::to_string(threads);
    benchmark::RegisterBenchmark(name("latch_cycle", "quorl", n).c_str(),
                                 latch_cycle<quorl::latch, quorl::thread>, threads)
        ->UseRealTime();
    benchmark::RegisterBenchmark(name("latch_cycle", "std", n).c_str(), latch_cycle<std::latch, std::thread>,
                                 threads)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark(name("barrier_cycle", "quorl").c_str(),
                               barrier_cycle<quorl::barrier<>, quorl::thread>)
      ->UseRealTime();
  benchmark::RegisterBenchmark(name("barrier_cycle", "std").c_str(),
                               barrier_cycle<std::barrier<>, std::thread>)
      ->UseRealTime();
  for (const placement& where : quorl_bench::placements()) {
    benchmark::RegisterBenchmark(name("semaphore_ping_pong", "quorl", where.name).c_str(),
                                 semaphore_ping_pong<quorl::binary_semaphore, quorl::thread>, where)
        ->UseRealTime();
    benchmark::RegisterBenchmark(name("semaphore_ping_pong", "std", where.name).c_str(),
                                 semaphore_ping_pong<std::binary_semaphore, std::thread>, where)
        ->UseRealTime();
  }
  register_queue_case<long, 64>("queue_4p4c");
  register_queue_case<std::string, 1024>("queue_4p4c_string");
  return true;
}();

}  // namespace
