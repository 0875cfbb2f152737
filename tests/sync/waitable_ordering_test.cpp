// SPDX-License-Identifier: Apache-2.0
// The memory ordering of the latch, the semaphore and the barrier, as their
// headers state it: a plain variable written before the releasing call is
// read after the call that observed the release. Under ThreadSanitizer a
// missing happens-before is a reported race; elsewhere a wrong value fails.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <ostream>
#include <vector>

#include "quorl/sync/barrier.hpp"
#include "quorl/sync/counting_semaphore.hpp"
#include "quorl/sync/latch.hpp"
#include "quorl/thread/thread.hpp"
#include "support/handshake.hpp"

namespace {

constexpr int rounds = 200;

struct message_case {
  const char* name;
  // One round: `send` runs on a new thread, writes `message` and makes the
  // releasing call; this thread makes the observing call and returns what it
  // then reads of `message`.
  std::function<int(int& message)> round;
};

void PrintTo(const message_case& c, std::ostream* os) { *os << c.name; }

// Runs `send` on a library thread while `receive` observes, and returns what
// `receive` read.
template <class Send, class Receive>
int passed(Send send, Receive receive) {
  quorl::thread sender(send);
  const int read = receive();
  test_support::join_or_abort(sender);
  return read;
}

const message_case message_cases[] = {
    {"latch_count_down_wait",
     [](int& message) {
       quorl::latch l(1);
       return passed([&] { message = 1, l.count_down(); }, [&] { return l.wait(), message; });
     }},
    {"latch_count_down_try_wait",
     [](int& message) {
       quorl::latch l(1);
       return passed([&] { message = 1, l.count_down(); },
                     [&] {
                       while (!l.try_wait()) {
                       }
                       return message;
                     });
     }},
    {"latch_count_down_wait_for",
     [](int& message) {
       quorl::latch l(1);
       return passed([&] { message = 1, l.count_down(); },
                     [&] { return l.wait_for(test_support::guard_timeout) ? message : -1; });
     }},
    {"latch_arrive_and_wait",
     [](int& message) {
       quorl::latch l(2);
       return passed([&] { message = 1, l.arrive_and_wait(); }, [&] { return l.arrive_and_wait(), message; });
     }},
    {"semaphore_release_acquire",
     [](int& message) {
       quorl::counting_semaphore<> s(0);
       return passed([&] { message = 1, s.release(); }, [&] { return s.acquire(), message; });
     }},
    {"semaphore_release_try_acquire",
     [](int& message) {
       quorl::binary_semaphore s(0);
       return passed([&] { message = 1, s.release(); },
                     [&] {
                       while (!s.try_acquire()) {
                       }
                       return message;
                     });
     }},
    {"semaphore_release_try_acquire_for",
     [](int& message) {
       quorl::binary_semaphore s(0);
       return passed([&] { message = 1, s.release(); },
                     [&] { return s.try_acquire_for(test_support::guard_timeout) ? message : -1; });
     }},
    {"barrier_arrive_wait",
     [](int& message) {
       quorl::barrier<> b(2);
       return passed([&] { message = 1, (void)b.arrive(); }, [&] { return b.arrive_and_wait(), message; });
     }},
    {"barrier_arrive_and_drop_wait",
     [](int& message) {
       quorl::barrier<> b(2);
       return passed([&] { message = 1, b.arrive_and_drop(); }, [&] { return b.arrive_and_wait(), message; });
     }},
    {"barrier_arrive_and_wait",
     [](int& message) {
       quorl::barrier<> b(2);
       return passed([&] { message = 1, b.arrive_and_wait(); }, [&] { return b.arrive_and_wait(), message; });
     }},
};

class WaitableOrdering : public ::testing::TestWithParam<message_case> {};

TEST_P(WaitableOrdering, WhatWasWrittenBeforeTheReleaseIsSeenAfterTheWait) {
  for (int round = 0; round < rounds; ++round) {
    int message = 0;
    ASSERT_EQ(GetParam().round(message), 1) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(All, WaitableOrdering, ::testing::ValuesIn(message_cases),
                         [](const ::testing::TestParamInfo<message_case>& info) { return info.param.name; });

// A barrier's completion sees what every thread wrote before its arrival,
// and every thread sees after its wait what the completion wrote.
TEST(WaitableOrdering, BarrierCompletionSeesTheArrivalsAndIsSeenByTheWaiters) {
  constexpr int threads = 3;
  struct shared_data {
    int before[threads] = {};
    int sum = 0;  // written by the completion
  } data;
  struct completion {
    shared_data* data;
    void operator()() noexcept {
      data->sum = 0;
      for (const int v : data->before) data->sum += v;
    }
  };
  for (int round = 0; round < rounds; ++round) {
    quorl::barrier<completion> b(threads, completion{&data});
    std::atomic<int> wrong{0};
    std::vector<quorl::thread> pool;
    for (int i = 0; i < threads; ++i) {
      pool.emplace_back([&, i] {
        data.before[i] = round + i;
        b.arrive_and_wait();
        if (data.sum != threads * round + threads * (threads - 1) / 2) ++wrong;
      });
    }
    for (auto& t : pool) test_support::join_or_abort(t);
    ASSERT_EQ(wrong.load(), 0) << "round " << round;
  }
}

}  // namespace
