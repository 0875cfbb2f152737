// SPDX-License-Identifier: Apache-2.0
// The interruption rules shared by every blocking call of the latch, the
// barrier, the semaphore and the bounded queue, one table of calls run
// through each rule: a pending request is delivered before the call blocks,
// a request arriving while it blocks wakes it (also from a timed form with a
// deadline far away), a masked call ignores requests and ends normally, and
// an interrupted call leaves the object as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "quorl/interruption/interruption.hpp"
#include "quorl/sync/barrier.hpp"
#include "quorl/sync/bounded_queue.hpp"
#include "quorl/sync/counting_semaphore.hpp"
#include "quorl/sync/latch.hpp"
#include "quorl/thread/thread.hpp"
#include "support/handshake.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::gate;

// One object and a call on it that blocks until unblock() is called.
struct blocking_call {
  // Run through run_call() on a library thread. A failed expectation inside it is only recorded,
  // so the call still counts as returned and the failure shows up separately.
  std::function<void()> call;
  // Called from the test's own thread, possibly before the call has blocked. It therefore leaves a
  // lasting change (a count, a permit, an item, a free slot) that a later call still finds, not a
  // bare wake-up.
  std::function<void()> unblock;
  // Runs after `call` was interrupted: checks that it took or stored
  // nothing and that the object still works.
  std::function<void()> expect_untouched;
};

// Holds a factory and not an object, because an interrupted arrival or a finished check leaves its
// object changed; every test has to start from a fresh one.
struct call_case {
  const char* name;
  std::function<std::shared_ptr<blocking_call>()> make;
};
// gtest finds this by argument-dependent lookup when it prints a parameter; without it the output
// would show the bytes of the struct.
void PrintTo(const call_case& c, std::ostream* os) { *os << c.name; }

// Far longer than a test may take, so a timed form that comes back was unblocked or interrupted
// and did not time out.
const auto far = 1h;
// Evaluated inside the calls, so the hour starts when the call is made and not when the table is
// built.
auto far_deadline() { return std::chrono::steady_clock::now() + far; }

// The closures share ownership of the latch, so it outlives this function and stays alive as long
// as one of them does. The wait itself counts nothing, so unblock() has to supply both counts.
std::shared_ptr<blocking_call> latch_call(std::function<void(quorl::latch&)> wait) {
  auto l = std::make_shared<quorl::latch>(2);
  return std::make_shared<blocking_call>(blocking_call{[l, wait] { wait(*l); }, [l] { l->count_down(2); },
                                                       [l] {
                                                         // Asked before the count below, which opens the
                                                         // latch for good.
                                                         EXPECT_FALSE(l->try_wait());
                                                         l->count_down(
                                                             2);  // nothing was counted: two arrivals open it
                                                         EXPECT_TRUE(l->try_wait());
                                                       }});
}

struct counted_completion {
  // The barrier works on its own copy of the completion. Behind a shared_ptr, that copy and the
  // one captured by the check use the same counter; a plain int member would stay 0 in the
  // captured copy.
  std::shared_ptr<int> phases = std::make_shared<int>(0);
  void operator()() noexcept { ++*phases; }
};

// A barrier of two; the call arrives and waits. Its arrival stands when it
// is interrupted: one more arrival completes the phase.
std::shared_ptr<blocking_call> barrier_call(bool split) {
  counted_completion done;
  auto b = std::make_shared<quorl::barrier<counted_completion>>(2, done);
  return std::make_shared<blocking_call>(blocking_call{[b, split] {
                                                         if (split) {
                                                           // Split form: the arrival is made first and the wait
                                                           // on its token is what blocks. Both forms leave one
                                                           // arrival standing, so they can share the same
                                                           // check.
                                                           b->wait(b->arrive());
                                                         } else {
                                                           b->arrive_and_wait();
                                                         }
                                                       },
                                                       [b] { (void)b->arrive(); },
                                                       [b, done] {
                                                         // One arrival of two stands, even if the request was
                                                         // pending before the call: no phase is complete yet,
                                                         // and a single further arrival must take the counter
                                                         // from 0 to 1. Had the interrupted arrival been
                                                         // withdrawn, it would stay at 0.
                                                         EXPECT_EQ(*done.phases, 0);
                                                         (void)b->arrive();
                                                         EXPECT_EQ(*done.phases, 1);
                                                       }});
}

