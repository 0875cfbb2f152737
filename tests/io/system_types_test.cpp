// SPDX-License-Identifier: Apache-2.0
// The io headers declare the system's socket, vector and poll types instead
// of including their headers. This file includes quorl's headers first and
// the system's after them (calls_test.cpp includes them the other way), and
// makes each call that takes one of those types with the system's own
// objects, on descriptors where the call completes at once.
// clang-format off
#include "quorl/io/io.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
// clang-format on

#include <cstring>

namespace {

// A descriptor that closes itself.
struct closing {
  int fd;
  ~closing() {
    if (fd >= 0) close(fd);
  }
};

TEST(IoSystemTypes, CallsTakeTheSystemsOwnStructsAndCounts) {
  int fds[2] = {-1, -1};
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const closing a{fds[0]}, b{fds[1]};

  char out[] = "vector";
  iovec out_vector{out, sizeof out};
  EXPECT_EQ(quorl::io::writev(a.fd, &out_vector, 1), sizeof out);
  pollfd entry{b.fd, POLLIN, 0};
  const nfds_t count = 1;
  EXPECT_EQ(quorl::io::poll(&entry, count), 1);
  char in[sizeof out] = {};
  iovec in_vector{in, sizeof in};
  EXPECT_EQ(quorl::io::readv(b.fd, &in_vector, 1), sizeof in);
  EXPECT_STREQ(in, out);

  msghdr sent{};
  sent.msg_iov = &out_vector;
  sent.msg_iovlen = 1;
  EXPECT_EQ(quorl::io::sendmsg(a.fd, &sent, 0), sizeof out);
  std::memset(in, 0, sizeof in);
  msghdr received{};
  received.msg_iov = &in_vector;
  received.msg_iovlen = 1;
  EXPECT_EQ(quorl::io::recvmsg(b.fd, &received, 0), sizeof in);
  EXPECT_STREQ(in, out);
}

TEST(IoSystemTypes, ConnectionsTakeTheSystemsAddressAndLength) {
  const closing listener{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  ASSERT_GE(listener.fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener.fd, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(listen(listener.fd, 1), 0);
  ASSERT_EQ(getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length), 0);

  const closing client{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  ASSERT_GE(client.fd, 0);
  quorl::io::connect(client.fd, reinterpret_cast<const sockaddr*>(&address), length);
  sockaddr_in peer{};
  socklen_t peer_length = sizeof peer;
  const closing accepted{
      quorl::io::accept(listener.fd, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC)};
  EXPECT_GE(accepted.fd, 0);
  EXPECT_EQ(peer_length, sizeof peer);
  EXPECT_EQ(peer.sin_family, AF_INET);
}

}  // namespace
