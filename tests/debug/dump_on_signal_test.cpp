// SPDX-License-Identifier: Apache-2.0
// The dump on a signal: raising the signal writes a dump to the chosen
// descriptor, from the helper thread; the process goes on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "debug/debug_support.hpp"
#include "quorl/quorl.hpp"

namespace {

// Reads `fd` until `text` has arrived, or the guard timeout passes.
std::string read_until(int fd, const std::string& text) {
  std::string got;
  const auto give_up = std::chrono::steady_clock::now() + test_support::guard_timeout;
  while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < give_up) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

TEST(DumpOnSignal, RaisingTheSignalWritesADumpToTheDescriptor) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  quorl::latch l(1);
  quorl::thread_attributes attributes;
  attributes.set_name("on-signal");
  quorl::thread t(attributes, [&] { l.wait(); });
  ASSERT_TRUE(debug_support::await_blocked(t.get_id(), quorl::debug::wait_kind::latch, &l).has_value());
  quorl::debug::dump_on_signal(SIGUSR1, ends[1]);
  ASSERT_EQ(std::raise(SIGUSR1), 0);
  const std::string first = read_until(ends[0], "\"on-signal\" [blocked: latch");
  EXPECT_NE(first.find("quorl thread dump:"), std::string::npos) << first;
  EXPECT_NE(first.find("\"on-signal\" [blocked: latch"), std::string::npos) << first;
  // Again: the handler stays, and every delivery writes one more dump.
  ASSERT_EQ(std::raise(SIGUSR1), 0);
  const std::string second = read_until(ends[0], "\"on-signal\" [blocked: latch");
  EXPECT_NE(second.find("quorl thread dump:"), std::string::npos) << second;
  l.count_down();
  t.join();
  close(ends[0]);
  close(ends[1]);
}

TEST(DumpOnSignal, RefusesASignalOutOfRange) {
  EXPECT_THROW(quorl::debug::dump_on_signal(0), quorl::invalid_thread_argument);
  EXPECT_THROW(quorl::debug::dump_on_signal(1000), quorl::invalid_thread_argument);
  EXPECT_THROW(quorl::debug::dump_on_signal(SIGKILL), quorl::thread_resource_error);
}

}  // namespace
