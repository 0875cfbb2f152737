// SPDX-License-Identifier: Apache-2.0
// What stops threads by interrupting them also stops them in quorl::io: a
// pool's shutdown_now(), a task's future cancel(), a scope's failure and a
// joining_thread's destructor, each with its thread blocked in a read of an
// empty pipe, which stays open.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

#include "io_support.hpp"
#include "quorl/quorl.hpp"
#include "support/handshake.hpp"

namespace {

// Reads the pipe until end of file or interruption; counts the interruptions.
struct reader {
  int fd;
  std::atomic<int>* started;
  std::atomic<int>* interrupted;
  void operator()() const {
    started->fetch_add(1);
    char c = 0;
    try {
      while (quorl::io::read(fd, &c, 1) == 1) {
      }
    } catch (const quorl::thread_interrupted&) {
      interrupted->fetch_add(1);
      throw;
    }
  }
};

TEST(IoReach, ShutdownNowStopsWorkersBlockedInRead) {
  io_test::descriptor_pair p = io_test::make_pipe();
  std::atomic<int> started{0}, interrupted{0};
  {
    quorl::thread_pool pool(2);
    for (int i = 0; i < 2; ++i) pool.post(reader{p.first.get(), &started, &interrupted});
    ASSERT_TRUE(test_support::eventually([&] { return started.load() == 2; }));
    pool.shutdown_now();
  }
  EXPECT_EQ(interrupted.load(), 2);
  EXPECT_GE(fcntl(p.first.get(), F_GETFL), 0);
}

TEST(IoReach, CancelOfATaskStopsItsRead) {
  io_test::descriptor_pair p = io_test::make_pipe();
  std::atomic<int> started{0}, interrupted{0};
  quorl::thread_pool pool(1);
  quorl::future<void> f = pool.submit(reader{p.first.get(), &started, &interrupted});
  ASSERT_TRUE(test_support::eventually([&] { return started.load() == 1; }));
  f.cancel();
  EXPECT_THROW(f.get(), quorl::thread_interrupted);
  EXPECT_EQ(interrupted.load(), 1);
}

TEST(IoReach, ScopeFailureStopsTheSiblingsRead) {
  io_test::descriptor_pair p = io_test::make_pipe();
  std::atomic<int> started{0}, interrupted{0};
  EXPECT_THROW(quorl::scope([&](quorl::thread_scope& s) {
                 s.spawn(reader{p.first.get(), &started, &interrupted});
                 s.spawn([&] {
                   test_support::eventually([&] { return started.load() == 1; });
                   throw std::runtime_error("failed");
                 });
               }),
               std::runtime_error);
  EXPECT_EQ(interrupted.load(), 1);
}

TEST(IoReach, JoiningThreadDestructorStopsItsRead) {
  io_test::descriptor_pair p = io_test::make_pipe();
  std::atomic<int> started{0}, interrupted{0};
  {
    quorl::joining_thread t(reader{p.first.get(), &started, &interrupted});
    ASSERT_TRUE(test_support::eventually([&] { return started.load() == 1; }));
  }
  EXPECT_EQ(interrupted.load(), 1);
}

}  // namespace
