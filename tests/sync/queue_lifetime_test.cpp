// SPDX-License-Identifier: Apache-2.0
// What a queue's hand-over leaves behind: a caller that returned with the
// item or room it waited for, or with the news that the queue is closed,
// may destroy the queue at once, while the push, pop or close() that let it
// go is still inside its call and while other callers let go by it are on
// their way out. And no item's copy or move runs under the queue's lock:
// an item whose constructor uses the queue does not deadlock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "quorl/quorl.hpp"
#include "support/handshake.hpp"
#include "support/lifetime_rounds.hpp"

namespace {

using queue_t = quorl::bounded_queue<long>;

// The queue of the lifetime rounds: room for one item.
struct queue_of_one : queue_t {
  queue_of_one() : queue_t(1) {}
};
using test_support::destroyer;
using test_support::guard_timeout;

// A wait of a queue's caller, and what it counts as being let go.
struct waiter_kind {
  const char* name;
  bool (*wait)(queue_t&);
};

const waiter_kind poppers[] = {
    {"pop", [](queue_t& q) { return q.pop() == 7; }},
    {"pop_for",
     [](queue_t& q) {
       long out = 0;
       return q.pop_for(out, guard_timeout) == quorl::queue_op_status::success && out == 7;
     }},
    {"pop_until",
     [](queue_t& q) {
       long out = 0;
       return q.pop_until(out, std::chrono::system_clock::now() + guard_timeout) ==
                  quorl::queue_op_status::success &&
              out == 7;
     }},
};
const waiter_kind pushers[] = {
    {"push",
     [](queue_t& q) {
       q.push(8);
       return true;
     }},
    {"push_for", [](queue_t& q) { return q.push_for(8, guard_timeout) == quorl::queue_op_status::success; }},
    {"push_until",
     [](queue_t& q) {
       return q.push_until(8, std::chrono::steady_clock::now() + guard_timeout) ==
              quorl::queue_op_status::success;
     }},
};
const waiter_kind closed_ones[] = {
    {"pop",
     [](queue_t& q) {
       try {
         (void)q.pop();
       } catch (const quorl::queue_closed&) {
         return true;
       }
       return false;
     }},
    {"push_for", [](queue_t& q) { return q.push_for(8, guard_timeout) == quorl::queue_op_status::closed; }},
};

struct lifetime_case {
  std::string name;
  void (*prepare)(queue_t&);  // on the releasing thread, before the waiters start
  waiter_kind waiter;
  void (*release)(queue_t&);
  int waiters;
};

void PrintTo(const lifetime_case& c, std::ostream* os) { *os << c.name; }

void nothing(queue_t&) {}
void fill(queue_t& q) { q.push(1); }  // capacity 1: full
void push_seven(queue_t& q) { q.push(7); }
void pop_one(queue_t& q) { (void)q.pop(); }
void close_it(queue_t& q) { q.close(); }

std::vector<lifetime_case> all_cases() {
  std::vector<lifetime_case> cases;
  for (const waiter_kind& w : poppers)
    cases.push_back({std::string("push_to_") + w.name, nothing, w, push_seven, 1});
  for (const waiter_kind& w : pushers)
    cases.push_back({std::string("pop_to_") + w.name, fill, w, pop_one, 1});
  // Two blocked callers of one side; the first one back destroys the queue
  // while the other may still be waking.
  cases.push_back({"close_to_two_pop", nothing, closed_ones[0], close_it, 2});
  cases.push_back({"close_to_two_push_for", fill, closed_ones[1], close_it, 2});
  return cases;
}

class QueueDestroyedOnceLetGo : public ::testing::TestWithParam<lifetime_case> {};

TEST_P(QueueDestroyedOnceLetGo, ReleasingCallTouchesNothingAfterTheHandOver) {
  const lifetime_case& c = GetParam();
  const int failed = test_support::run_lifetime_rounds<queue_of_one>(
      c.waiters > 1 ? test_support::lifetime_rounds() / 10 : test_support::lifetime_rounds(), c.waiters,
      destroyer::first, true, c.prepare, c.waiter.wait, c.release);
  EXPECT_EQ(failed, 0);
}

INSTANTIATE_TEST_SUITE_P(All, QueueDestroyedOnceLetGo, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<lifetime_case>& info) { return info.param.name; });

// An item whose copy and move use the queue it travels through (size()
// takes the queue's lock): none of them may run under that lock.
struct touching_item {
  static quorl::bounded_queue<touching_item>* queue;
  static void touch() {
    if (queue != nullptr) (void)queue->size();
  }
  explicit touching_item(int v) : value(v) {}
  touching_item(const touching_item& other) : value(other.value) { touch(); }
  touching_item(touching_item&& other) noexcept : value(other.value) { touch(); }
  touching_item& operator=(const touching_item& other) {
    value = other.value;
    touch();
    return *this;
  }
  touching_item& operator=(touching_item&& other) noexcept {
    value = other.value;
    touch();
    return *this;
  }
  int value;
};
quorl::bounded_queue<touching_item>* touching_item::queue = nullptr;

// Every push and pop form with such an item, on a library thread bounded by
// guard_timeout: a copy or move under the lock deadlocks, and the test
// process ends with a message instead of hanging.
TEST(QueueItems, CopiesAndMovesRunOutsideTheQueuesLock) {
  quorl::bounded_queue<touching_item> q(4);
  touching_item::queue = &q;
  int sum = 0;
  quorl::thread t([&] {
    const touching_item copied(1);
    q.push(copied);
    q.push(touching_item(2));
    (void)q.try_push(touching_item(3));
    (void)q.push_for(touching_item(4), guard_timeout);
    sum += q.pop().value;
    touching_item out(0);
    (void)q.try_pop(out);
    sum += out.value;
    (void)q.pop_for(out, guard_timeout);
    sum += out.value;
    (void)q.push_until(touching_item(5), std::chrono::steady_clock::now() + guard_timeout);
    (void)q.pop_until(out, std::chrono::system_clock::now() + guard_timeout);
    sum += out.value;
  });
  if (!t.try_join_for(guard_timeout)) {
    std::fprintf(stderr, "an item's copy or move ran under the queue's lock: deadlocked\n");
    std::abort();
  }
  touching_item::queue = nullptr;
  EXPECT_EQ(sum, 1 + 2 + 3 + 4);
}

}  // namespace
