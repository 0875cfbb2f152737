// SPDX-License-Identifier: Apache-2.0
// The memory ordering the queue and the shared mutexes promise, each claim
// as message passing: a plain variable written before the releasing call
// and read after the acquiring one, with no other synchronisation between
// the two threads. ThreadSanitizer reports a missing edge as a data race;
// without it the values are checked.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "quorl/quorl.hpp"
#include "support/handshake.hpp"

namespace {

using test_support::guard_timeout;

constexpr int rounds = 2000;

// Everything before the push that stored an item happens before everything
// after the pop that returns it, for every pop form; capacity 2 makes the
// producer block now and then too.
TEST(QueueOrdering, PushHappensBeforeThePopThatReturnsItsItem) {
  quorl::bounded_queue<int> q(2);
  std::vector<int> payload(rounds, -1);
  int sum = 0;
  quorl::thread producer([&] {
    for (int i = 0; i < rounds; ++i) {
      payload[i] = i;  // plain write before the push
      q.push(i);
    }
  });
  for (int i = 0; i < rounds; ++i) {
    int item = -1;
    switch (i % 3) {
      case 0:
        item = q.pop();
        break;
      case 1:
        ASSERT_EQ(q.pop_for(item, guard_timeout), quorl::queue_op_status::success);
        break;
      default:
        while (q.try_pop(item) != quorl::queue_op_status::success) quorl::this_thread::yield();
        break;
    }
    sum += payload[item];  // plain read after the pop
  }
  test_support::join_or_abort(producer);
  EXPECT_EQ(sum, rounds * (rounds - 1) / 2);
}

// Everything a popper did before its pop happens before the push that
// waited for the room it left returns (capacity 1: every push after the
// first waits for the pop before it).
TEST(QueueOrdering, PopHappensBeforeThePushThatTakesItsRoom) {
  quorl::bounded_queue<int> q(1);
  std::vector<int> note(rounds, -1);
  int sum = 0;
  quorl::thread consumer([&] {
    for (int i = 0; i < rounds; ++i) {
      note[i] = i;  // plain write before the pop
      (void)q.pop();
    }
  });
  q.push(0);
  for (int i = 1; i <= rounds; ++i) {
    if (i % 2 == 0) {
      q.push(i);
    } else {
      ASSERT_EQ(q.push_for(int{i}, guard_timeout), quorl::queue_op_status::success);
    }
    sum += note[i - 1];  // plain read after the push that took its room
  }
  test_support::join_or_abort(consumer);
  EXPECT_EQ(sum, rounds * (rounds - 1) / 2);
  EXPECT_EQ(q.size(), 1u);
}

// close() happens before every call that reports the queue closed, blocked
// or not.
TEST(QueueOrdering, CloseHappensBeforeTheCallsThatReportIt) {
  for (int round = 0; round < 200; ++round) {
    quorl::bounded_queue<int> q(1);
    int reason = 0;
    int seen_by_pop = -1;
    quorl::thread popper([&] {
      try {
        (void)q.pop();
      } catch (const quorl::queue_closed&) {
        seen_by_pop = reason;  // plain read after the closed report
      }
    });
    if (round % 2 == 0) {
      ASSERT_TRUE(test_support::wait_until_blocked(popper));
    }
    reason = round + 1;  // plain write before close()
    q.close();
    test_support::join_or_abort(popper);
    EXPECT_EQ(seen_by_pop, round + 1);
    EXPECT_EQ(q.try_push(1), quorl::queue_op_status::closed);
  }
}

// unlock() happens before the next lock() and lock_shared(); a reader's
// unlock_shared() happens before the next lock(). Each thread writes only
// under an exclusive hold, or its own cell under a shared one.
template <class Mutex>
void check_lock_ordering() {
  constexpr int readers = 3;
  constexpr int per_thread = 500;
  Mutex m;
  long shared_value = 0;            // written under exclusive holds only
  long reader_cells[readers] = {};  // each written by its reader under a shared hold
  std::vector<quorl::thread> threads;
  for (int r = 0; r < readers; ++r) {
    threads.emplace_back([&, r] {
      for (int i = 0; i < per_thread; ++i) {
        m.lock_shared();
        reader_cells[r] += shared_value >= 0 ? 1 : 0;  // plain read and write
        m.unlock_shared();
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < per_thread; ++i) {
      m.lock();
      long total = 0;
      for (const long cell : reader_cells) total += cell;  // reads the readers' writes
      shared_value = total + i;
      m.unlock();
    }
  });
  for (quorl::thread& t : threads) test_support::join_or_abort(t);
  m.lock();
  for (const long cell : reader_cells) EXPECT_EQ(cell, per_thread);
  m.unlock();
}

TEST(SharedMutexOrdering, ReleasesHappenBeforeTheAcquiresThatFollow) {
  check_lock_ordering<quorl::shared_mutex>();
}

// The timed acquires order as the untimed ones.
TEST(SharedMutexOrdering, TimedAcquiresOrderAsTheUntimedOnes) {
  struct timed_only {
    void lock() { ASSERT_TRUE(m.try_lock_for(guard_timeout)); }
    void unlock() { m.unlock(); }
    void lock_shared() {
      ASSERT_TRUE(m.try_lock_shared_until(std::chrono::steady_clock::now() + guard_timeout));
    }
    void unlock_shared() { m.unlock_shared(); }
    quorl::shared_timed_mutex m;
  };
  check_lock_ordering<timed_only>();
}

}  // namespace
