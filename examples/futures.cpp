// SPDX-License-Identifier: Apache-2.0
// A tour of quorl's futures: a result computed on another thread, an
// exception carried back from that thread, waiting for whichever of several
// results comes first, a chain of continuations, and asking replicas for
// the same answer, taking the first and cancelling the others. Prints what
// happens and exits 0 when every step behaved as shown.
#include <chrono>
#include <cstdio>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorl/quorl.hpp"

namespace {

// Sums 1..n on whatever thread calls it.
long sum_up_to(long n) {
  std::vector<long> values(static_cast<std::size_t>(n));
  std::iota(values.begin(), values.end(), 1L);
  return std::accumulate(values.begin(), values.end(), 0L);
}

long parse_positive(const std::string& text) {
  const long value = std::stol(text);
  if (value <= 0) throw std::domain_error("not positive: " + text);
  return value;
}

// A replica of a service: the one at `fast_index` answers at once, the
// others take far longer (they sleep, an interruption point, so a cancel
// cuts them short).
long ask_replica(std::size_t index, std::size_t fast_index) {
  if (index != fast_index) quorl::this_thread::sleep_for(std::chrono::seconds(60));
  return 42;
}

}  // namespace

int main() {
  bool ok = true;

  // 1. A result computed on another thread: a promise filled by a
  //    quorl::thread, read through its future.
  quorl::promise<long> sum_promise;
  quorl::future<long> sum = sum_promise.get_future();
  quorl::thread worker([&sum_promise] { sum_promise.set_value(sum_up_to(1000)); });
  const long total = sum.get();
  worker.join();
  std::printf("sum of 1..1000 computed on another thread: %ld\n", total);
  ok = ok && total == 500500;

  // 2. An exception carried across: the function run by async throws on its
  //    thread, and get() rethrows it here.
  quorl::future<long> parsed = quorl::async(quorl::launch::async, parse_positive, std::string("-3"));
  try {
    parsed.get();
    ok = false;
  } catch (const std::domain_error& e) {
    std::printf("exception from the other thread: %s\n", e.what());
  }

  // 3. wait_for_any: two results, one of which never comes; the index of the
  //    ready one is returned. The never-set promise is broken at the end.
  quorl::promise<std::string> never;
  quorl::future<std::string> slow = never.get_future();
  quorl::future<long> fast = quorl::async(quorl::launch::async, sum_up_to, 10L);
  const std::size_t first = quorl::wait_for_any(slow, fast);
  std::printf("wait_for_any: future #%zu is ready first, with %ld\n", first, fast.get());
  ok = ok && first == 1;

  // 4. A chain: each step runs when the one before is ready, on the thread
  //    that made it ready; the last one returns a future, whose result
  //    becomes the chain's.
  quorl::future<std::string> described = quorl::async(quorl::launch::async, sum_up_to, 100L)
                                             .then([](quorl::future<long> f) { return f.get() * 2; })
                                             .then([](quorl::future<long> f) {
                                               const long doubled = f.get();
                                               return quorl::async(quorl::launch::async, [doubled] {
                                                 return "twice the sum: " + std::to_string(doubled);
                                               });
                                             });
  const std::string text = described.get();
  std::printf("chain: %s\n", text.c_str());
  ok = ok && text == "twice the sum: 10100";

  // 5. when_any over replicas, then a cancel of the losers: it interrupts
  //    the threads still asking, so their sleeps end with thread_interrupted
  //    and their futures hold it.
  constexpr std::size_t replicas = 3;
  std::vector<quorl::future<long>> asks;
  for (std::size_t i = 0; i < replicas; ++i)
    asks.push_back(quorl::async(quorl::launch::async, ask_replica, i, 1));
  quorl::when_any_result<std::vector<quorl::future<long>>> answer =
      quorl::when_any(asks.begin(), asks.end()).get();
  std::printf("when_any: replica #%zu answered %ld\n", answer.index, answer.futures[answer.index].get());
  ok = ok && answer.index == 1;
  for (std::size_t i = 0; i < replicas; ++i) {
    if (i == answer.index) continue;
    const bool requested = answer.futures[i].cancel();
    try {
      answer.futures[i].get();
      ok = false;
    } catch (const quorl::thread_interrupted&) {
      std::printf("replica #%zu cancelled (%s)\n", i, requested ? "interrupted" : "no request");
      ok = ok && requested;
    }
  }

  std::printf("%s\n", ok ? "all steps as expected" : "UNEXPECTED RESULT");
  return ok ? 0 : 1;
}
