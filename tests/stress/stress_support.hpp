// SPDX-License-Identifier: Apache-2.0
// Shared pieces of the stress tests: the seeded random source, the budget
// (a round count and a time limit, smaller under ThreadSanitizer), a cyclic
// barrier for rounds, and the one-line report of each run.
//
// QUORL_STRESS_SECONDS overrides the time budget of each test and
// QUORL_STRESS_SEED the seed; the report prints both so a failure can be
// replayed.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "quorl/quorl.hpp"
#include "support/sanitizer.hpp"

namespace stress {

inline double budget_seconds() {
  if (const char* text = std::getenv("QUORL_STRESS_SECONDS")) return std::atof(text);
  return test_support::under_thread_sanitizer ? 0.5 : 2.0;
}

inline std::uint64_t seed() {
  if (const char* text = std::getenv("QUORL_STRESS_SEED")) return std::strtoull(text, nullptr, 0);
  return 0x9e3779b97f4a7c15ull;
}

// Rounds go on while both the count and the time allow.
class budget {
 public:
  explicit budget(long max_rounds)
      : max_rounds(max_rounds),
        start(std::chrono::steady_clock::now()),
        deadline(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(budget_seconds()))) {}
  bool another_round(long done) const {
    return done < max_rounds && std::chrono::steady_clock::now() < deadline;
  }
  double elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

 private:
  long max_rounds;
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point deadline;
};

// A generator per thread, derived from the run's seed and the thread's index.
inline std::mt19937_64 generator(std::uint64_t stream) {
  return std::mt19937_64(seed() ^ (stream * 0x100000001b3ull));
}

inline int pick(std::mt19937_64& g, int below) {
  return static_cast<int>(g() % static_cast<std::uint64_t>(below));
}

// Waits for `parties` arrivals, then lets them all go; reusable.
class barrier {
 public:
  explicit barrier(int parties) : parties(parties) {}
  void arrive_and_wait() {
    quorl::unique_lock<quorl::mutex> lock(m);
    const long my_generation = generation;
    if (++arrived == parties) {
      arrived = 0;
      ++generation;
      cv.notify_all();
      return;
    }
    while (generation == my_generation) cv.wait(lock);
  }

 private:
  quorl::mutex m;
  quorl::condition_variable cv;
  const int parties;
  int arrived = 0;      // guarded by m
  long generation = 0;  // guarded by m
};

inline void report(const char* what, long rounds, long threads, long operations, double seconds) {
  std::printf("[ stress ] %s: %ld rounds, %ld threads, %ld operations in %.2f s (seed 0x%llx)\n", what,
              rounds, threads, operations, seconds, static_cast<unsigned long long>(seed()));
}

}  // namespace stress
