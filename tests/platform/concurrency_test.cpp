// SPDX-License-Identifier: Apache-2.0
// Processor counts: known on the machines the tests run on, physical cores
// no more than logical processors, and the same answers from any thread.
#include <gtest/gtest.h>

#include <thread>
#include <utility>
#include <vector>

#include "quorl/quorl.hpp"

namespace {

TEST(ProcessorCounts, AreKnownAndConsistent) {
  const unsigned logical = quorl::thread::hardware_concurrency();
  const unsigned physical = quorl::thread::physical_concurrency();
  EXPECT_GT(logical, 0u);
  EXPECT_GT(physical, 0u);
  EXPECT_LE(physical, logical);
}

TEST(ProcessorCounts, AgreeAcrossConcurrentCallers) {
  const std::pair<unsigned, unsigned> here{quorl::thread::hardware_concurrency(),
                                           quorl::thread::physical_concurrency()};
  std::vector<std::pair<unsigned, unsigned>> seen(4);
  std::vector<std::thread> callers;
  for (auto& s : seen) {
    callers.emplace_back([&s] {
      s = {quorl::thread::hardware_concurrency(), quorl::thread::physical_concurrency()};
    });
  }
  for (std::thread& c : callers) c.join();
  for (const auto& s : seen) EXPECT_EQ(s, here);
}

}  // namespace
