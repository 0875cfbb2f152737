// SPDX-License-Identifier: Apache-2.0
// Thread-specific values set, replaced and released while other threads end:
// library-started and foreign threads share the keys, some values are set
// from exit functions during the teardown. Each thread only ever sees its
// own values, and every value is cleaned up exactly once (the live count
// returns to zero once all threads have ended).
#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <functional>
#include <vector>

#include "quorl/quorl.hpp"
#include "stress_support.hpp"

namespace {

std::atomic<long> live{0};
std::atomic<long> made{0};

struct tracked {
  explicit tracked(const void* owner) : owner(owner) {
    ++live;
    ++made;
  }
  ~tracked() { --live; }
  const void* owner;
};

constexpr int key_count = 3;
quorl::thread_specific_ptr<tracked> keys[key_count];

std::atomic<long> foreign_views{0};  // a value seen on a thread that did not set it

void churn(std::uint64_t stream, std::atomic<long>& operations) {
  auto g = stress::generator(stream);
  int me = 0;  // its address identifies this thread
  tracked* expected[key_count] = {};
  const int steps = 1 + stress::pick(g, 40);
  for (int step = 0; step < steps; ++step) {
    ++operations;
    const int k = stress::pick(g, key_count);
    switch (stress::pick(g, 5)) {
      case 0:
      case 1:
        keys[k].reset(new tracked(&me));
        expected[k] = keys[k].get();
        break;
      case 2:
        delete keys[k].release();
        expected[k] = nullptr;
        break;
      case 3:
        keys[k].reset();
        expected[k] = nullptr;
        break;
      case 4:
        // Set again during this thread's teardown; cleaned up by it too.
        quorl::this_thread::at_thread_exit([k] { keys[k].reset(new tracked(nullptr)); });
        break;
    }
    for (int i = 0; i < key_count; ++i) {
      tracked* const seen = keys[i].get();
      if (seen != expected[i] || (seen != nullptr && seen->owner != &me)) ++foreign_views;
    }
  }
}

TEST(StorageStress, ValuesSetAndReplacedWhileThreadsEnd) {
  constexpr int per_round = 8;
  stress::budget budget(5000);
  std::atomic<long> operations{0};
  long rounds = 0;
  long threads = 0;
  for (; budget.another_round(rounds); ++rounds) {
    std::vector<quorl::thread> library;
    std::vector<pthread_t> foreign;
    std::vector<std::function<void()>> bodies(per_round);
    for (int i = 0; i < per_round; ++i) {
      const std::uint64_t stream = 5000 + static_cast<std::uint64_t>(rounds) * per_round + i;
      bodies[i] = [stream, &operations] { churn(stream, operations); };
      if (i % 2 == 0) {
        library.emplace_back(bodies[i]);
      } else {
        pthread_t t;
        auto trampoline = [](void* body) -> void* {
          (*static_cast<std::function<void()>*>(body))();
          return nullptr;
        };
        ASSERT_EQ(pthread_create(&t, nullptr, trampoline, &bodies[i]), 0);
        foreign.push_back(t);
      }
    }
    for (quorl::thread& t : library) t.join();
    for (pthread_t t : foreign) ASSERT_EQ(pthread_join(t, nullptr), 0);
    threads += per_round;
  }
  EXPECT_EQ(foreign_views, 0);
  EXPECT_EQ(live, 0) << "values leaked or cleaned up twice";
  stress::report("thread-specific values vs thread ends", rounds, threads, operations, budget.elapsed());
  std::printf("[ stress ] thread-specific values: %ld values made and cleaned up\n", made.load());
}

}  // namespace
