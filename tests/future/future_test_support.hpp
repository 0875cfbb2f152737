// SPDX-License-Identifier: Apache-2.0
// Helpers shared by the future tests: the common handshakes, counting the
// waiters linked into a state, running a step on a library thread, and an
// executor whose jobs run when the test says.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "quorl/quorl.hpp"
#include "support/handshake.hpp"

namespace future_test {

// A generous bound that only guards against hangs.
constexpr std::chrono::seconds hang_guard{5};

using test_support::gate;
using test_support::wait_until_blocked;

// How many waiters (wait_for_any, wait_for_all) are linked into the state
// of the valid future `f`.
template <class Future>
std::size_t linked_waiter_count(const Future& f) {
  quorl::detail::future_state_core* const state = quorl::detail::future_access::core(f);
  quorl::lock_guard<quorl::mutex> hold(state->guard_mutex);
  return state->linked_waiters.size();
}

// Runs `step` on a new library thread, joins it, and rethrows there what
// left `step`.
template <class Step>
void on_library_thread(Step step) {
  std::exception_ptr failure;
  quorl::thread t([&] {
    try {
      step();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  t.join();
  if (failure) std::rethrow_exception(failure);
}

// An executor for then(executor, f) that keeps the posted jobs until
// run_all() runs them, in order, on the calling thread; post() throws
// std::runtime_error once closed.
class manual_executor {
 public:
  void post(std::function<void()> job) {
    std::lock_guard<std::mutex> hold(m);
    if (closed) throw std::runtime_error("executor closed");
    jobs.push_back(std::move(job));
  }
  void run_all() {
    std::deque<std::function<void()>> taken;
    {
      std::lock_guard<std::mutex> hold(m);
      taken.swap(jobs);
    }
    for (auto& job : taken) job();
  }
  std::size_t queued() {
    std::lock_guard<std::mutex> hold(m);
    return jobs.size();
  }
  void close() {
    std::lock_guard<std::mutex> hold(m);
    closed = true;
  }

 private:
  std::mutex m;
  std::deque<std::function<void()>> jobs;  // guarded by m
  bool closed = false;                     // guarded by m
};
// Expects get() on `f` to rethrow future_error(broken_promise).
template <class Future>
void expect_broken_promise(Future& f) {
  try {
    f.get();
    ADD_FAILURE() << "an abandoned result has no value";
  } catch (const quorl::future_error& e) {
    EXPECT_EQ(e.code().value(), static_cast<int>(quorl::future_errc::broken_promise));
  }
}

// The ways a thread is unwound by the platform rather than by an exception
// of its own: both must pass through a task untouched.
struct platform_unwind {
  const char* name;
  void (*unwind)();
};
inline const platform_unwind platform_unwinds[] = {
    {"pthread_exit", [] { pthread_exit(nullptr); }},
    {"cancellation",
     [] {
       pthread_cancel(pthread_self());
       pthread_testcancel();
     }},
};
inline std::string unwind_name(const ::testing::TestParamInfo<platform_unwind>& info) {
  return info.param.name;
}

}  // namespace future_test