using semaphore = quorl::counting_semaphore<4>;
std::shared_ptr<blocking_call> semaphore_call(std::function<void(semaphore&)> acquire) {
  // No permits at the start, so the acquire has to block; unblock() releases the single one it
  // needs.
  auto s = std::make_shared<semaphore>(0);
  return std::make_shared<blocking_call>(
      blocking_call{[s, acquire] { acquire(*s); }, [s] { s->release(); },
                    [s] {
                      EXPECT_FALSE(s->try_acquire());
                      s->release(4);  // all four permits fit: none was taken or added
                      // The semaphore holds at most 4. Had the interrupted acquire used up a
                      // permit, the count would be 3 here and this release would be accepted.
                      EXPECT_THROW(s->release(), std::invalid_argument);
                    }});
}

using queue = quorl::bounded_queue<std::unique_ptr<int>>;
std::shared_ptr<blocking_call> pop_call(std::function<void(queue&)> pop) {
  auto q = std::make_shared<queue>(2);
  return std::make_shared<blocking_call>(blocking_call{[q, pop] { pop(*q); },
                                                       [q] { q->push(std::make_unique<int>(1)); },
                                                       [q] {
                                                         EXPECT_EQ(q->size(), 0u);
                                                         // 7 differs from the 1 that unblock() pushes, so the
                                                         // pop below can only match the item stored here.
                                                         q->push(std::make_unique<int>(7));
                                                         EXPECT_EQ(*q->pop(), 7);
                                                       }});
}

// A full queue of one holding 1; the call pushes 2, whose argument must be
// left unmoved when the push is interrupted.
std::shared_ptr<blocking_call> push_call(std::function<void(queue&, std::unique_ptr<int>&)> push) {
  auto q = std::make_shared<queue>(1);
  q->push(std::make_unique<int>(1));
  // Shared because the call fills it and pushes from it on the library thread, while the check
  // looks at it afterwards from the test's thread.
  auto item = std::make_shared<std::unique_ptr<int>>();
  return std::make_shared<blocking_call>(
      blocking_call{[q, push, item] {
                      *item = std::make_unique<int>(2);
                      // Passed by reference: the std::move in the table's lambdas is only a cast,
                      // so the pointer becomes empty only if the queue really takes it.
                      push(*q, *item);
                    },
                    [q] { EXPECT_EQ(*q->pop(), 1); },
                    [q, item] {
                      // An assertion and not an expectation, since the next line dereferences the
                      // pointer.
                      ASSERT_TRUE(*item) << "the interrupted push moved from its argument";
                      EXPECT_EQ(**item, 2);
                      EXPECT_EQ(q->size(), 1u);
                      EXPECT_EQ(*q->pop(), 1);
                      // Only the original 1 was queued; a 2 left behind by the interrupted push
                      // would come out here as a success.
                      EXPECT_EQ(q->try_pop(*item), quorl::queue_op_status::empty);
                    }});
}

