// SPDX-License-Identifier: Apache-2.0
// quorl::lock, quorl::try_lock and quorl::scoped_lock over mutexes of four
// kinds (mutex, timed_mutex, recursive_mutex, and shared_mutex, taken
// directly, through a deferred unique_lock, or shared through a deferred
// shared_lock): workers take overlapping sets, each set named in several
// orders, in a random mix. Every hold checks that no other thread is inside
// a mutex it holds (readers only beside readers) and counts into a counter
// each mutex guards; at the end each counter equals the holds that named its
// mutex, and every mutex is free. A deadlock shows as workers that do not
// finish within a generous bound.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <vector>

#include "quorl/quorl.hpp"
#include "stress_support.hpp"

namespace {

constexpr int slot_count = 4;
enum slot_index { plain_slot, timed_slot, recursive_slot, rw_slot };
constexpr int writer_mark = 1 << 16;  // a writer's weight in `inside`; a reader counts 1

struct slot {
  std::atomic<int> inside{0};  // writers (weighted) and readers in the mutex now
  long count = 0;              // guarded by the slot's mutex, held exclusively
};

struct lock_set {
  quorl::mutex plain;
  quorl::timed_mutex timed;
  quorl::recursive_mutex recursive;
  quorl::shared_mutex rw;
  std::array<slot, slot_count> slots;
  std::atomic<long> violations{0};
};

// The holds one worker made of each mutex exclusively.
using tally = std::array<long, slot_count>;

// What runs while the mutexes of `exclusive` (and `rw` shared, with
// `reader`) are held: marks itself inside each, checks that nobody else
// is, and counts.
void hold(lock_set& s, tally& t, std::initializer_list<slot_index> exclusive, bool reader, bool long_hold) {
  for (slot_index i : exclusive) {
    if (s.slots[i].inside.fetch_add(writer_mark) != 0) s.violations.fetch_add(1);
    ++s.slots[i].count;
    ++t[i];
  }
  if (reader && s.slots[rw_slot].inside.fetch_add(1) >= writer_mark) s.violations.fetch_add(1);
  if (long_hold) quorl::this_thread::yield();
  if (reader) s.slots[rw_slot].inside.fetch_sub(1);
  for (slot_index i : exclusive) s.slots[i].inside.fetch_sub(writer_mark);
}

// The recursive mutex taken again by its holder, as code called under it
// may do; out of line, where the analysis does not see the outer hold.
void relock(quorl::recursive_mutex& m) { quorl::lock_guard<quorl::recursive_mutex> again(m); }

using way = void (*)(lock_set&, tally&, bool);

// Each way takes one set in one order; the sets overlap, and most are named
// in more than one order.
const way ways[] = {
    [](lock_set& s, tally& t, bool long_hold) {
      quorl::lock(s.plain, s.timed);
      hold(s, t, {plain_slot, timed_slot}, false, long_hold);
      s.plain.unlock();
      s.timed.unlock();
    },
    [](lock_set& s, tally& t, bool long_hold) {
      quorl::lock(s.timed, s.recursive, s.plain);
      hold(s, t, {timed_slot, recursive_slot, plain_slot}, false, long_hold);
      s.timed.unlock();
      s.recursive.unlock();
      s.plain.unlock();
    },
    [](lock_set& s, tally& t, bool long_hold) {
      quorl::unique_lock<quorl::shared_mutex> writing(s.rw, quorl::defer_lock);
      quorl::lock(writing, s.recursive);
      hold(s, t, {rw_slot, recursive_slot}, false, long_hold);
      s.recursive.unlock();
    },
    [](lock_set& s, tally& t, bool long_hold) {
      quorl::unique_lock<quorl::shared_mutex> writing(s.rw, quorl::defer_lock);
      quorl::lock(s.recursive, writing, s.timed, s.plain);
      hold(s, t, {recursive_slot, rw_slot, timed_slot, plain_slot}, false, long_hold);
      s.recursive.unlock();
      s.timed.unlock();
      s.plain.unlock();
    },
    [](lock_set& s, tally& t, bool long_hold) {
      quorl::shared_lock<quorl::shared_mutex> reading(s.rw, quorl::defer_lock);
      quorl::lock(s.plain, reading);
      hold(s, t, {plain_slot}, true, long_hold);
      s.plain.unlock();
    },
    [](lock_set& s, tally& t, bool long_hold) {
      quorl::shared_lock<quorl::shared_mutex> reading(s.rw, quorl::defer_lock);
      quorl::unique_lock<quorl::timed_mutex> timed(s.timed, quorl::defer_lock);
      if (quorl::try_lock(reading, timed) != -1) return;
      hold(s, t, {timed_slot}, true, long_hold);
    },
    [](lock_set& s, tally& t, bool long_hold) {
      quorl::unique_lock<quorl::shared_mutex> writing(s.rw, quorl::defer_lock);
      quorl::unique_lock<quorl::mutex> plain(s.plain, quorl::defer_lock);
      quorl::unique_lock<quorl::timed_mutex> timed(s.timed, quorl::defer_lock);
      if (quorl::try_lock(writing, plain, timed) != -1) return;
      hold(s, t, {rw_slot, plain_slot, timed_slot}, false, long_hold);
    },
    [](lock_set& s, tally& t, bool long_hold) {
      quorl::unique_lock<quorl::recursive_mutex> recursive(s.recursive, quorl::defer_lock);
      quorl::unique_lock<quorl::timed_mutex> timed(s.timed, quorl::defer_lock);
      if (quorl::try_lock(recursive, timed) != -1) return;
      hold(s, t, {recursive_slot, timed_slot}, false, long_hold);
    },
    [](lock_set& s, tally& t, bool long_hold) {
      quorl::scoped_lock both(s.rw, s.plain);
      hold(s, t, {rw_slot, plain_slot}, false, long_hold);
    },
    [](lock_set& s, tally& t, bool long_hold) {
      quorl::scoped_lock three(s.plain, s.timed, s.rw);
      hold(s, t, {plain_slot, timed_slot, rw_slot}, false, long_hold);
    },
    [](lock_set& s, tally& t, bool long_hold) {
      quorl::scoped_lock all(s.timed, s.rw, s.recursive, s.plain);
      hold(s, t, {timed_slot, rw_slot, recursive_slot, plain_slot}, false, long_hold);
    },
    [](lock_set& s, tally& t, bool long_hold) {
      quorl::scoped_lock both(s.recursive, s.timed);
      relock(s.recursive);
      hold(s, t, {recursive_slot, timed_slot}, false, long_hold);
    },
};

TEST(MultiLockStress, OverlappingSetsInAnyOrderStayExclusiveAndNeverDeadlock) {
  constexpr int workers = 6;
  constexpr long max_holds = 2000000;
  constexpr int way_count = static_cast<int>(sizeof(ways) / sizeof(ways[0]));
  stress::budget budget(max_holds);
  // Leaked if the workers deadlock, so that their references stay valid
  // while the test reports the hang.
  auto* s = new lock_set;
  auto* tallies = new std::vector<tally>(workers, tally{});
  auto* attempts = new std::atomic<long>{0};
  std::vector<quorl::thread> threads;
  for (int i = 0; i < workers; ++i) {
    threads.emplace_back([s, tallies, attempts, budget, i] {
      auto g = stress::generator(0x10c + static_cast<std::uint64_t>(i));
      tally& mine = (*tallies)[static_cast<std::size_t>(i)];
      while (budget.another_round(attempts->fetch_add(1))) {
        ways[stress::pick(g, way_count)](*s, mine, stress::pick(g, 32) == 0);
      }
    });
  }
  // The budget ends the rounds within seconds; a worker still running long
  // after that is blocked for good.
  bool finished = true;
  for (quorl::thread& t : threads) finished = finished && t.try_join_for(std::chrono::seconds(60));
  if (!finished) {
    for (quorl::thread& t : threads) {
      if (t.joinable()) t.detach();
    }
    FAIL() << "the workers deadlocked";
  }

  EXPECT_EQ(s->violations.load(), 0);
  for (int i = 0; i < slot_count; ++i) {
    SCOPED_TRACE(i);
    long holds = 0;
    for (const tally& t : *tallies) holds += t[static_cast<std::size_t>(i)];
    EXPECT_EQ(s->slots[static_cast<std::size_t>(i)].count, holds);
  }
  EXPECT_EQ(quorl::try_lock(s->plain, s->timed, s->recursive, s->rw), -1) << "a mutex was left held";
  s->plain.unlock();
  s->timed.unlock();
  s->recursive.unlock();
  s->rw.unlock();
  stress::report("multi-lock sets in any order", attempts->load(), workers, attempts->load(),
                 budget.elapsed());
  delete attempts;
  delete tallies;
  delete s;
}

}  // namespace
