// SPDX-License-Identifier: Apache-2.0
// Starts a worker that waits until it is interrupted, checks that a timed
// join gives up while the worker still waits, then interrupts it and joins
// it. Prints one line, with the version of the headers, and exits 0 when
// all of that happened.
#include <chrono>
#include <cstdio>
#include <quorl/quorl.hpp>

static_assert(QUORL_VERSION == QUORL_VERSION_MAJOR * 10000 + QUORL_VERSION_MINOR * 100 + QUORL_VERSION_PATCH,
              "QUORL_VERSION orders the three parts");

int main() {
  quorl::mutex m;
  quorl::condition_variable cv;
  bool waiting = false;      // guarded by m
  bool interrupted = false;  // written by the worker, read after the join

  quorl::thread worker([&] {
    quorl::unique_lock<quorl::mutex> lock(m);
    waiting = true;
    cv.notify_all();
    try {
      cv.wait(lock, [] { return false; });  // only an interruption ends it
    } catch (const quorl::thread_interrupted&) {
      interrupted = true;
      throw;  // ends the thread like a return
    }
  });

  {
    quorl::unique_lock<quorl::mutex> lock(m);
    cv.wait(lock, [&] { return waiting; });
  }

  if (worker.try_join_for(std::chrono::milliseconds(20))) {
    std::puts("quorl consumer: a waiting worker was joined");
    return 1;
  }
  worker.interrupt();
  if (!worker.try_join_for(std::chrono::seconds(30))) {
    std::puts("quorl consumer: the interrupted worker did not end");
    worker.detach();
    return 1;
  }
  if (!interrupted) {
    std::puts("quorl consumer: the worker ended without seeing the interruption");
    return 1;
  }
  std::printf("quorl consumer: worker interrupted and joined (%u logical processors, headers %s)\n",
              quorl::thread::hardware_concurrency(), QUORL_VERSION_STRING);
  return 0;
}
