// SPDX-License-Identifier: Apache-2.0
// The messages of the refusals that no component test spells out: each is
// "quorl::<type>::<operation>: <reason>", and what() adds ": " and the
// platform's text for the error number when the exception carries one.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>

#include "quorl/quorl.hpp"

namespace {

using namespace std::chrono_literals;

// Runs a table of deliberate misuses and checks the exception that each one throws. A row pairs a
// callable with the message and error number expected from it; the loop runs the callable, cuts
// the platform's text off what() with message_of, then compares the rest, its shape and the
// number. The rows that need a mutex already held go through hold_and_retry, which locks on the
// calling thread and retries on that same thread. Failures are recorded without ending the test,
// so one bad row doesn't hide the ones after it.
struct misuse_case {
  const char* name;
  std::function<void()> misuse;
  const char* message;
  int number;  // the error number of a system_error, 0 for std::invalid_argument
};

// The exception's message without the error number's text.
std::string message_of(const std::exception& e, int number) {
  const std::string text = e.what();
  // With number 0 the suffix is empty, so the check below passes and the whole text comes back.
  const std::string suffix = number == 0 ? "" : std::string(": ") + std::strerror(number);
  // The size test has to come first: the sizes are unsigned, so for a text shorter than the suffix
  // the subtraction would wrap round to a huge position and compare would throw std::out_of_range.
  if (text.size() < suffix.size() || text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0) {
    ADD_FAILURE() << "no \"" << suffix << "\" at the end of: " << text;
    return text;
  }
  return text.substr(0, text.size() - suffix.size());
}

// Calls `again` with a mutex the caller holds exclusively.
template <class Mutex>
void hold_and_retry(const std::function<void(Mutex&)>& again) {
  // Declared before the lock, so that when `again` throws, unwinding releases the mutex before
  // destroying it.
  Mutex m;
  quorl::unique_lock<Mutex> held(m);
  again(m);
}
using shared_timed = quorl::shared_timed_mutex;

TEST(Messages, EveryRefusalNamesItsTypeAndOperation) {
  const misuse_case cases[] = {
      {"latch with a negative count", [] { quorl::latch l(-1); },
       "quorl::latch::latch: negative expected count", 0},
      {"latch count_down negative", [] { quorl::latch(1).count_down(-1); },
       "quorl::latch::count_down: negative count", 0},
      {"barrier with a negative count", [] { quorl::barrier<> b(-1); },
       "quorl::barrier::barrier: negative expected count", 0},
      {"barrier arrive of zero", [] { (void)quorl::barrier<>(2).arrive(0); },
       "quorl::barrier::arrive: count not positive", 0},
      {"barrier arrive of too many", [] { (void)quorl::barrier<>(2).arrive(3); },
       "quorl::barrier::arrive: more arrivals than the phase expects", 0},
      {"semaphore above max()", [] { quorl::counting_semaphore<1> s(2); },
       "quorl::counting_semaphore::counting_semaphore: initial count outside [0, max()]", 0},
      {"semaphore release negative", [] { quorl::counting_semaphore<4>(0).release(-1); },
       "quorl::counting_semaphore::release: negative count", 0},
      {"semaphore release past max()", [] { quorl::counting_semaphore<4>(4).release(); },
       "quorl::counting_semaphore::release: past max()", 0},
      {"shared_timed_mutex try_lock_for by its holder",
       [] { hold_and_retry<shared_timed>([](shared_timed& m) { (void)m.try_lock_for(1h); }); },
       "quorl::shared_timed_mutex::try_lock_for: held exclusively by this thread already", EDEADLK},
      {"shared_timed_mutex try_lock_shared_until by its holder",
       [] {
         // The deadline is worked out when the row runs, not when the table is built, so it is
         // still an hour ahead however long earlier rows took.
         hold_and_retry<shared_timed>(
             [](shared_timed& m) { (void)m.try_lock_shared_until(std::chrono::system_clock::now() + 1h); });
       },
       "quorl::shared_timed_mutex::try_lock_shared_until: held exclusively by this thread already", EDEADLK},
      {"timed_mutex lock by its holder",
       [] { hold_and_retry<quorl::timed_mutex>([](quorl::timed_mutex& m) { m.lock(); }); },
       "quorl::timed_mutex::lock: pthread_mutex_lock failed", EDEADLK},
      {"pool without workers", [] { quorl::thread_pool pool(0); },
       "quorl::thread_pool::thread_pool: a pool needs at least one worker", EINVAL},
      {"submit after shutdown",
       [] {
         quorl::thread_pool pool(1);
         pool.shutdown();
         (void)pool.submit([] {});
       },
       "quorl::thread_pool::submit: the pool has been shut down", ECANCELED},
      {"post after shutdown",
       [] {
         quorl::thread_pool pool(1);
         pool.shutdown();
         pool.post([] {});
       },
       "quorl::thread_pool::post: the pool has been shut down", ECANCELED},
  };
  // The reason may hold no colon and regex_match must cover the whole string, so a message with a
  // further ": ..." part fails even if its row expects it.
  const std::regex scheme("quorl::[a-z_]+::[a-z_]+: [^:]+");
  for (const misuse_case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.misuse();
      ADD_FAILURE() << "no throw";
    } catch (const std::exception& e) {
      const std::string message = message_of(e, c.number);
      EXPECT_EQ(message, c.message);
      EXPECT_TRUE(std::regex_match(message, scheme)) << message;
      // The cast gives null for an exception that is not a system_error, which then counts as 0. A
      // system_error with a nonzero code in a row marked 0 therefore fails here.
      const auto* coded = dynamic_cast<const quorl::system::system_error*>(&e);
      EXPECT_EQ(coded != nullptr ? coded->code().value() : 0, c.number);
    }
  }
}

}  // namespace
