// SPDX-License-Identifier: Apache-2.0
// quorl::io. How fast an interrupt ends a thread blocked in io::read of an
// empty pipe, next to the other ways a program stops a blocked reader today
// (an interruption_callback that writes a self-pipe the reader polls, and
// shutdown() of the reader's socket, also followed by a throw and catch of
// the woken reader's own, shutdown_throw) and to the interrupt of a thread
// blocked in a quorl condition wait: from the stop until the target's wait
// has returned (the clock read on the target), median and 99th percentile over 10,000 trials per repetition
// (counters p50_us and p99_us; compare.py tabulates them). And what a read
// that finds its data costs next to plain read(2) and recv(2), with the raw
// preadv2(RWF_NOWAIT) that io::read tries first as the kernel's floor.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "quorl/interruption/interruption.hpp"
#include "quorl/interruption/interruption_callback.hpp"
#include "quorl/io/io.hpp"
#include "quorl/sync/condition_variable.hpp"
#include "quorl/sync/mutex.hpp"
#include "quorl/sync/unique_lock.hpp"
#include "quorl/thread/thread.hpp"

namespace {

using quorl_bench::name;
using quorl_bench::placement;

constexpr int trials_per_repetition = 10000;

// ---- interrupt latency -----------------------------------------------------

// Whether thread `tid` of this process is asleep ('S' in its stat line): the
// fact the interrupter waits for, the same for every kind of wait.
bool asleep(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  FILE* const f = std::fopen(path, "r");
  if (f == nullptr) return false;
  char line[512];
  const bool got = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  if (!got) return false;
  const char* const end_of_name = std::strrchr(line, ')');
  return end_of_name != nullptr && end_of_name[1] == ' ' && end_of_name[2] == 'S';
}

// The target's side of one trial: `wait` blocks until `stop` ends it.
struct stoppable {
  std::function<void()> prepare;  // on the target, before it arms (may be empty)
  std::function<void()> wait;     // on the target: blocks, returns once stopped
  std::function<void()> stop;     // on the interrupter
};

// Runs the trials: the target arms, blocks in `wait`, answers; the
// interrupter waits until it is asleep, stops it and times the interval
// from the stop to the return of the target's wait.
template <class MakeTarget>
void interrupt_latency(benchmark::State& state, placement where, MakeTarget make_target) {
  std::mutex m;
  std::condition_variable cv;
  bool armed = false, answered = false, quit = false;  // guarded by m
  // When the target's wait returned, read by the target first thing: a
  // sample ends there, not when the interrupter next runs (on one processor
  // the target arms its next round before that).
  std::chrono::steady_clock::time_point answered_at;  // guarded by m
  std::atomic<pid_t> target_tid{0};
  quorl::thread* target_thread = nullptr;
  stoppable s;
  std::mutex ready_m;
  bool made = false;
  std::condition_variable ready_cv;
  quorl::thread target([&] {
    quorl_bench::pin_current_thread(where.second_cpu);
    target_tid = gettid();
    {
      std::unique_lock<std::mutex> hold(ready_m);
      ready_cv.wait(hold, [&] { return made; });
    }
    for (;;) {
      if (s.prepare) s.prepare();
      {
        std::lock_guard<std::mutex> hold(m);
        if (quit) return;
        armed = true;
      }
      cv.notify_all();
      s.wait();
      const auto woken = std::chrono::steady_clock::now();
      {
        std::lock_guard<std::mutex> hold(m);
        answered = true;
        answered_at = woken;
      }
      cv.notify_all();
    }
  });
  target_thread = &target;
  s = make_target(*target_thread);
  {
    std::lock_guard<std::mutex> hold(ready_m);
    made = true;
  }
  ready_cv.notify_all();
  std::vector<double> samples;
  samples.reserve(trials_per_repetition);
  {
    quorl_bench::scoped_pin pin(where.first_cpu);
    for (auto _ : state) {
      {
        std::unique_lock<std::mutex> hold(m);
        cv.wait(hold, [&] { return armed; });
        armed = false;
      }
      while (!asleep(target_tid.load())) std::this_thread::yield();
      const auto start = std::chrono::steady_clock::now();
      s.stop();
      std::chrono::steady_clock::time_point end;
      {
        std::unique_lock<std::mutex> hold(m);
        cv.wait(hold, [&] { return answered; });
        answered = false;
        end = answered_at;
      }
      const double seconds = std::chrono::duration<double>(end - start).count();
      state.SetIterationTime(seconds);
      samples.push_back(seconds * 1e6);
    }
    {
      std::unique_lock<std::mutex> hold(m);
      cv.wait(hold, [&] { return armed; });
      quit = true;
    }
    s.stop();
  }
  target.join();
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) {
    return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}

// io::read of an empty pipe, ended by interrupt().
stoppable io_read_target(quorl::thread& t, int (&p)[2]) {
  return {nullptr,
          [&p] {
            char c = 0;
            try {
              quorl::io::read(p[0], &c, 1);
            } catch (const quorl::thread_interrupted&) {
            }
          },
          [&t] { t.interrupt(); }};
}

// A plain poll of the pipe and a self-pipe, which an interruption callback
// of the thread writes; the woken thread then meets the request.
stoppable self_pipe_target(quorl::thread& t, int (&p)[2], int (&self)[2]) {
  return {nullptr,
          [&p, &self] {
            thread_local quorl::this_thread::interruption_callback wake([fd = self[1]]() noexcept {
              const char c = 0;
              [[maybe_unused]] const ssize_t n = ::write(fd, &c, 1);
            });
            pollfd fds[2] = {{p[0], POLLIN, 0}, {self[0], POLLIN, 0}};
            try {
              for (;;) {
                ::poll(fds, 2, -1);
                if ((fds[1].revents & POLLIN) != 0) {
                  char c = 0;
                  [[maybe_unused]] const ssize_t n = ::read(self[0], &c, 1);
                }
                quorl::this_thread::interruption_point();
              }
            } catch (const quorl::thread_interrupted&) {
            }
          },
          [&t] { t.interrupt(); }};
}

// recv(2) of a socket that the interrupter shuts down (a new pair each trial);
// with `throws`, the woken thread then throws and catches an exception of its
// own, as an interrupted read is delivered: the wake and the throw without
// the library, the floor of an interrupt that ends in a catch.
struct stopped {};
stoppable shutdown_target(std::atomic<int>& reader, int& writer, bool throws) {
  return {[&reader, &writer] {
            int pair[2];
            if (reader.load() >= 0) ::close(reader.load());
            if (writer >= 0) ::close(writer);
            socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
            writer = pair[1];
            reader = pair[0];
          },
          [&reader, throws] {
            char c = 0;
            try {
              [[maybe_unused]] const ssize_t n = ::recv(reader.load(), &c, 1, 0);
              if (throws) throw stopped();
            } catch (const stopped&) {
            }
          },
          [&reader] { ::shutdown(reader.load(), SHUT_RD); }};
}

// A quorl condition wait, ended by interrupt().
struct condition_target_state {
  quorl::mutex m;
  quorl::condition_variable cv;
};
stoppable condition_target(quorl::thread& t, condition_target_state& c) {
  return {nullptr,
          [&c] {
            try {
              quorl::unique_lock<quorl::mutex> hold(c.m);
              for (;;) c.cv.wait(hold);
            } catch (const quorl::thread_interrupted&) {
            }
          },
          [&t] { t.interrupt(); }};
}

void io_latency_quorl(benchmark::State& state, placement where) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return state.SkipWithError("pipe");
  interrupt_latency(state, where, [&](quorl::thread& t) { return io_read_target(t, p); });
  ::close(p[0]);
  ::close(p[1]);
}

