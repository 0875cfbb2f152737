// SPDX-License-Identifier: Apache-2.0
// Futures. A hand-off round trip between two bound threads through
// promise/future pairs: each direction has one slot holding a pair; the
// receiver of a value refreshes the slot with a fresh pair before it answers,
// so every round trip makes two pairs and hands a value over twice. quorl's
// side runs on quorl threads, whose interruption is enabled so every wait is
// registered; the peer is std::promise/std::future on std::thread.
// packaged_task_run: the life of one packaged task on one thread (make it,
// take its future, run it, take the result), which allocates its state once.
// future_poll: the cost of polling a future with a zero timeout.
#include <benchmark/benchmark.h>

#include <chrono>
#include <future>
#include <thread>
#include <utility>

#include "bench_support.hpp"
#include "quorl/future/future.hpp"
#include "quorl/future/packaged_task.hpp"
#include "quorl/future/promise.hpp"
#include "quorl/thread/thread.hpp"

namespace {

using quorl_bench::name;
using quorl_bench::placement;

constexpr int stop_value = -1;

// One direction of the hand-off. The sender uses `promise` only after the
// receiver has refreshed it; the order comes from the other direction's
// hand-off, which the receiver makes after refreshing.
template <template <class> class Promise, template <class> class Future>
struct slot {
  slot() : future(promise.get_future()) {}
  void send(int value) { promise.set_value(value); }
  int receive() {
    const int value = future.get();
    promise = Promise<int>();
    future = promise.get_future();
    return value;
  }

  Promise<int> promise;
  Future<int> future;
};

// pong returns every value until told to stop; ping runs the timed loop,
// one round trip per iteration.
template <template <class> class Promise, template <class> class Future, class Thread>
void handoff(benchmark::State& state, placement where) {
  slot<Promise, Future> to_pong;
  slot<Promise, Future> to_ping;
  Thread pong([&, where] {
    quorl_bench::pin_current_thread(where.second_cpu);
    for (;;) {
      const int value = to_pong.receive();
      if (value == stop_value) return;
      to_ping.send(value + 1);
    }
  });
  Thread ping([&, where] {
    quorl_bench::pin_current_thread(where.first_cpu);
    int value = 0;
    for (auto _ : state) {
      to_pong.send(value);
      value = to_ping.receive();
    }
    benchmark::DoNotOptimize(value);
    to_pong.send(stop_value);
  });
  ping.join();
  pong.join();
}

template <template <class> class Task>
void packaged_task_run(benchmark::State& state) {
  int value = 0;
  for (auto _ : state) {
    Task<int(int)> task([](int v) { return v + 1; });
    auto result = task.get_future();
    task(value);
    value = result.get();
  }
  benchmark::DoNotOptimize(value);
}

// Polling: wait_for(0s) on a future that is not ready yet, and on a ready
// one. Timed on a thread of each side (quorl's with interruption enabled,
// so every poll checks for a pending request), as the hand-off is.
template <template <class> class Promise, class Thread>
void poll(benchmark::State& state, bool ready) {
  Promise<int> producer;
  auto result = producer.get_future();
  if (ready) producer.set_value(1);
  Thread poller([&] {
    for (auto _ : state) benchmark::DoNotOptimize(result.wait_for(std::chrono::seconds(0)));
  });
  poller.join();
}

[[maybe_unused]] const bool registered = [] {
  benchmark::RegisterBenchmark(name("packaged_task_run", "quorl").c_str(),
                               packaged_task_run<quorl::packaged_task>);
  benchmark::RegisterBenchmark(name("packaged_task_run", "std").c_str(),
                               packaged_task_run<std::packaged_task>);
  for (const bool ready : {false, true}) {
    const char* const variant = ready ? "ready" : "pending";
    benchmark::RegisterBenchmark(name("future_poll", "quorl", variant).c_str(),
                                 poll<quorl::promise, quorl::thread>, ready)
        ->UseRealTime();
    benchmark::RegisterBenchmark(name("future_poll", "std", variant).c_str(), poll<std::promise, std::thread>,
                                 ready)
        ->UseRealTime();
  }
  for (const placement& where : quorl_bench::placements()) {
    benchmark::RegisterBenchmark(name("future_handoff", "quorl", where.name).c_str(),
                                 handoff<quorl::promise, quorl::future, quorl::thread>, where)
        ->UseRealTime();
    benchmark::RegisterBenchmark(name("future_handoff", "std", where.name).c_str(),
                                 handoff<std::promise, std::future, std::thread>, where)
        ->UseRealTime();
  }
  return true;
}();

}  // namespace