// A case added here runs through all three parameterized tests. Its name becomes part of the test
// name, so it must be unique and made of letters, digits and underscores. The expectations inside
// the calls matter only when a call ends normally, since an interruption throws past them.
const call_case call_cases[] = {
    {"latch_wait", [] { return latch_call([](quorl::latch& l) { l.wait(); }); }},
    {"latch_wait_for", [] { return latch_call([](quorl::latch& l) { EXPECT_TRUE(l.wait_for(far)); }); }},
    {"latch_wait_until",
     [] { return latch_call([](quorl::latch& l) { EXPECT_TRUE(l.wait_until(far_deadline())); }); }},
    {"latch_arrive_and_wait",
     [] {
       // Not built with latch_call(), because this call counts an arrival of its own: 2 less that
       // arrival leaves 1, which unblock() or the check then counts down.
       auto l = std::make_shared<quorl::latch>(2);
       return std::make_shared<blocking_call>(
           blocking_call{[l] { l->arrive_and_wait(); }, [l] { l->count_down(); },
                         [l] {
                           EXPECT_FALSE(l->try_wait());
                           l->count_down();  // the interrupted arrival stands
                           EXPECT_TRUE(l->try_wait());
                         }});
     }},
    {"barrier_arrive_and_wait", [] { return barrier_call(false); }},
    {"barrier_wait", [] { return barrier_call(true); }},
    {"semaphore_acquire", [] { return semaphore_call([](semaphore& s) { s.acquire(); }); }},
    {"semaphore_try_acquire_for",
     [] { return semaphore_call([](semaphore& s) { EXPECT_TRUE(s.try_acquire_for(far)); }); }},
    {"semaphore_try_acquire_until",
     [] { return semaphore_call([](semaphore& s) { EXPECT_TRUE(s.try_acquire_until(far_deadline())); }); }},
    {"queue_pop", [] { return pop_call([](queue& q) { EXPECT_EQ(*q.pop(), 1); }); }},
    {"queue_pop_for",
     [] {
       return pop_call([](queue& q) {
         std::unique_ptr<int> out;
         EXPECT_EQ(q.pop_for(out, far), quorl::queue_op_status::success);
       });
     }},
    {"queue_pop_until",
     [] {
       return pop_call([](queue& q) {
         std::unique_ptr<int> out;
         EXPECT_EQ(q.pop_until(out, far_deadline()), quorl::queue_op_status::success);
       });
     }},
    {"queue_push",
     [] { return push_call([](queue& q, std::unique_ptr<int>& item) { q.push(std::move(item)); }); }},
    {"queue_push_for",
     [] {
       return push_call([](queue& q, std::unique_ptr<int>& item) {
         EXPECT_EQ(q.push_for(std::move(item), far), quorl::queue_op_status::success);
       });
     }},
    {"queue_push_until",
     [] {
       return push_call([](queue& q, std::unique_ptr<int>& item) {
         EXPECT_EQ(q.push_until(std::move(item), far_deadline()), quorl::queue_op_status::success);
       });
     }},
};

// The value none remains when the call was never reached, for example because the thread gave up
// at its gate; it matches no expected outcome, so the test fails.
enum class outcome { none, returned, interrupted, other };

// Runs the call on a library thread (interruption enabled) and records how
// it ended.
void run_call(blocking_call& c, outcome& how) {
  try {
    c.call();
    how = outcome::returned;
  } catch (const quorl::thread_interrupted&) {
    // The exception stops here, so the thread can go on and read its interruption flag after the
    // call.
    how = outcome::interrupted;
  } catch (...) {
    // Keeps an unexpected exception from leaving the thread function; it shows up as a wrong
    // outcome instead.
    how = outcome::other;
  }
}

class BlockingCalls : public ::testing::TestWithParam<call_case> {};

TEST_P(BlockingCalls, PendingRequestIsDeliveredBeforeBlocking) {
  const auto c = GetParam().make();
  gate requested;
  outcome how = outcome::none;
  // Starts at the value that fails, so a thread that ends early cannot pass by accident.
  bool still_pending = true;
  quorl::thread t([&] {
    // The assertion returns from this lambda only, not from the test. The gate must not deliver
    // the request itself, or run_call() would never be reached.
    ASSERT_TRUE(requested.wait());
    run_call(*c, how);
    // Delivering a request also consumes it, so the flag has to be down after the interruption.
    still_pending = quorl::this_thread::interruption_requested();
  });
  // Requested before the gate opens, so the call surely starts with the request pending.
  t.interrupt();
  requested.open();
  // The thread writes plain variables of this frame; they may be read only after the join.
  test_support::join_or_abort(t);
  EXPECT_EQ(how, outcome::interrupted);
  EXPECT_FALSE(still_pending);
  c->expect_untouched();
}

