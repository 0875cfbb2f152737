// SPDX-License-Identifier: Apache-2.0
// A thread pool stopped with shutdown_now, and a scope whose first failure
// stops its siblings. Prints what happens and exits 0 when every step
// behaved as shown.
#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorl/quorl.hpp"

namespace {

// Waits for work that never comes, the way a consumer blocks on an empty
// queue: an interruptible condition wait.
void wait_for_work(quorl::mutex& m, quorl::condition_variable& cv, std::atomic<int>& waiting) {
  quorl::unique_lock<quorl::mutex> lock(m);
  ++waiting;
  cv.wait(lock, [] { return false; });
}

}  // namespace

int main() {
  bool ok = true;

  // 1. A pool of two named workers: two tasks block, three more are queued
  //    behind them. shutdown_now() interrupts the running ones and drops
  //    the queued ones; every future says which happened.
  {
    quorl::mutex m;
    quorl::condition_variable cv;
    std::atomic<int> waiting{0};
    quorl::thread_pool pool(2, "example");
    std::vector<quorl::future<std::string>> results;
    for (int i = 0; i < 5; ++i) {
      results.push_back(pool.submit([&] {
        std::string name = quorl::this_thread::get_name();
        wait_for_work(m, cv, waiting);
        return name;
      }));
    }
    while (waiting != 2) quorl::this_thread::yield();
    const std::size_t dropped = pool.shutdown_now();
    pool.shutdown();  // waits for the workers to end
    std::printf("shutdown_now dropped %zu queued tasks\n", dropped);
    int interrupted = 0;
    for (auto& r : results) {
      try {
        r.get();
      } catch (const quorl::thread_interrupted&) {
        ++interrupted;
      }
    }
    std::printf("%d of 5 futures hold thread_interrupted\n", interrupted);
    ok = ok && dropped == 3 && interrupted == 5;
  }

  // 2. A scope of three threads: two wait, the third fails. The failure
  //    interrupts the waiting two, and scope() rethrows it once all three
  //    have ended.
  {
    quorl::mutex m;
    quorl::condition_variable cv;
    std::atomic<int> waiting{0};
    std::atomic<int> stopped{0};
    try {
      quorl::scope([&](quorl::thread_scope& s) {
        for (int i = 0; i < 2; ++i) {
          s.spawn([&] {
            try {
              wait_for_work(m, cv, waiting);
            } catch (const quorl::thread_interrupted&) {
              ++stopped;
              throw;
            }
          });
        }
        s.spawn([&] {
          while (waiting != 2) quorl::this_thread::yield();
          throw std::runtime_error("the third thread failed");
        });
      });
      ok = false;
    } catch (const std::runtime_error& e) {
      std::printf("scope rethrew \"%s\"; %d siblings were interrupted\n", e.what(), stopped.load());
      ok = ok && stopped == 2;
    }
  }

  std::printf(ok ? "all steps behaved as shown\n" : "a step did not behave as shown\n");
  return ok ? 0 : 1;
}
