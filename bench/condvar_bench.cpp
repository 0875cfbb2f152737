// SPDX-License-Identifier: Apache-2.0
// Condition variables. A ping-pong round trip between two bound threads
// (each round trip is two hand-overs: wake, wait, wake, wait) with quorl
// threads, whose interruption is enabled so every wait is registered; the
// same with std::condition_variable, with condition_variable_any waiting on a
// std::stop_token, and with a bare futex, the floor every wake-up pays.
// Then notify_all with no waiter and with 64 waiters.
#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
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
using quorl_bench::placement;

// The turn is pong's while `turn` is 1 and ping's while it is 0.
template <class Mutex, class Cv, class Lock>
struct cv_channel {
  // One round trip: hand the turn to pong and wait until it comes back.
  void ping() {
    Lock hold(m);
    turn = 1;
    cv.notify_all();
    while (turn != 0) cv.wait(hold);
  }
  // Hands every turn straight back until finish().
  void serve() {
    Lock hold(m);
    for (;;) {
      while (turn != 1 && !stop) cv.wait(hold);
      if (stop) return;
      turn = 0;
      cv.notify_all();
    }
  }
  void finish() {
    Lock hold(m);
    stop = true;
    cv.notify_all();
  }

  Mutex m;
  Cv cv;
  int turn = 0;       // guarded by m
  bool stop = false;  // guarded by m
};

// As cv_channel, but every wait is the standard's interruptible one: a
// condition_variable_any waiting with the thread's stop token.
struct stop_token_channel {
  void ping(std::stop_token token) {
    std::unique_lock<std::mutex> hold(m);
    turn = 1;
    cv.notify_all();
    cv.wait(hold, token, [this] { return turn == 0; });
  }
  void serve(std::stop_token token) {
    std::unique_lock<std::mutex> hold(m);
    for (;;) {
      cv.wait(hold, token, [this] { return turn == 1 || stop; });
      if (stop || token.stop_requested()) return;
      turn = 0;
      cv.notify_all();
    }
  }
  void finish(std::stop_token) {
    std::lock_guard<std::mutex> hold(m);
    stop = true;
    cv.notify_all();
  }

  std::mutex m;
  std::condition_variable_any cv;
  int turn = 0;       // guarded by m
  bool stop = false;  // guarded by m
};

// The same hand-over with nothing but an atomic word and the futex calls.
struct futex_channel {
  static constexpr int ping_turn = 0;
  static constexpr int pong_turn = 1;
  static constexpr int stopped = 2;

