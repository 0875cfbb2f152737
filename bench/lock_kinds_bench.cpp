// SPDX-License-Identifier: Apache-2.0
// The timed, recursive and shared lock kinds, uncontended: lock+unlock of
// timed_mutex, recursive_mutex (one level and two) and
// recursive_timed_mutex, a try_lock_for that succeeds at once, and a
// shared_lock held and released on a shared_timed_mutex, and a
// scoped_lock over two mutexes (alone, and with two threads taking the pair
// in opposite orders), each next to its standard peer.
#include <benchmark/benchmark.h>

#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "bench_support.hpp"
#include "quorl/sync/mutex.hpp"
#include "quorl/sync/recursive_mutex.hpp"
#include "quorl/sync/recursive_timed_mutex.hpp"
#include "quorl/sync/scoped_lock.hpp"
#include "quorl/sync/shared_lock.hpp"
#include "quorl/sync/shared_timed_mutex.hpp"
#include "quorl/sync/timed_mutex.hpp"

namespace {

using namespace std::chrono_literals;
using quorl_bench::line_mutex;
using quorl_bench::lock_unlock;
using quorl_bench::name;

// Each iteration is two nested acquisitions by one thread and the two releases that undo them, so
// the reported time covers both pairs, not one. Use it only with recursive kinds: a plain mutex
// locked again by its owner would deadlock or be undefined behaviour.
template <class Mutex>
void lock_twice(benchmark::State& state) {
  line_mutex<Mutex> holder;
  for (auto _ : state) {
    holder.m.lock();
    holder.m.lock();
    holder.m.unlock();
    holder.m.unlock();
    // Makes the compiler assume memory is read and written here, so the effects of one iteration
    // can't be merged into the next.
    benchmark::ClobberMemory();
  }
}

// The mutex is local to the call, so no other thread can hold it and the 1 ms limit is not
// expected to be used up. The time includes the unlock as well as the timed attempt.
template <class Mutex>
void try_lock_for(benchmark::State& state) {
  line_mutex<Mutex> holder;
  for (auto _ : state) {
    if (!holder.m.try_lock_for(1ms)) state.SkipWithError("an uncontended try_lock_for failed");
    holder.m.unlock();
    benchmark::ClobberMemory();
  }
}

// Lock is a template parameter so that both libraries run the same body. The guard is built and
// destroyed within one iteration, which therefore times one shared acquisition and its release,
// with no writer about.
template <class Mutex, template <class> class Lock>
void shared_hold(benchmark::State& state) {
  line_mutex<Mutex> holder;
  for (auto _ : state) {
    Lock<Mutex> hold(holder.m);
    benchmark::DoNotOptimize(&hold);
  }
}

// A scoped_lock over one pair; with two threads, the second names the pair
// in the opposite order, so the deadlock avoidance does real work.
template <class Mutex, template <class...> class Lock>
void scoped_pair(benchmark::State& state) {
  // Static, so the threads of a run meet on the same two mutexes; locals would give each thread
  // its own pair and no contention. There is one pair per instantiation.
  static line_mutex<Mutex> first;
  static line_mutex<Mutex> second;
  // Thread 0 names (first, second) and thread 1 names (second, first). A single-threaded run has
  // only index 0 and keeps the plain order.
  const bool reversed = state.thread_index() % 2 == 1;
  Mutex& a = reversed ? second.m : first.m;
  Mutex& b = reversed ? first.m : second.m;
  for (auto _ : state) {
    // Taking a and then b with plain locks could deadlock here: thread 0 would hold first and wait
    // for second while thread 1 held second and waited for first.
    Lock<Mutex, Mutex> hold(a, b);
    benchmark::DoNotOptimize(&hold);
  }
}

// The initialiser runs the lambda during static initialisation, so the cases are registered before
// main runs them. The bool exists only to give it something to initialise.
[[maybe_unused]] const bool registered = [] {
  benchmark::RegisterBenchmark(name("timed_mutex_lock_unlock", "quorl").c_str(),
                               lock_unlock<quorl::timed_mutex>);
  benchmark::RegisterBenchmark(name("timed_mutex_lock_unlock", "std").c_str(), lock_unlock<std::timed_mutex>);
  benchmark::RegisterBenchmark(name("recursive_mutex_lock_unlock", "quorl", "1").c_str(),
                               lock_unlock<quorl::recursive_mutex>);
  benchmark::RegisterBenchmark(name("recursive_mutex_lock_unlock", "std", "1").c_str(),
                               lock_unlock<std::recursive_mutex>);
  // The last part of the name is the recursion depth: 1 runs lock_unlock, 2 runs lock_twice.
  benchmark::RegisterBenchmark(name("recursive_mutex_lock_unlock", "quorl", "2").c_str(),
                               lock_twice<quorl::recursive_mutex>);
  benchmark::RegisterBenchmark(name("recursive_mutex_lock_unlock", "std", "2").c_str(),
                               lock_twice<std::recursive_mutex>);
  benchmark::RegisterBenchmark(name("recursive_timed_mutex_lock_unlock", "quorl").c_str(),
                               lock_unlock<quorl::recursive_timed_mutex>);
  benchmark::RegisterBenchmark(name("recursive_timed_mutex_lock_unlock", "std").c_str(),
                               lock_unlock<std::recursive_timed_mutex>);
  benchmark::RegisterBenchmark(name("timed_mutex_try_lock_for", "quorl").c_str(),
                               try_lock_for<quorl::timed_mutex>);
  benchmark::RegisterBenchmark(name("timed_mutex_try_lock_for", "std").c_str(),
                               try_lock_for<std::timed_mutex>);
  benchmark::RegisterBenchmark(name("shared_lock_hold", "quorl").c_str(),
                               shared_hold<quorl::shared_timed_mutex, quorl::shared_lock>);
  benchmark::RegisterBenchmark(name("shared_lock_hold", "std").c_str(),
                               shared_hold<std::shared_timed_mutex, std::shared_lock>);
  benchmark::RegisterBenchmark(name("scoped_lock_pair", "quorl", "uncontended").c_str(),
                               scoped_pair<quorl::mutex, quorl::scoped_lock>);
  benchmark::RegisterBenchmark(name("scoped_lock_pair", "std", "uncontended").c_str(),
                               scoped_pair<std::mutex, std::scoped_lock>);
  // The same function as the uncontended row, now on two threads. Wall time is used because a
  // thread blocked on a mutex uses little processor time, which would hide the waiting.
  benchmark::RegisterBenchmark(name("scoped_lock_pair", "quorl", "opposite_orders").c_str(),
                               scoped_pair<quorl::mutex, quorl::scoped_lock>)
      ->Threads(2)
      ->UseRealTime();
  benchmark::RegisterBenchmark(name("scoped_lock_pair", "std", "opposite_orders").c_str(),
                               scoped_pair<std::mutex, std::scoped_lock>)
      ->Threads(2)
      ->UseRealTime();
  return true;
}();

}  // namespace
