// Helpers shared by the future tests: a handshake that does not depend on
// the library under test, a way to see that a library thread is blocked in
// an interruptible wait, and running a step on a library thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>

#include "quorl/quorl.hpp"

namespace future_test {

// A generous bound that only guards against hangs.
constexpr std::chrono::seconds hang_guard{5};

// A one-shot handshake.
class gate {
 public:
  void open() {
    {
      std::lock_guard<std::mutex> hold(m);
      is_open = true;
    }
    cv.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> hold(m);
    cv.wait(hold, [this] { return is_open; });
  }

 private:
  std::mutex m;
  std::condition_variable cv;
  bool is_open = false;
};

// True once the thread of `t` is registered in an interruptible wait (its
// record's waiting_cond set, read under its state_mutex); false if that does
// not happen within hang_guard.
inline bool wait_until_blocked(const quorl::thread& t) {
  const quorl::shared_ptr<quorl::detail::thread_data_base> record = t.get_thread_info();
  if (!record) return false;
  const auto give_up = std::chrono::steady_clock::now() + hang_guard;
  while (std::chrono::steady_clock::now() < give_up) {
    {
      quorl::lock_guard<quorl::mutex> hold(record->state_mutex);
      if (record->waiting_cond != nullptr) return true;
    }
    std::this_thread::yield();
  }
  return false;
}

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

}  // namespace future_test