  void wait_while(int value) {
    syscall(SYS_futex, reinterpret_cast<int*>(&turn), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
  }
  void wake() {
    syscall(SYS_futex, reinterpret_cast<int*>(&turn), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }

  void ping() {
    // Release/acquire: the turn hands over whatever its owner wrote.
    turn.store(pong_turn, std::memory_order_release);
    wake();
    while (turn.load(std::memory_order_acquire) != ping_turn) wait_while(pong_turn);
  }
  void serve() {
    for (;;) {
      int now;
      while ((now = turn.load(std::memory_order_acquire)) == ping_turn) wait_while(ping_turn);
      if (now == stopped) return;
      turn.store(ping_turn, std::memory_order_release);
      wake();
    }
  }
  void finish() {
    turn.store(stopped, std::memory_order_release);
    wake();
  }

  std::atomic<int> turn{ping_turn};
};
static_assert(sizeof(std::atomic<int>) == sizeof(int), "the futex word is the atomic's int");

// Context switches of the whole process so far, voluntary or not.
long context_switches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

// Two threads of type Thread: pong serves, ping runs the timed loop (one
// iteration is one round trip). The counter "switches" is the process's
// context switches per round trip: steady where times are noisy. Google Benchmark's state may be driven from
// any one thread; the benchmark's own thread only waits for the joins.
// Thread entries take `auto... token` so that std::jthread hands its stop
// token in and the other thread types call them without arguments.
template <class Channel, class Thread>
void ping_pong(benchmark::State& state, placement where) {
  Channel channel;
  Thread pong([&channel, where](auto... token) {
    quorl_bench::pin_current_thread(where.second_cpu);
    channel.serve(token...);
  });
  Thread ping([&channel, &state, where](auto... token) {
    quorl_bench::pin_current_thread(where.first_cpu);
    const long before = context_switches();
    for (auto _ : state) channel.ping(token...);
    const long switches = context_switches() - before;
    state.counters["switches"] = static_cast<double>(switches) / static_cast<double>(state.iterations());
    channel.finish(token...);
  });
  ping.join();
  pong.join();
}

using quorl_channel = cv_channel<quorl::mutex, quorl::condition_variable, quorl::unique_lock<quorl::mutex>>;
using std_channel = cv_channel<std::mutex, std::condition_variable, std::unique_lock<std::mutex>>;

template <class Cv>
void notify_all_no_waiters(benchmark::State& state) {
  Cv cv;
  for (auto _ : state) {
    cv.notify_all();
    benchmark::ClobberMemory();
  }
}

constexpr int many_waiters = 64;

// Times one notify_all that finds `many_waiters` threads blocked on the
// condition. Between notifications the threads are let back into their waits:
// each counts itself once per generation before it waits, and the notifier
// reads the count under the mutex, which a waiter gives up only inside its
// wait.
template <class Mutex, class Cv, class Lock, class Thread>
void notify_all_many_waiters(benchmark::State& state) {
  struct shared_state {
    Mutex m;
    Cv cv;
    Cv all_waiting;
    int waiting = 0;      // guarded by m
    long generation = 0;  // guarded by m
    bool stop = false;    // guarded by m
  } s;
  std::vector<Thread> waiters;
  waiters.reserve(many_waiters);
  for (int i = 0; i < many_waiters; ++i) {
    waiters.emplace_back([&s] {
      Lock hold(s.m);
      long counted = -1;
      while (!s.stop) {
        if (counted != s.generation) {
          counted = s.generation;
          if (++s.waiting == many_waiters) s.all_waiting.notify_all();
        }
        s.cv.wait(hold);
      }
    });
  }
  for (auto _ : state) {
    {
      Lock hold(s.m);
      while (s.waiting < many_waiters) s.all_waiting.wait(hold);
      s.waiting = 0;
      ++s.generation;
    }
    const auto start = std::chrono::steady_clock::now();
    s.cv.notify_all();
    state.SetIterationTime(quorl_bench::seconds_since(start));
  }
  {
    Lock hold(s.m);
    s.stop = true;
  }
  s.cv.notify_all();
  for (Thread& waiter : waiters) waiter.join();
}

[[maybe_unused]] const bool registered = [] {
  // Pinned placements, and both threads left to the scheduler.
  std::vector<placement> ping_pong_placements = quorl_bench::placements();
  ping_pong_placements.push_back({"unpinned", -1, -1});
  for (const placement& where : ping_pong_placements) {
    benchmark::RegisterBenchmark(name("cv_ping_pong", "quorl", where.name).c_str(),
                                 ping_pong<quorl_channel, quorl::thread>, where)
        ->UseRealTime();
    benchmark::RegisterBenchmark(name("cv_ping_pong", "std", where.name).c_str(),
                                 ping_pong<std_channel, std::thread>, where)
        ->UseRealTime();
    benchmark::RegisterBenchmark(name("cv_ping_pong", "stop_token", where.name).c_str(),
                                 ping_pong<stop_token_channel, std::jthread>, where)
        ->UseRealTime();
    benchmark::RegisterBenchmark(name("cv_ping_pong", "futex", where.name).c_str(),
                                 ping_pong<futex_channel, std::thread>, where)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark(name("notify_all", "quorl", "no_waiters").c_str(),
                               notify_all_no_waiters<quorl::condition_variable>);
  benchmark::RegisterBenchmark(name("notify_all", "std", "no_waiters").c_str(),
                               notify_all_no_waiters<std::condition_variable>);
  benchmark::RegisterBenchmark(name("notify_all", "quorl", "64_waiters").c_str(),
                               notify_all_many_waiters<quorl::mutex, quorl::condition_variable,
                                                       quorl::unique_lock<quorl::mutex>, quorl::thread>)
      ->UseManualTime();
  benchmark::RegisterBenchmark(
      name("notify_all", "std", "64_waiters").c_str(),
      notify_all_many_waiters<std::mutex, std::condition_variable, std::unique_lock<std::mutex>, std::thread>)
      ->UseManualTime();
  return true;
}();

}  // namespace
