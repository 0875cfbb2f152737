// SPDX-License-Identifier: Apache-2.0
// Interruption. The explicit interruption point with nothing pending, in a
// library thread, next to std::stop_token::stop_requested() in a jthread. And
// the interrupt latency: from interrupt() on a thread blocked in a condition
// wait until that thread has caught thread_interrupted, next to
// request_stop() waking a condition_variable_any stop-token wait, and to the
// same wait whose woken thread then throws and catches an exception of its
// own (stop_token_throw: the interruption's delivery is an exception, which
// the plain stop-token wait does not pay).
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "quorl/interruption/interruption.hpp"
#include "quorl/sync/condition_variable.hpp"
#include "quorl/sync/mutex.hpp"
#include "quorl/sync/unique_lock.hpp"
#include "quorl/system/exceptions.hpp"
#include "quorl/thread/thread.hpp"

namespace {

using quorl_bench::name;
using quorl_bench::placement;

void interruption_point_quorl(benchmark::State& state) {
  quorl::thread worker([&state] {
    for (auto _ : state) quorl::this_thread::interruption_point();
  });
  worker.join();
}

void stop_requested_std(benchmark::State& state) {
  std::jthread worker([&state](std::stop_token token) {
    for (auto _ : state) benchmark::DoNotOptimize(token.stop_requested());
  });
  worker.join();
}

// How the target tells the interrupter that it has seen the request, and
// when: the target reads the clock first thing in its catch, so a sample
// ends there and not when the interrupter next runs (on one processor the
// target arms its next round first). The same for both sides, so only the
// way the request arrives differs.
struct answer_channel {
  using clock = std::chrono::steady_clock;
  void give(clock::time_point at) {
    {
      std::lock_guard<std::mutex> hold(m);
      answered = true;
      answered_at = at;
    }
    cv.notify_all();
  }
  // Returns the time the target caught the request.
  clock::time_point take() {
    std::unique_lock<std::mutex> hold(m);
    cv.wait(hold, [this] { return answered; });
    answered = false;
    return answered_at;
  }

  std::mutex m;
  std::condition_variable cv;
  bool answered = false;          // guarded by m
  clock::time_point answered_at;  // guarded by m
};

double seconds_between(answer_channel::clock::time_point start, answer_channel::clock::time_point end) {
  return std::chrono::duration<double>(end - start).count();
}

// The target arms under `m` and then waits on `cv`, giving `m` up only inside
// the wait: an interrupter that sees `armed` under `m` knows the wait has
// begun (for quorl, that it is registered).
struct quorl_target {
  void run(int cpu) {
    quorl_bench::pin_current_thread(cpu);
    for (;;) {
      try {
        quorl::unique_lock<quorl::mutex> hold(m);
        if (quit) return;
        armed = true;
        armed_cv.notify_all();
        for (;;) cv.wait(hold);
      } catch (const quorl::thread_interrupted&) {
        answer.give(answer_channel::clock::now());
      }
    }
  }
  // Returns once the target is inside its wait; with `last`, it leaves at
  // the next request instead of arming again.
  void await_armed(bool last) {
    quorl::unique_lock<quorl::mutex> hold(m);
    while (!armed) armed_cv.wait(hold);
    armed = false;
    quit = last;
  }

  quorl::mutex m;
  quorl::condition_variable cv;
  quorl::condition_variable armed_cv;
  bool armed = false;  // guarded by m
  bool quit = false;   // guarded by m
  answer_channel answer;
};

void interrupt_latency_quorl(benchmark::State& state, placement where) {
  quorl_target target;
  quorl::thread waiter([&target, where] { target.run(where.second_cpu); });
  std::thread interrupter([&] {
    quorl_bench::pin_current_thread(where.first_cpu);
    for (auto _ : state) {
      target.await_armed(false);
      const auto start = std::chrono::steady_clock::now();
      waiter.interrupt();
      state.SetIterationTime(seconds_between(start, target.answer.take()));
    }
    target.await_armed(true);
    waiter.interrupt();
  });
  interrupter.join();
  waiter.join();
}

// The standard's counterpart. A stop state can be stopped only once, so the
// target makes a fresh std::stop_source for every round and waits on its
// token; request_stop() on it is what std::jthread::request_stop() does.
// With `throws`, the woken thread leaves its wait by an exception, as an
// interrupted one does.
struct stopped {};

struct std_target {
  void run(int cpu, bool throws) {
    quorl_bench::pin_current_thread(cpu);
    for (;;) {
      answer_channel::clock::time_point woken;
      try {
        std::unique_lock<std::mutex> hold(m);
        if (quit) return;
        source = std::stop_source();
        const std::stop_token token = source.get_token();
        armed = true;
        armed_cv.notify_all();
        cv.wait(hold, token, [] { return false; });
        if (throws) throw stopped();
        woken = answer_channel::clock::now();
      } catch (const stopped&) {
        woken = answer_channel::clock::now();
      }
      answer.give(woken);
    }
  }
  std::stop_source await_armed(bool last) {
    std::unique_lock<std::mutex> hold(m);
    armed_cv.wait(hold, [this] { return armed; });
    armed = false;
    quit = last;
    return source;
  }

  std::mutex m;
  std::condition_variable_any cv;
  std::condition_variable armed_cv;
  bool armed = false;       // guarded by m
  bool quit = false;        // guarded by m
  std::stop_source source;  // guarded by m
  answer_channel answer;
};

void interrupt_latency_std(benchmark::State& state, placement where, bool throws) {
  std_target target;
  std::thread waiter([&target, where, throws] { target.run(where.second_cpu, throws); });
  std::thread interrupter([&] {
    quorl_bench::pin_current_thread(where.first_cpu);
    for (auto _ : state) {
      std::stop_source source = target.await_armed(false);
      const auto start = std::chrono::steady_clock::now();
      source.request_stop();
      state.SetIterationTime(seconds_between(start, target.answer.take()));
    }
    target.await_armed(true).request_stop();
  });
  interrupter.join();
  waiter.join();
}

[[maybe_unused]] const bool registered = [] {
  benchmark::RegisterBenchmark(name("interruption_point", "quorl").c_str(), interruption_point_quorl);
  benchmark::RegisterBenchmark(name("interruption_point", "stop_token").c_str(), stop_requested_std);
  // Pinned placements, and both threads left to the scheduler.
  std::vector<placement> latency_placements = quorl_bench::placements();
  latency_placements.push_back({"unpinned", -1, -1});
  for (const placement& where : latency_placements) {
    benchmark::RegisterBenchmark(name("interrupt_latency", "quorl", where.name).c_str(),
                                 interrupt_latency_quorl, where)
        ->UseManualTime();
    benchmark::RegisterBenchmark(name("interrupt_latency", "stop_token", where.name).c_str(),
                                 interrupt_latency_std, where, false)
        ->UseManualTime();
    benchmark::RegisterBenchmark(name("interrupt_latency", "stop_token_throw", where.name).c_str(),
                                 interrupt_latency_std, where, true)
        ->UseManualTime();
  }
  return true;
}();

}  // namespace
