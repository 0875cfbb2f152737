// SPDX-License-Identifier: Apache-2.0
// Helpers shared by the benchmark files: processor placement for the cases
// whose cost is a wake-up between two threads, and the naming scheme that
// compare.py reads.
//
// Names: "BM_<case>/<implementation>[/<variant>]". Siblings of one case share
// <case> and <variant> and differ in <implementation>; "quorl" is the
// subject, every other implementation a peer. Google Benchmark may append
// its own suffixes ("/real_time", "/manual_time", "/threads:N").
#pragma once

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <string>
#include <vector>

namespace quorl_bench {

// A mutex at the start of a cache line of its own, so that sibling
// benchmarks do not differ by where the stack frame happens to place it.
template <class Mutex>
struct alignas(64) line_mutex {
  Mutex m;
};

// Uncontended lock+unlock of a mutex of its own line.
template <class Mutex>
void lock_unlock(benchmark::State& state) {
  line_mutex<Mutex> holder;
  for (auto _ : state) {
    holder.m.lock();
    holder.m.unlock();
    benchmark::ClobberMemory();
  }
}

// The processors this process may run on, in ascending order.
inline std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// Binds the calling thread to one processor. A refusal leaves it unbound:
// the case still runs, only less steadily.
inline void pin_current_thread(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Binds the calling thread to one processor for a scope and gives it its
// former processors back at the end. For Google Benchmark's own threads, of
// which the first is the main thread that runs every later case too.
class scoped_pin {
 public:
  explicit scoped_pin(int cpu) {
    CPU_ZERO(&previous);
    restore = cpu >= 0 && pthread_getaffinity_np(pthread_self(), sizeof previous, &previous) == 0;
    if (restore) pin_current_thread(cpu);
  }
  ~scoped_pin() {
    if (restore) pthread_setaffinity_np(pthread_self(), sizeof previous, &previous);
  }
  scoped_pin(const scoped_pin&) = delete;
  scoped_pin& operator=(const scoped_pin&) = delete;

 private:
  cpu_set_t previous;
  bool restore;
};

// Where the two threads of a hand-over case run. Idle processors of a
// virtual machine wake slowly and unevenly, so both threads are bound: on one
// processor each hand-over is a context switch, across two it is a
// cross-processor wake-up.
struct placement {
  const char* name;
  int first_cpu;
  int second_cpu;
};

// "one_cpu" always; "two_cpus" only when two processors are allowed.
inline std::vector<placement> placements() {
  const std::vector<int> cpus = allowed_cpus();
  std::vector<placement> result;
  if (cpus.empty()) {
    result.push_back({"one_cpu", -1, -1});
    return result;
  }
  result.push_back({"one_cpu", cpus[0], cpus[0]});
  if (cpus.size() >= 2) result.push_back({"two_cpus", cpus[0], cpus[1]});
  return result;
}

inline std::string name(const std::string& case_name, const std::string& implementation,
                        const std::string& variant = std::string()) {
  std::string full = "BM_" + case_name + "/" + implementation;
  if (!variant.empty()) full += "/" + variant;
  return full;
}

// Seconds elapsed since `start` on the steady clock, for manual timing.
inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace quorl_bench
