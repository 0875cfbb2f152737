// SPDX-License-Identifier: Apache-2.0
// quorl::io's platform failures: a wake descriptor that cannot be made, a
// poll that fails, and the calls' own system calls failing. Each comes out as
// a system_error (or in the error_code) naming the call and what failed,
// leaves the thread's registration clear and leaks no descriptor; EINTR is
// retried.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include "../io/io_support.hpp"
#include "fault_support.hpp"
#include "quorl/quorl.hpp"
#include "support/interpose.hpp"

namespace {

using namespace std::chrono_literals;
using faults::call;
using faults::expect_error;
using quorl::system::system_error;

[[maybe_unused]] const ::testing::Environment* const summary =
    ::testing::AddGlobalTestEnvironment(new faults::summary("faults_io_test"));

class IoFaults : public ::testing::Test {
 protected:
  void TearDown() override { faults::disarm_all(); }
};

bool registration_clear() {
  return quorl::detail::get_current_thread_data()->waiting_descriptor.load() == -1;
}

// Each failure of a read of an empty pipe, on a fresh thread (so that its
// wake descriptor is made in the call): the error, then a working call.
TEST_F(IoFaults, ReadFailuresAreClearErrorsAndLeakNothing) {
  struct failure_case {
    call which;
    int error;
    const char* message;
  };
  const failure_case cases[] = {
      {call::eventfd, EMFILE, "quorl::io::read: eventfd failed"},
      {call::ppoll, ENOMEM, "quorl::io::read: ppoll failed"},
      {call::preadv2, EIO, "quorl::io::read: read failed"},
  };
  for (const failure_case& c : cases) {
    io_test::descriptor_pair p = io_test::make_pipe();
    const int descriptors = io_test::open_descriptors();
    test_support::on_library_thread([&] {
      char byte = 0;
      faults::arm(c.which, {1, c.error});
      expect_error<system_error>([&] { quorl::io::read_for(p.first.get(), &byte, 1, 10s); }, c.error,
                                 c.message);
      EXPECT_TRUE(faults::fired(c.which)) << c.message;
      EXPECT_TRUE(registration_clear()) << c.message;
      faults::arm(c.which, {1, c.error});
      quorl::system::error_code ec;
      EXPECT_EQ(quorl::io::read_for(p.first.get(), &byte, 1, 10s, ec), 0u);
      EXPECT_EQ(ec.value(), c.error) << c.message;
      faults::disarm(c.which);
      ASSERT_EQ(::write(p.second.get(), "x", 1), 1);
      EXPECT_EQ(quorl::io::read(p.first.get(), &byte, 1), 1u);
    });
    EXPECT_EQ(io_test::open_descriptors(), descriptors) << c.message;
  }
}

// EINTR from the attempt and from the poll is retried, never reported: the
// call goes on to its deadline.
TEST_F(IoFaults, EintrIsRetried) {
  for (const call which : {call::preadv2, call::ppoll}) {
    io_test::descriptor_pair p = io_test::make_pipe();
    test_support::on_library_thread([&] {
      char byte = 0;
      faults::arm(which, {1, EINTR, nullptr, true, false, 3});
      quorl::system::error_code ec;
      quorl::io::read_for(p.first.get(), &byte, 1, 5ms, ec);
      EXPECT_TRUE(faults::fired(which));
      EXPECT_EQ(ec.value(), ETIMEDOUT);
    });
  }
}

// A refused accept4 is reported; the connection stays queued and the next
// accept takes it, and nothing is left open.
TEST_F(IoFaults, RefusedAcceptLeavesTheConnectionQueued) {
  const int descriptors = io_test::open_descriptors();
  {
    sockaddr_in address{};
    io_test::descriptor listener = io_test::listen_on_loopback(8, &address);
    io_test::descriptor client = io_test::connect_client(address);
    test_support::on_library_thread([&] {
      faults::arm(call::accept4, {1, EMFILE});
      expect_error<system_error>([&] { quorl::io::accept(listener.get(), nullptr, nullptr, SOCK_CLOEXEC); },
                                 EMFILE, "quorl::io::accept: accept4 failed");
      EXPECT_TRUE(registration_clear());
      const io_test::descriptor accepted(
          quorl::io::accept_for(listener.get(), nullptr, nullptr, SOCK_CLOEXEC, 10s));
      EXPECT_GE(accepted.get(), 0);
    });
  }
  EXPECT_EQ(io_test::open_descriptors(), descriptors);
}

// A failing poll inside poll() itself and the waits.
TEST_F(IoFaults, PollFailuresNameTheCall) {
  io_test::descriptor_pair p = io_test::make_pipe();
  test_support::on_library_thread([&] {
    pollfd entry{p.first.get(), POLLIN, 0};
    faults::arm(call::ppoll, {1, ENOMEM});
    expect_error<system_error>([&] { quorl::io::poll(&entry, 1); }, ENOMEM, "quorl::io::poll: ppoll failed");
    faults::arm(call::ppoll, {1, ENOMEM});
    expect_error<system_error>([&] { quorl::io::wait_readable(p.first.get()); }, ENOMEM,
                               "quorl::io::wait_readable: ppoll failed");
    EXPECT_TRUE(registration_clear());
  });
}

}  // namespace