void io_latency_self_pipe(benchmark::State& state, placement where) {
  int p[2], self[2];
  if (pipe2(p, O_CLOEXEC) != 0 || pipe2(self, O_CLOEXEC | O_NONBLOCK) != 0)
    return state.SkipWithError("pipe");
  interrupt_latency(state, where, [&](quorl::thread& t) { return self_pipe_target(t, p, self); });
  for (const int fd : {p[0], p[1], self[0], self[1]}) ::close(fd);
}

void io_latency_shutdown_ending(benchmark::State& state, placement where, bool throws) {
  std::atomic<int> reader{-1};
  int writer = -1;
  interrupt_latency(state, where, [&](quorl::thread&) { return shutdown_target(reader, writer, throws); });
  ::close(reader.load());
  ::close(writer);
}

void io_latency_shutdown(benchmark::State& state, placement where) {
  io_latency_shutdown_ending(state, where, false);
}

void io_latency_shutdown_throw(benchmark::State& state, placement where) {
  io_latency_shutdown_ending(state, where, true);
}

void io_latency_condition(benchmark::State& state, placement where) {
  condition_target_state c;
  interrupt_latency(state, where, [&](quorl::thread& t) { return condition_target(t, c); });
}

// ---- a read that finds its data --------------------------------------------

// One-byte reads of a descriptor that always has data: `refill` tops it up
// every `chunk` reads, the same for every implementation.
template <class Read>
void ready_reads(benchmark::State& state, bool socket, Read read) {
  quorl::thread worker([&] {
    int fds[2];
    if ((socket ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) : pipe2(fds, O_CLOEXEC)) != 0) {
      return state.SkipWithError("descriptors");
    }
    constexpr int chunk = 32768;
    static char block[chunk];
    int left = 0;
    char c = 0;
    for (auto _ : state) {
      if (left == 0) {
        if (::write(fds[1], block, chunk) != chunk) return state.SkipWithError("refill");
        left = chunk;
      }
      benchmark::DoNotOptimize(read(fds[0], &c));
      --left;
    }
    ::close(fds[0]);
    ::close(fds[1]);
  });
  worker.join();
}

