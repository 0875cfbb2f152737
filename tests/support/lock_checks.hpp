// SPDX-License-Identifier: Apache-2.0
// Checks shared by the lock tests: whether another thread finds a mutex
// free, and that a refused call throws lock_error with its code and message.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "quorl/system/exceptions.hpp"
#include "support/handshake.hpp"

namespace test_support {

// Whether a library thread's try_lock of `m` succeeds (it unlocks again). A
// recursive mutex held by the caller is not free for another thread.
template <class Mutex>
bool free_for_another_thread(Mutex& m) {
  bool taken = false;
  on_library_thread([&] {
    taken = m.try_lock();
    if (taken) m.unlock();
  });
  return taken;
}

// Expects `misuse` to throw quorl::lock_error with error number `code` and
// the what() text "message: strerror(code)".
template <class F>
void expect_lock_error(F&& misuse, int code, const std::string& message) {
  try {
    misuse();
    ADD_FAILURE() << "no lock_error: " << message;
  } catch (const quorl::lock_error& e) {
    EXPECT_EQ(e.code().value(), code);
    EXPECT_EQ(std::string(e.what()), message + ": " + std::strerror(code));
  }
}

}  // namespace test_support
