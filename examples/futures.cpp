// A tour of quorl's futures: a result computed on another thread, an
// exception carried back from that thread, and waiting for whichever of
// several results comes first. Prints what happens and exits 0 when every
// step behaved as shown.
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

  std::printf("%s\n", ok ? "all steps as expected" : "UNEXPECTED RESULT");
  return ok ? 0 : 1;
}