[[maybe_unused]] const bool registered = [] {
  for (const placement& where : quorl_bench::placements()) {
    const std::pair<const char*, void (*)(benchmark::State&, placement)> latency[] = {
        {"quorl", io_latency_quorl},
        {"self_pipe", io_latency_self_pipe},
        {"shutdown", io_latency_shutdown},
        {"shutdown_throw", io_latency_shutdown_throw},
        {"condition_wait", io_latency_condition},
    };
    for (const auto& [implementation, run] : latency) {
      benchmark::RegisterBenchmark(name("io_interrupt_latency", implementation, where.name).c_str(), run,
                                   where)
          ->UseManualTime()
          ->Iterations(trials_per_repetition);
    }
  }
  benchmark::RegisterBenchmark(name("read_ready", "quorl").c_str(), [](benchmark::State& state) {
    ready_reads(state, false, [](int fd, char* c) { return quorl::io::read(fd, c, 1); });
  });
  benchmark::RegisterBenchmark(name("read_ready", "read").c_str(), [](benchmark::State& state) {
    ready_reads(state, false, [](int fd, char* c) { return ::read(fd, c, 1); });
  });
  benchmark::RegisterBenchmark(name("read_ready", "preadv2_nowait").c_str(), [](benchmark::State& state) {
    ready_reads(state, false, [](int fd, char* c) {
      const iovec v{c, 1};
      return preadv2(fd, &v, 1, -1, RWF_NOWAIT);
    });
  });
  benchmark::RegisterBenchmark(name("recv_ready", "quorl").c_str(), [](benchmark::State& state) {
    ready_reads(state, true, [](int fd, char* c) { return quorl::io::recv(fd, c, 1, 0); });
  });
  benchmark::RegisterBenchmark(name("recv_ready", "recv").c_str(), [](benchmark::State& state) {
    ready_reads(state, true, [](int fd, char* c) { return ::recv(fd, c, 1, 0); });
  });
  benchmark::RegisterBenchmark(name("recv_ready", "read").c_str(), [](benchmark::State& state) {
    ready_reads(state, true, [](int fd, char* c) { return ::read(fd, c, 1); });
  });
  return true;
}();

}  // namespace
