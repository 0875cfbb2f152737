// SPDX-License-Identifier: Apache-2.0
// Handshakes shared by the test suites. They use the standard library, not
// the library under test, except to read a library thread's record and in
// wait_for_interruption, the one of them that is an interruption point. Their bounds only guard against
// hangs: every wait in a passing test ends by a handshake.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <ratio>
#include <string>
#include <type_traits>

#include "quorl/quorl.hpp"

namespace test_support {

using record_ptr = quorl::shared_ptr<quorl::detail::thread_data_base>;

// How long a handshake waits before a test gives up on it.
constexpr std::chrono::seconds guard_timeout{10};

// A one-shot handshake: wait() returns true once open() has been called, or
// false when guard_timeout passes first; wait_for(d) bounds the wait by `d`.
class gate {
 public:
  void open() {
    std::lock_guard<std::mutex> hold(m);
    opened = true;
    cv.notify_all();  // under the mutex: a waiter may destroy the gate right after
  }
  bool wait() { return wait_for(guard_timeout); }
  template <class Rep, class Period>
  bool wait_for(const std::chrono::duration<Rep, Period>& d) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, d, [this] { return opened; });
  }

 private:
  std::mutex m;
  std::condition_variable cv;
  bool opened = false;
};

// Opens `started`, then sleeps in a library condition wait that nothing
// notifies, so that only an interruption ends it (thread_interrupted leaves
// it); returns false once guard_timeout passed instead, so that a request
// that never comes fails the test rather than hanging it. An interruption
// point: the one wait here that is.
inline bool wait_for_interruption(gate& started) {
  quorl::mutex m;
  quorl::condition_variable cv;
  quorl::unique_lock<quorl::mutex> lock(m);
  started.open();
  const auto give_up = std::chrono::steady_clock::now() + guard_timeout;
  while (std::chrono::steady_clock::now() < give_up) cv.wait_until(lock, give_up);
  return false;
}

// Waits, the way a joiner does, until the record's thread has finished.
inline void wait_finished(quorl::detail::thread_data_base& record) {
  quorl::unique_lock<quorl::mutex> lock(record.state_mutex);
  while (!record.finished) record.finished_cv.wait(lock);
}

// True once the thread of `t` is registered in an interruptible wait on
// `cond` (on any condition when `cond` is null), as read under its record's
// state_mutex. False when `finished` becomes true first, or after
// guard_timeout.
inline bool wait_until_waiting_on(const quorl::thread& t, const void* cond,
                                  const std::atomic<bool>* finished = nullptr) {
  const record_ptr record = t.get_thread_info();
  if (!record) return false;
  const auto give_up = std::chrono::steady_clock::now() + guard_timeout;
  while (std::chrono::steady_clock::now() < give_up) {
    {
      quorl::lock_guard<quorl::mutex> hold(record->state_mutex);
      const void* const waiting = record->waiting_word.load();
      if (waiting != nullptr && (cond == nullptr || waiting == cond)) return true;
    }
    if (finished != nullptr && finished->load()) return false;
    quorl::this_thread::yield();
  }
  return false;
}

inline bool wait_until_waiting_on(const quorl::thread& t, quorl::condition_variable& cv) {
  return wait_until_waiting_on(t, cv.native_handle());
}

// True once the thread of `t` is blocked in any interruptible wait.
inline bool wait_until_blocked(const quorl::thread& t, const std::atomic<bool>* finished = nullptr) {
  return wait_until_waiting_on(t, nullptr, finished);
}

// Joins `t`; a thread that has not ended within guard_timeout is a hang, and
// since it may still use the test's stack the process ends there.
inline void join_or_abort(quorl::thread& t) {
  if (!t.try_join_for(guard_timeout)) {
    std::fprintf(stderr, "a test thread did not end in time\n");
    std::abort();
  }
}

// Runs `f` on a new library thread and joins it (join_or_abort).
template <class F>
void on_library_thread(F f) {
  quorl::thread t(f);
  join_or_abort(t);
}

// Polls, yielding, until `fact` holds: a fact another thread makes true that
// has no handshake of its own. False after guard_timeout.
template <class Fact>
bool eventually(Fact fact) {
  const auto give_up = std::chrono::steady_clock::now() + guard_timeout;
  while (!fact()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    quorl::this_thread::yield();
  }
  return true;
}

// A clock of its own: half the speed of steady_clock, with another epoch. A
// deadline on it is reached only after twice the time on steady_clock, so a
// wait that took one slice of the time left and trusted it would end early.
struct half_speed_clock {
  using rep = std::int64_t;
  using period = std::nano;
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<half_speed_clock>;
  [[maybe_unused]] static constexpr bool is_steady = true;
  static time_point now() {
    using namespace std::chrono_literals;
    return time_point(std::chrono::steady_clock::now().time_since_epoch() / 2 + 1h);
  }
};

// Readable names for typed tests over system_clock, steady_clock and
// half_speed_clock.
struct clock_names {
  template <class Clock>
  static std::string GetName(int) {
    if (std::is_same<Clock, std::chrono::system_clock>::value) return "system_clock";
    if (std::is_same<Clock, std::chrono::steady_clock>::value) return "steady_clock";
    return "half_speed_clock";
  }
};

}  // namespace test_support
