// SPDX-License-Identifier: Apache-2.0
// The debugging views' costs: what a blocking wait pays to publish itself
// (a publish and a retract on a thread with a record), and a text dump of
// 1,000 blocked threads.
#include <benchmark/benchmark.h>

#include <sstream>
#include <vector>

#include "quorl/debug/dump.hpp"
#include "quorl/detail/wait_note.hpp"
#include "quorl/sync/latch.hpp"
#include "quorl/thread/thread.hpp"

namespace {

// Runs on a library thread, which has a record to publish in. The note
// stays out of memory, as in a blocking call (a DoNotOptimize of its
// address would add a store and reloads of the record's address); the
// clobber keeps the loop from merging the publications.
void wait_note_publish_retract(benchmark::State& state) {
  quorl::thread t([&state] {
    int object = 0;
    for (auto _ : state) {
      const quorl::detail::wait_note note(quorl::detail::wait_kind::latch, &object);
      benchmark::ClobberMemory();
    }
  });
  t.join();
}
BENCHMARK(wait_note_publish_retract)->Name("debug/wait_note/publish_retract")->UseRealTime();

// The same loop without the note: what the figure above includes besides it.
void wait_note_empty_loop(benchmark::State& state) {
  quorl::thread t([&state] {
    for (auto _ : state) benchmark::ClobberMemory();
  });
  t.join();
}
BENCHMARK(wait_note_empty_loop)->Name("debug/wait_note/empty_loop")->UseRealTime();

void dump_blocked_threads(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  quorl::latch release(1);
  std::vector<quorl::thread> threads;
  threads.reserve(count);
  for (std::size_t i = 0; i < count; ++i) threads.emplace_back([&release] { release.wait(); });
  for (auto _ : state) {
    std::ostringstream text;
    quorl::debug::dump(text);
    benchmark::DoNotOptimize(text.str().size());
  }
  release.count_down();
  for (quorl::thread& t : threads) t.join();
}
BENCHMARK(dump_blocked_threads)->Name("debug/dump/blocked_threads")->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
