// SPDX-License-Identifier: Apache-2.0
// The exported, out-of-line this_thread::interruption_point(), reached by its
// symbol as a program built without the header's inline fast path reaches
// it: it delivers a pending request like the inline one, once, and not while
// delivery is masked.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "quorl/quorl.hpp"
#include "support/handshake.hpp"

namespace {

using exported_point = void (*)();

// Calls `point`; whether it threw thread_interrupted.
bool delivers(exported_point point) {
  try {
    point();
  } catch (const quorl::thread_interrupted&) {
    return true;
  }
  return false;
}

TEST(ExportedInterruptionPoint, DeliversAPendingRequestOnceAndNotWhileMasked) {
  // The mangled name of quorl::this_thread::interruption_point().
  const auto point =
      reinterpret_cast<exported_point>(dlsym(RTLD_DEFAULT, "_ZN5quorl11this_thread18interruption_pointEv"));
  ASSERT_NE(point, nullptr);
  bool delivered_masked = true;
  bool delivered = false;
  bool delivered_again = true;
  test_support::gate requested;
  quorl::thread target([&] {
    ASSERT_TRUE(requested.wait());
    {
      quorl::this_thread::disable_interruption masked;
      delivered_masked = delivers(point);
    }
    delivered = delivers(point);
    delivered_again = delivers(point);
  });
  target.interrupt();
  requested.open();
  test_support::join_or_abort(target);
  EXPECT_FALSE(delivered_masked);
  EXPECT_TRUE(delivered);
  EXPECT_FALSE(delivered_again);
}

}  // namespace
