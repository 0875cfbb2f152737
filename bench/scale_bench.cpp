// SPDX-License-Identifier: Apache-2.0
// Scale: start N threads that all block in condition waits, interrupt them
// all, join them; N = 10, 100, 1000. One iteration is the whole round, so the
// time divided by N is the cost per thread. Two layouts: every thread waits
// on one shared condition (an interrupt then wakes every waiter of it, as a
// broadcast does), or each on its own. The peer does the same with
// std::jthread, condition_variable_any stop-token waits and request_stop().
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "quorl/sync/condition_variable.hpp"
#include "quorl/sync/mutex.hpp"
#include "quorl/sync/unique_lock.hpp"
#include "quorl/thread/thread.hpp"

namespace {

using quorl_bench::name;

enum class layout { shared_condition, own_condition };

// What the threads of one round wait on, and the count by which the starter
// learns that all of them wait. A thread counts itself while it holds its
// gate's mutex and gives that mutex up only inside its wait, so once the
// count is full, taking each gate's mutex once proves every thread waits.
template <class Mutex, class Cv>
struct round_state {
  struct gate {
    Mutex m;
    Cv cv;
  };

  round_state(std::size_t threads, layout how)
      : gates(how == layout::shared_condition ? 1 : threads), expected(threads) {}

  gate& gate_of(std::size_t i) { return gates[gates.size() == 1 ? 0 : i]; }

  // Called by a waiter that holds its gate's mutex.
  void count_in() {
    std::lock_guard<std::mutex> hold(count_mutex);
    if (++waiting == expected) all_waiting.notify_all();
  }
  void await_all_waiting() {
    {
      std::unique_lock<std::mutex> hold(count_mutex);
      all_waiting.wait(hold, [this] { return waiting == expected; });
    }
    for (gate& g : gates) {
      g.m.lock();
      g.m.unlock();
    }
  }

  std::vector<gate> gates;
  const std::size_t expected;
  std::mutex count_mutex;
  std::condition_variable all_waiting;
  std::size_t waiting = 0;  // guarded by count_mutex
};

void scale_quorl(benchmark::State& state, layout how) {
  const auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    round_state<quorl::mutex, quorl::condition_variable> round(n, how);
    std::vector<quorl::thread> threads;
    threads.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      auto& g = round.gate_of(i);
      // Waits until interrupted; thread_interrupted ends the thread.
      threads.emplace_back([&round, &g] {
        quorl::unique_lock<quorl::mutex> hold(g.m);
        round.count_in();
        for (;;) g.cv.wait(hold);
      });
    }
    round.await_all_waiting();
    for (quorl::thread& t : threads) t.interrupt();
    for (quorl::thread& t : threads) t.join();
  }
}

void scale_std(benchmark::State& state, layout how) {
  const auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    round_state<std::mutex, std::condition_variable_any> round(n, how);
    std::vector<std::jthread> threads;
    threads.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      auto& g = round.gate_of(i);
      threads.emplace_back([&round, &g](std::stop_token token) {
        std::unique_lock<std::mutex> hold(g.m);
        round.count_in();
        g.cv.wait(hold, token, [] { return false; });
      });
    }
    round.await_all_waiting();
    for (std::jthread& t : threads) t.request_stop();
    for (std::jthread& t : threads) t.join();
  }
}

[[maybe_unused]] const bool registered = [] {
  const struct {
    const char* variant;
    layout how;
  } layouts[] = {{"shared_cv", layout::shared_condition}, {"own_cv", layout::own_condition}};
  for (const auto& l : layouts) {
    for (const int n : {10, 100, 1000}) {
      benchmark::RegisterBenchmark(name("scale", "quorl", l.variant).c_str(), scale_quorl, l.how)
          ->Arg(n)
          ->UseRealTime()
          ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark(name("scale", "std", l.variant).c_str(), scale_std, l.how)
          ->Arg(n)
          ->UseRealTime()
          ->Unit(benchmark::kMicrosecond);
    }
  }
  return true;
}();

}  // namespace
