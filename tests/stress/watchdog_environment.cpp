// SPDX-License-Identifier: Apache-2.0
// With QUORL_STRESS_WATCHDOG set, the stress runs go on under a deadlock
// watchdog, and any cycle it reports fails the run: they block and unblock
// constantly, and none of their waits ever forms a deadlock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>

#include "quorl/debug/deadlocks.hpp"

namespace {

class watchdog_environment : public ::testing::Environment {
 public:
  void SetUp() override {
    watchdog = std::make_unique<quorl::debug::deadlock_watchdog>(std::chrono::milliseconds(2),
                                                                 [this](const quorl::debug::deadlock& cycle) {
                                                                   std::ostringstream text;
                                                                   text << "the watchdog reported " << cycle;
                                                                   std::cerr << text.str();
                                                                   reports.fetch_add(1);
                                                                 });
  }
  void TearDown() override {
    watchdog.reset();
    EXPECT_EQ(reports.load(), 0) << "deadlocks reported during the stress runs";
  }

 private:
  std::unique_ptr<quorl::debug::deadlock_watchdog> watchdog;
  std::atomic<int> reports{0};
};

[[maybe_unused]] ::testing::Environment* const installed =
    std::getenv("QUORL_STRESS_WATCHDOG") != nullptr
        ? ::testing::AddGlobalTestEnvironment(new watchdog_environment)
        : nullptr;

}  // namespace