TEST_P(BlockingCalls, RequestArrivingWhileBlockedWakesTheCall) {
  const auto c = GetParam().make();
  outcome how = outcome::none;
  quorl::thread t([&] { run_call(*c, how); });
  // Kept and checked after the join: an assertion here would leave the test while the thread still
  // uses its locals.
  const bool blocked = test_support::wait_until_blocked(t);
  t.interrupt();
  // If the interrupt does not wake the call, unblocking it lets the thread be joined; the outcome
  // is then returned, and the assertion below reports it.
  if (!t.try_join_for(test_support::guard_timeout)) {
    c->unblock();
    test_support::join_or_abort(t);
  }
  EXPECT_TRUE(blocked);
  // Stops here on any other outcome, because the check describes an object after an interrupted
  // call; one that was unblocked has rightly changed it.
  ASSERT_EQ(how, outcome::interrupted);
  c->expect_untouched();
}

TEST_P(BlockingCalls, MaskedCallIgnoresTheRequestAndEndsNormally) {
  const auto c = GetParam().make();
  gate requested;
  gate calling;
  outcome how = outcome::none;
  bool still_pending = false;
  quorl::thread t([&] {
    // Lives to the end of the lambda, so it covers the gate, the call and the reading of the flag.
    quorl::this_thread::disable_interruption masked;
    ASSERT_TRUE(requested.wait());
    // Opened just before the call, so unblock() may come before or after it blocks; both orders
    // must end normally.
    calling.open();
    run_call(*c, how);
    still_pending = quorl::this_thread::interruption_requested();
  });
  t.interrupt();
  requested.open();
  ASSERT_TRUE(calling.wait());
  c->unblock();
  test_support::join_or_abort(t);
  EXPECT_EQ(how, outcome::returned);
  // The mask holds the request back without dropping it.
  EXPECT_TRUE(still_pending);
}

INSTANTIATE_TEST_SUITE_P(All, BlockingCalls, ::testing::ValuesIn(call_cases),
                         [](const ::testing::TestParamInfo<call_case>& info) {
                           // Replaces gtest's default index, so a failing test is named by its
                           // call, such as latch_wait.
                           return std::string(info.param.name);
                         });

// Timed forms whose deadline has already passed, on objects that are not
// ready: a pending request wins over the timeout, as in a condition wait.
TEST(BlockingCallsExpired, PendingRequestWinsOverTheTimeout) {
  using steady = std::chrono::steady_clock;
  struct expired_case {
    const char* name;
    std::function<void()> call;
  };
  // Each call builds its own object on the library thread and loses it when the exception unwinds,
  // so there is nothing to unblock or check later.
  const expired_case cases[] = {
      {"latch_wait_for", [] { (void)quorl::latch(1).wait_for(0s); }},
      {"latch_wait_until", [] { (void)quorl::latch(1).wait_until(steady::now() - 1s); }},
      {"semaphore_try_acquire_for", [] { (void)quorl::binary_semaphore(0).try_acquire_for(0s); }},
      {"semaphore_try_acquire_until",
       [] { (void)quorl::binary_semaphore(0).try_acquire_until(steady::now() - 1s); }},
      {"queue_pop_for",
       [] {
         queue q(1);
         std::unique_ptr<int> out;
         (void)q.pop_for(out, 0s);
       }},
      {"queue_push_until",
       [] {
         queue q(1);
         // Fills the only slot, so the push below finds no room and a deadline one second in the
         // past.
         q.push(std::make_unique<int>(1));
         (void)q.push_until(std::make_unique<int>(2), steady::now() - 1s);
       }},
  };
  for (const expired_case& c : cases) {
    SCOPED_TRACE(c.name);
    gate requested;
    outcome how = outcome::none;
    quorl::thread t([&] {
      ASSERT_TRUE(requested.wait());
      // The other two members can stay empty, because run_call() uses only the call.
      blocking_call wrapped{c.call, {}, {}};
      run_call(wrapped, how);
    });
    t.interrupt();
    requested.open();
    test_support::join_or_abort(t);
    // A timeout that won would show as returned, since the timed forms report it by their result
    // and not by an exception.
    EXPECT_EQ(how, outcome::interrupted);
  }
}

}  // namespace
