// SPDX-License-Identifier: Apache-2.0
// Helpers shared by the fault tests: checking a typed error, a gate that
// holds a thread until released, bounded waiting for an observable fact, and
// running code on a thread the library did not start.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "quorl/quorl.hpp"
#include "support/handshake.hpp"
#include "support/interpose.hpp"

namespace faults {

// Expects `f` to throw a wrapped E with error number `code`, construction
// message `message` and the composed what() text "message: strerror(code)".
template <class E, class F>
void expect_error(F&& f, int code, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "expected an exception: " << message;
  } catch (const quorl::wrapexcept<E>& e) {
    EXPECT_EQ(e.code().value(), code);
    EXPECT_EQ(std::string(e.std::runtime_error::what()), message);
    EXPECT_EQ(std::string(e.what()), message + ": " + std::strerror(code));
  } catch (...) {
    ADD_FAILURE() << "an exception of another type, expected: " << message;
  }
}

// Blocks its waiters until released.
class gate {
 public:
  void wait() {
    quorl::unique_lock<quorl::mutex> lock(m);
    while (!open) cv.wait(lock);
  }
  void release() {
    {
      quorl::lock_guard<quorl::mutex> hold(m);
      open = true;
    }
    cv.notify_all();
  }

 private:
  quorl::mutex m;
  quorl::condition_variable cv;
  bool open = false;
};

using test_support::eventually;

// Reads a field of a record under its state_mutex.
template <class Read>
auto under_state_mutex(quorl::detail::thread_data_base& record, Read read) {
  quorl::lock_guard<quorl::mutex> hold(record.state_mutex);
  return read(record);
}

// Runs `body` on a fresh thread made with the platform's own interface (so
// it has no record) and waits for that thread to end, its teardown included.
inline void run_on_foreign_thread(std::function<void()> body) {
  pthread_t thread;
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, nullptr, trampoline, &body), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

// Prints the run's fault totals when the test program ends.
class summary : public ::testing::Environment {
 public:
  explicit summary(const char* program) : name(program) {}
  void TearDown() override {
    std::printf("[ faults ] %s: %ld platform faults and %ld allocation faults injected\n", name,
                platform_faults_injected(), allocation_faults_injected());
  }

 private:
  const char* name;
};

}  // namespace faults
