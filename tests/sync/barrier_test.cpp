// SPDX-License-Identifier: Apache-2.0
// barrier: phases in order with the completion run once per phase on the
// last arriving thread before any waiter goes on, dropping out (also from an
// interrupted wait, as the header shows), and the refused arrivals and
// tokens that change nothing.
#include "quorl/sync/barrier.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorl/interruption/interruption.hpp"
#include "quorl/thread/thread.hpp"
#include "support/handshake.hpp"

namespace {

struct phase_record {
  std::atomic<int> completed{0};
  quorl::thread::id last_completer;  // written by the completion, read after a phase
};

struct record_completion {
  phase_record* record;
  void operator()() noexcept {
    record->last_completer = quorl::this_thread::get_id();
    ++record->completed;
  }
};

using recording_barrier = quorl::barrier<record_completion>;

TEST(Barrier, PhasesCompleteInOrderBeforeTheirWaitersGoOn) {
  constexpr int threads = 4;
  constexpr int phases = 100;
  phase_record record;
  recording_barrier b(threads, record_completion{&record});
  std::atomic<int> out_of_order{0};
  std::vector<quorl::thread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&] {
      for (int p = 0; p < phases; ++p) {
        b.arrive_and_wait();
        // Phase p has completed, and p + 1 cannot before this thread arrives.
        if (record.completed.load() != p + 1) ++out_of_order;
      }
    });
  }
  for (auto& t : pool) test_support::join_or_abort(t);
  EXPECT_EQ(out_of_order, 0);
  EXPECT_EQ(record.completed, phases);
}

TEST(Barrier, TheLastArrivalRunsTheCompletionAndTokensOfThePreviousPhaseReturn) {
  phase_record record;
  recording_barrier b(3, record_completion{&record});
  auto first = b.arrive(2);
  EXPECT_EQ(record.completed, 0);
  quorl::thread::id arriver;
  quorl::thread t([&] {
    arriver = quorl::this_thread::get_id();
    (void)b.arrive();
  });
  test_support::join_or_abort(t);
  EXPECT_EQ(record.completed, 1);
  EXPECT_EQ(record.last_completer, arriver);
  b.wait(std::move(first));  // its phase is over: returns at once
  auto second = b.arrive(3);
  EXPECT_EQ(record.completed, 2);
  EXPECT_EQ(record.last_completer, quorl::this_thread::get_id());
  b.wait(std::move(second));
  EXPECT_EQ(recording_barrier::max(), PTRDIFF_MAX);
}

TEST(Barrier, ADroppedThreadIsNotExpectedInLaterPhases) {
  phase_record record;
  recording_barrier b(2, record_completion{&record});
  b.arrive_and_drop();
  EXPECT_EQ(record.completed, 0);
  b.arrive_and_wait();  // completes the phase the drop arrived in
  EXPECT_EQ(record.completed, 1);
  b.arrive_and_wait();  // alone from now on
  b.arrive_and_drop();  // the last one leaves: the phase completes empty
  EXPECT_EQ(record.completed, 3);
  EXPECT_THROW(b.arrive_and_drop(), std::invalid_argument);
  EXPECT_THROW((void)b.arrive(), std::invalid_argument);
}

// The drop-out of the header: a thread interrupted in its wait lets its
// phase finish masked and then drops out, so that the others go on alone.
TEST(Barrier, AThreadInterruptedInItsWaitDropsOutCleanly) {
  phase_record record;
  recording_barrier b(2, record_completion{&record});
  bool interrupted = false;
  quorl::thread leaver([&] {
    auto token = b.arrive();
    try {
      b.wait(std::move(token));
    } catch (const quorl::thread_interrupted&) {
      interrupted = true;
      {
        quorl::this_thread::disable_interruption masked;
        b.wait(std::move(token));
      }
      b.arrive_and_drop();
    }
  });
  ASSERT_TRUE(test_support::wait_until_blocked(leaver));
  leaver.interrupt();
  b.arrive_and_wait();  // the leaver's arrival stands: this completes the phase
  test_support::join_or_abort(leaver);
  EXPECT_TRUE(interrupted);
  b.arrive_and_wait();  // the phase the leaver dropped out of
  b.arrive_and_wait();  // and one more, alone
  EXPECT_EQ(record.completed, 3);
}

TEST(Barrier, RefusedArrivalsChangeNothing) {
  EXPECT_THROW(quorl::barrier<>(-1), std::invalid_argument);
  phase_record record;
  recording_barrier b(2, record_completion{&record});
  const std::ptrdiff_t refused[] = {0, -1, 3};
  for (const std::ptrdiff_t n : refused) EXPECT_THROW((void)b.arrive(n), std::invalid_argument) << n;
  auto token = b.arrive();
  EXPECT_THROW((void)b.arrive(2), std::invalid_argument);
  EXPECT_EQ(record.completed, 0);
  (void)b.arrive();
  EXPECT_EQ(record.completed, 1);
  b.wait(std::move(token));
}

TEST(Barrier, RefusedTokensChangeNothing) {
  struct token_case {
    const char* name;
    std::function<void(quorl::barrier<>&, quorl::barrier<>&)> misuse;
    const char* message;
  };
  const token_case cases[] = {
      {"waited twice",
       [](quorl::barrier<>& b, quorl::barrier<>&) {
         auto token = b.arrive(2);
         b.wait(std::move(token));
         b.wait(std::move(token));
       },
       "quorl::barrier::wait: token already waited on"},
      {"moved from",
       [](quorl::barrier<>& b, quorl::barrier<>&) {
         auto token = b.arrive(2);
         auto taken = std::move(token);
         b.wait(std::move(token));
         b.wait(std::move(taken));
       },
       "quorl::barrier::wait: token already waited on"},
      {"of another barrier", [](quorl::barrier<>& b, quorl::barrier<>& other) { b.wait(other.arrive(2)); },
       "quorl::barrier::wait: token of another barrier"},
      {"of an earlier phase",
       [](quorl::barrier<>& b, quorl::barrier<>&) {
         auto old = b.arrive(2);
         (void)b.arrive(2);
         b.wait(std::move(old));
       },
       "quorl::barrier::wait: token of an earlier phase"},
  };
  for (const token_case& c : cases) {
    SCOPED_TRACE(c.name);
    quorl::barrier<> b(2);
    quorl::barrier<> other(2);
    try {
      c.misuse(b, other);
      ADD_FAILURE() << "no throw";
    } catch (const quorl::wrapexcept<std::invalid_argument>& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    // The barrier still works: a phase of two arrivals completes.
    auto token = b.arrive();
    (void)b.arrive();
    b.wait(std::move(token));
  }
}

}  // namespace
