// SPDX-License-Identifier: Apache-2.0
// A forked child gets wake descriptors of its own: the ones it inherited (of
// the forking thread and of every other thread that had one) are closed in
// it, and quorl::io calls in the child, on the forking thread and on new
// threads, are interrupted through new ones. The parent's keep working.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "io_support.hpp"
#include "quorl/quorl.hpp"
#include "support/handshake.hpp"
#include "support/sanitizer.hpp"

namespace {

using namespace std::chrono_literals;

// The eventfds open in this process.
int open_eventfds() {
  int count = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    char path[64], target[256];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(path, target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (std::string(target).find("eventfd") != std::string::npos) ++count;
  }
  return count;
}

// Makes the calling thread's wake descriptor by waiting briefly.
void make_wake_descriptor(int fd) {
  char c = 0;
  quorl::system::error_code ec;
  quorl::io::read_for(fd, &c, 1, 1ms, ec);
}

// True when a new thread blocked in a read of `fd` ends by an interrupt.
bool interrupted_in_read(int fd) {
  bool interrupted = false;
  quorl::thread t([&] {
    char c = 0;
    try {
      quorl::io::read(fd, &c, 1);
    } catch (const quorl::thread_interrupted&) {
      interrupted = true;
    }
  });
  if (!io_test::wait_until_polling(t)) return false;
  t.interrupt();
  t.join();
  return interrupted;
}

// What the child checks, as its exit status: 0 when all held.
int child_checks(int fd) {
  if (open_eventfds() != 0) return 1;
  make_wake_descriptor(fd);  // the forking thread's new one
  if (open_eventfds() != 1) return 2;
  // ThreadSanitizer refuses new threads in the child of a threaded process.
  if (!test_support::under_thread_sanitizer && !interrupted_in_read(fd)) return 3;
  return 0;
}

TEST(IoFork, ChildMakesWakeDescriptorsOfItsOwn) {
  io_test::descriptor_pair p = io_test::make_pipe();
  test_support::gate other_ready, other_release;
  // Another thread with a wake descriptor, alive across the fork.
  quorl::thread other([&] {
    make_wake_descriptor(p.first.get());
    other_ready.open();
    other_release.wait();
  });
  ASSERT_TRUE(other_ready.wait());
  int status = -1;
  test_support::on_library_thread([&] {
    make_wake_descriptor(p.first.get());
    const pid_t child = fork();
    if (child == 0) _exit(child_checks(p.first.get()));
    ASSERT_GT(child, 0);
    ASSERT_EQ(waitpid(child, &status, 0), child);
  });
  other_release.open();
  other.join();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: inherited descriptors left open, 2: none made, 3: not interrupted";
  // The parent's own still work.
  EXPECT_TRUE(interrupted_in_read(p.first.get()));
}

}  // namespace
