// SPDX-License-Identifier: Apache-2.0
// The interruption rules over every quorl::io call, each on the descriptor
// where it blocks: a pipe for read, readv, write, writev, poll and the waits,
// a socket pair for recv, send, recvmsg and sendmsg, loopback TCP for accept
// and connect. One table of cases; every behaviour runs over all of them and
// over the call's forms.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "io_support.hpp"
#include "quorl/quorl.hpp"
#include "support/handshake.hpp"

namespace {

using namespace std::chrono_literals;
using io_test::descriptor;
using quorl::system::error_code;

enum class form { plain, plain_ec, for_d, for_ec, until_steady, until_system, until_other, until_ec };
const form waiting_forms[] = {form::plain,        form::plain_ec,     form::for_d,       form::for_ec,
                              form::until_steady, form::until_system, form::until_other, form::until_ec};
const form timed_forms[] = {form::for_d,        form::for_ec,      form::until_steady,
                            form::until_system, form::until_other, form::until_ec};

// How long the timed forms wait: a bound that only guards against hangs, or
// a short one that the deadline tests let pass.
struct limits {
  std::chrono::nanoseconds wait;
};

template <class F>
long as_long(F f) {
  if constexpr (std::is_void<decltype(f())>::value) {
    f();
    return 0;
  } else {
    return static_cast<long>(f());
  }
}

// Calls quorl::io::NAME(args...) in form `f`, with `ec` for the error_code forms.
#define IO_CALL(NAME, ...)                                                                                   \
  [&]() -> long {                                                                                            \
    switch (f) {                                                                                             \
      case form::plain:                                                                                      \
        return as_long([&] { return quorl::io::NAME(__VA_ARGS__); });                                        \
      case form::plain_ec:                                                                                   \
        return as_long([&] { return quorl::io::NAME(__VA_ARGS__, ec); });                                    \
      case form::for_d:                                                                                      \
        return as_long([&] { return quorl::io::NAME##_for(__VA_ARGS__, lim.wait); });                        \
      case form::for_ec:                                                                                     \
        return as_long([&] { return quorl::io::NAME##_for(__VA_ARGS__, lim.wait, ec); });                    \
      case form::until_steady:                                                                               \
        return as_long([&] {                                                                                 \
          return quorl::io::NAME##_until(__VA_ARGS__, std::chrono::steady_clock::now() + lim.wait);          \
        });                                                                                                  \
      case form::until_system:                                                                               \
        return as_long([&] {                                                                                 \
          return quorl::io::NAME##_until(__VA_ARGS__, std::chrono::system_clock::now() + lim.wait);          \
        });                                                                                                  \
      case form::until_other:                                                                                \
        return as_long([&] {                                                                                 \
          return quorl::io::NAME##_until(__VA_ARGS__, test_support::half_speed_clock::now() + lim.wait / 2); \
        });                                                                                                  \
      case form::until_ec:                                                                                   \
        return as_long([&] {                                                                                 \
          return quorl::io::NAME##_until(__VA_ARGS__, std::chrono::steady_clock::now() + lim.wait, ec);      \
        });                                                                                                  \
    }                                                                                                        \
    return -1;                                                                                               \
  }()

bool reports_in_code(form f) { return f == form::plain_ec || f == form::for_ec || f == form::until_ec; }

// The descriptors of one case.
struct endpoints {
  descriptor a, b, c;  // a: the one the call uses
  sockaddr_in address{};
  std::vector<descriptor> clients;
  char byte = 0;
};

struct io_case {
  const char* name;
  // Makes the descriptors, in the state where the call blocks.
  std::function<void(endpoints&)> setup;
  // The call; returns what it returned (a count, a descriptor, 0 for void).
  std::function<long(endpoints&, form, const limits&, error_code&)> call;
  // Lets a call made from now on complete without waiting.
  std::function<void(endpoints&)> make_ready;
  // Checks what a completed call did (nothing lost), given its result.
  std::function<void(endpoints&, long)> check;
};

void pipe_empty(endpoints& e) {
  io_test::descriptor_pair p = io_test::make_pipe();
  e.a = std::move(p.first);
  e.b = std::move(p.second);
}
void pipe_full(endpoints& e) {
  io_test::descriptor_pair p = io_test::make_pipe();
  e.a = std::move(p.second);
  e.b = std::move(p.first);
  io_test::fill(e.a.get());
}
void sockets_empty(endpoints& e) {
  io_test::descriptor_pair p = io_test::make_socket_pair();
  e.a = std::move(p.first);
  e.b = std::move(p.second);
}
void sockets_full(endpoints& e) {
  sockets_empty(e);
  io_test::fill(e.a.get());
}
void send_byte(endpoints& e) { ASSERT_EQ(::write(e.b.get(), "x", 1), 1); }
void make_room(endpoints& e) { io_test::drain(e.b.get()); }
void one_byte_read(endpoints& e, long r) {
  EXPECT_EQ(r, 1);
  EXPECT_EQ(e.byte, 'x');
}
void one_byte_written(endpoints& e, long r) {
  EXPECT_EQ(r, 1);
  EXPECT_EQ(io_test::drain(e.b.get()), 1);
}
void nothing_to_check(endpoints&, long) {}

const io_case cases[] = {
    {"read", pipe_empty,
     [](endpoints& e, form f, const limits& lim, error_code& ec) {
       return IO_CALL(read, e.a.get(), &e.byte, 1);
     },
     send_byte, one_byte_read},
    {"readv", pipe_empty,
     [](endpoints& e, form f, const limits& lim, error_code& ec) {
       const iovec v{&e.byte, 1};
       return IO_CALL(readv, e.a.get(), &v, 1);
     },
     send_byte, one_byte_read},
    {"write", pipe_full,
     [](endpoints& e, form f, const limits& lim, error_code& ec) {
       return IO_CALL(write, e.a.get(), "y", 1);
     },
     make_room, one_byte_written},
    {"writev", pipe_full,
     [](endpoints& e, form f, const limits& lim, error_code& ec) {
       const iovec v{const_cast<char*>("y"), 1};
       return IO_CALL(writev, e.a.get(), &v, 1);
     },
     make_room, one_byte_written},
    {"recv", sockets_empty,
     [](endpoints& e, form f, const limits& lim, error_code& ec) {
       return IO_CALL(recv, e.a.get(), &e.byte, 1, 0);
     },
     send_byte, one_byte_read},
    {"send", sockets_full,
     [](endpoints& e, form f, const limits& lim, error_code& ec) {
       return IO_CALL(send, e.a.get(), "y", 1, 0);
     },
     make_room, one_byte_written},
    {"recvmsg", sockets_empty,
     [](endpoints& e, form f, const limits& lim, error_code& ec) {
       iovec v{&e.byte, 1};
       msghdr m{};
       m.msg_iov = &v;
       m.msg_iovlen = 1;
       return IO_CALL(recvmsg, e.a.get(), &m, 0);
     },
     send_byte, one_byte_read},
    {"sendmsg", sockets_full,
     [](endpoints& e, form f, const limits& lim, error_code& ec) {
       iovec v{const_cast<char*>("y"), 1};
       msghdr m{};
       m.msg_iov = &v;
       m.msg_iovlen = 1;
       return IO_CALL(sendmsg, e.a.get(), &m, 0);
     },
     make_room, one_byte_written},
    {"accept", [](endpoints& e) { e.a = io_test::listen_on_loopback(8, &e.address); },
     [](endpoints& e, form f, const limits& lim, error_code& ec) {
       return IO_CALL(accept, e.a.get(), nullptr, nullptr, SOCK_CLOEXEC);
     },
     [](endpoints& e) { e.clients.push_back(io_test::connect_client(e.address)); },
     [](endpoints& e, long r) {
       ASSERT_GE(r, 0);
       e.b.reset(static_cast<int>(r));
     }},
    // A listener with a backlog of 0 queues one connection; the kernel
    // drops the handshakes of the next until one is accepted.
    {"connect",
     [](endpoints& e) {
       e.b = io_test::listen_on_loopback(0, &e.address);
       e.clients.push_back(io_test::connect_client(e.address));
       e.a.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
     },
     [](endpoints& e, form f, const limits& lim, error_code& ec) {
       const auto* address = reinterpret_cast<const sockaddr*>(&e.address);
       return IO_CALL(connect, e.a.get(), address, sizeof e.address);
     },
     [](endpoints& e) {
       io_test::set_non_blocking(e.b.get(), true);
       while (e.c.reset(::accept4(e.b.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)),
              e.c.get() >= 0) {
       }
       io_test::set_non_blocking(e.b.get(), false);
     },
     nothing_to_check},
    {"poll", pipe_empty,
     [](endpoints& e, form f, const limits& lim, error_code& ec) {
       pollfd entry{e.a.get(), POLLIN, 0};
       const long r = IO_CALL(poll, &entry, 1);
       if (r > 0) {
         EXPECT_EQ(entry.revents, POLLIN);
       }
       return r;
     },
     send_byte, [](endpoints&, long r) { EXPECT_EQ(r, 1); }},
    {"wait_readable", pipe_empty,
     [](endpoints& e, form f, const limits& lim, error_code& ec) {
       return IO_CALL(wait_readable, e.a.get());
     },
     send_byte, nothing_to_check},
    {"wait_writable", pipe_full,
     [](endpoints& e, form f, const limits& lim, error_code& ec) {
       return IO_CALL(wait_writable, e.a.get());
     },
     make_room, nothing_to_check},
};

constexpr limits guarded{std::chrono::seconds(10)};
constexpr limits brief{std::chrono::milliseconds(5)};

// The outcome of one call on another thread.
enum class outcome { completed, interrupted, timed_out, other_failure };

outcome run_call(const io_case& c, endpoints& e, form f, const limits& lim, long* result = nullptr) {
  error_code ec(EINVAL, quorl::system::generic_category());
  try {
    const long r = c.call(e, f, lim, ec);
    if (reports_in_code(f) && ec)
      return ec.value() == ETIMEDOUT ? outcome::timed_out : outcome::other_failure;
    if (reports_in_code(f) && ec.value() != 0) return outcome::other_failure;
    if (result != nullptr) *result = r;
    return outcome::completed;
  } catch (const quorl::thread_interrupted&) {
    return outcome::interrupted;
  } catch (const quorl::system::system_error& error) {
    return error.code().value() == ETIMEDOUT ? outcome::timed_out : outcome::other_failure;
  }
}

class IoCalls : public ::testing::TestWithParam<io_case> {};

// A request while the call waits ends it with thread_interrupted; the
// descriptor stays usable: the next call completes with nothing lost.
TEST_P(IoCalls, RequestWhileBlockedEndsTheCallAndLeavesTheDescriptorUsable) {
  const io_case& c = GetParam();
  for (const form f : waiting_forms) {
    endpoints e;
    c.setup(e);
    outcome first = outcome::completed;
    quorl::thread t([&] { first = run_call(c, e, f, guarded); });
    ASSERT_TRUE(io_test::wait_until_polling(t)) << c.name;
    t.interrupt();
    test_support::join_or_abort(t);
    EXPECT_EQ(first, outcome::interrupted) << c.name << " form " << static_cast<int>(f);
    EXPECT_GE(fcntl(e.a.get(), F_GETFL), 0) << "the descriptor was closed";
    if (std::string(c.name) == "connect") continue;  // its attempt goes on; a second connect waits for it
    c.make_ready(e);
    long r = -1;
    test_support::on_library_thread([&] { EXPECT_EQ(run_call(c, e, f, guarded, &r), outcome::completed); });
    c.check(e, r);
  }
}

// A request pending when the call starts is delivered before anything is
// transferred, even though the call could complete at once.
TEST_P(IoCalls, PendingRequestIsDeliveredBeforeTheCallTransfers) {
  const io_case& c = GetParam();
  endpoints e;
  c.setup(e);
  c.make_ready(e);
  test_support::gate requested;
  outcome first = outcome::completed, second = outcome::interrupted;
  long r = -1;
  quorl::thread t([&] {
    requested.wait();
    first = run_call(c, e, form::plain, guarded);
    second = run_call(c, e, form::plain, guarded, &r);
  });
  t.interrupt();
  requested.open();
  test_support::join_or_abort(t);
  EXPECT_EQ(first, outcome::interrupted);
  EXPECT_EQ(second, outcome::completed);
  c.check(e, r);
}

// Masked, the call waits as the system call does: a pending request does
// not end it, the deadline does; and it completes when it can.
TEST_P(IoCalls, MaskedCallWaitsAsTheSystemCallDoes) {
  const io_case& c = GetParam();
  endpoints e;
  c.setup(e);
  test_support::gate requested;
  outcome timed = outcome::completed, completed = outcome::interrupted;
  bool still_pending = false;
  long r = -1;
  quorl::thread t([&] {
    quorl::this_thread::disable_interruption masked;
    requested.wait();
    timed = run_call(c, e, form::for_d, brief);
    c.make_ready(e);
    completed = run_call(c, e, form::plain, guarded, &r);
    still_pending = quorl::this_thread::interruption_requested();
  });
  t.interrupt();
  requested.open();
  test_support::join_or_abort(t);
  EXPECT_EQ(timed, outcome::timed_out);
  EXPECT_EQ(completed, outcome::completed);
  c.check(e, r);
  EXPECT_TRUE(still_pending);
}

// Every timed form reports a deadline that passes as ETIMEDOUT, thrown or
// in the code.
TEST_P(IoCalls, DeadlineThatPassesIsEtimedout) {
  const io_case& c = GetParam();
  for (const form f : timed_forms) {
    endpoints e;
    c.setup(e);
    outcome o = outcome::completed;
    test_support::on_library_thread([&] { o = run_call(c, e, f, brief); });
    EXPECT_EQ(o, outcome::timed_out) << c.name << " form " << static_cast<int>(f);
  }
}

// A thread the library did not start makes the plain call: it waits, and
// completes when it can.
TEST_P(IoCalls, ThreadWithoutARecordMakesThePlainCall) {
  const io_case& c = GetParam();
  endpoints e;
  c.setup(e);
  outcome timed = outcome::completed, completed = outcome::interrupted;
  long r = -1;
  std::thread t([&] {
    timed = run_call(c, e, form::for_d, brief);
    c.make_ready(e);
    completed = run_call(c, e, form::plain, guarded, &r);
  });
  t.join();
  EXPECT_EQ(timed, outcome::timed_out);
  EXPECT_EQ(completed, outcome::completed);
  c.check(e, r);
}

INSTANTIATE_TEST_SUITE_P(Table, IoCalls, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<io_case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace

namespace {

// On a descriptor in non-blocking mode (or with MSG_DONTWAIT) each call is
// the system call: EAGAIN at once, nothing waits; connect reports
// EINPROGRESS.
TEST(IoModes, NonBlockingDescriptorReportsEagain) {
  test_support::on_library_thread([] {
    char byte = 0;
    io_test::descriptor_pair p = io_test::make_pipe();
    io_test::set_non_blocking(p.first.get(), true);
    error_code ec;
    EXPECT_EQ(quorl::io::read(p.first.get(), &byte, 1, ec), 0u);
    EXPECT_EQ(ec.value(), EAGAIN);
    io_test::descriptor_pair s = io_test::make_socket_pair();
    EXPECT_EQ(quorl::io::recv(s.first.get(), &byte, 1, MSG_DONTWAIT, ec), 0u);
    EXPECT_EQ(ec.value(), EAGAIN);
    io_test::fill(s.first.get());
    io_test::set_non_blocking(s.first.get(), true);
    EXPECT_EQ(quorl::io::send(s.first.get(), "y", 1, 0, ec), 0u);
    EXPECT_EQ(ec.value(), EAGAIN);
    sockaddr_in address{};
    descriptor listener = io_test::listen_on_loopback(0, &address);
    io_test::set_non_blocking(listener.get(), true);
    EXPECT_EQ(quorl::io::accept(listener.get(), nullptr, nullptr, 0, ec), -1);
    EXPECT_EQ(ec.value(), EAGAIN);
    descriptor client(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    quorl::io::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address, ec);
    EXPECT_EQ(ec.value(), EINPROGRESS);
  });
}

// Masked with nothing pending, a read of an empty pipe and a write to a full
// one block (the attempt made first, without waiting, is not reported) and
// complete once they can, losing nothing.
TEST(IoModes, MaskedCallWithNothingPendingBlocksUntilItCan) {
  io_test::descriptor_pair empty = io_test::make_pipe(), full = io_test::make_pipe();
  const long filled = io_test::fill(full.second.get());
  test_support::gate reading, writing;
  std::atomic<pid_t> tid{0};
  char byte = 0;
  std::size_t read = 0, written = 0;
  quorl::thread t([&] {
    quorl::this_thread::disable_interruption masked;
    tid = gettid();
    reading.open();
    read = quorl::io::read(empty.first.get(), &byte, 1);
    writing.open();
    written = quorl::io::write(full.second.get(), "y", 1);
  });
  reading.wait();
  EXPECT_TRUE(io_test::wait_until_asleep(tid.load()));
  ASSERT_EQ(::write(empty.second.get(), "x", 1), 1);
  writing.wait();
  EXPECT_TRUE(io_test::wait_until_asleep(tid.load()));
  long drained = io_test::drain(full.first.get());
  test_support::join_or_abort(t);
  drained += io_test::drain(full.first.get());
  EXPECT_EQ(read, 1u);
  EXPECT_EQ(byte, 'x');
  EXPECT_EQ(written, 1u);
  EXPECT_EQ(drained, filled + 1);
}

// A write that has written part of its buffer when the request arrives
// returns the count; the request stays for the next interruption point.
TEST(IoModes, InterruptedWriteReturnsWhatItWrote) {
  io_test::descriptor_pair p = io_test::make_pipe();
  std::vector<char> big(1 << 20, 'z');
  std::size_t written = 0;
  bool pending_after = false, next_call_interrupted = false;
  quorl::thread t([&] {
    written = quorl::io::write(p.second.get(), big.data(), big.size());
    pending_after = quorl::this_thread::interruption_requested();
    try {
      quorl::io::write(p.second.get(), big.data(), 1);
    } catch (const quorl::thread_interrupted&) {
      next_call_interrupted = true;
    }
  });
  ASSERT_TRUE(io_test::wait_until_polling(t));
  t.interrupt();
  test_support::join_or_abort(t);
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, big.size());
  EXPECT_EQ(io_test::drain(p.first.get()), static_cast<long>(written));
  EXPECT_TRUE(pending_after);
  EXPECT_TRUE(next_call_interrupted);
}

// Terminals refuse RWF_NOWAIT: the read waits for readiness, is
// interruptible there, and then reads.
TEST(IoModes, TerminalReadIsInterruptible) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  descriptor owner(master);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  bool interrupted = false;
  char byte = 0;
  std::size_t got = 0;
  quorl::thread t([&] {
    try {
      quorl::io::read(master, &byte, 1);
    } catch (const quorl::thread_interrupted&) {
      interrupted = true;
    }
  });
  ASSERT_TRUE(io_test::wait_until_polling(t));
  t.interrupt();
  test_support::join_or_abort(t);
  EXPECT_TRUE(interrupted);
  descriptor terminal(open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_EQ(::write(terminal.get(), "q", 1), 1);
  test_support::on_library_thread([&] { got = quorl::io::read_for(master, &byte, 1, 10s); });
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(byte, 'q');
}

// A regular file never waits: its reads are the file's reads.
TEST(IoModes, RegularFileReadsAsTheFile) {
  descriptor file(open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  char head[4] = {};
  test_support::on_library_thread([&] { EXPECT_EQ(quorl::io::read_for(file.get(), head, 4, 10s), 4u); });
  EXPECT_EQ(std::memcmp(head,
                        "\x7f"
                        "ELF",
                        4),
            0);
}

}  // namespace
