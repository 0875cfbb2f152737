// SPDX-License-Identifier: Apache-2.0
// A TCP echo server on 127.0.0.1 whose threads are stopped by interrupting
// them. The acceptor runs a scope and spawns one thread per connection; all
// of them block in quorl::io calls. Clients send data and check that every
// byte comes back; then one interrupt of the acceptor ends its accept, and
// the scope interrupts the connection threads blocked in their reads. No
// socket is closed from outside, no signal is sent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "quorl/quorl.hpp"

namespace {

constexpr int clients = 4;
constexpr std::size_t bytes_per_client = 256 * 1024;
std::atomic<int> stopped_connections{0};  // connection threads ended by a request

// Echoes what arrives on `fd` until end of file or interruption; closes it.
void echo(int fd) {
  struct closer {
    int fd;
    ~closer() { close(fd); }
  } owned{fd};
  char buffer[4096];
  try {
    for (;;) {
      const std::size_t n = quorl::io::read(fd, buffer, sizeof buffer);
      if (n == 0) return;
      // A write cut short by a request returns what it wrote; the next call
      // delivers the request.
      for (std::size_t done = 0; done < n;) done += quorl::io::write(fd, buffer + done, n - done);
    }
  } catch (const quorl::thread_interrupted&) {
    ++stopped_connections;
    throw;
  }
}

// Accepts connections until interrupted, each served on a thread of the scope.
void serve(int listener, std::atomic<int>& served) {
  quorl::scope([&](quorl::thread_scope& s) {
    for (;;) {
      const int fd = quorl::io::accept(listener, nullptr, nullptr, SOCK_CLOEXEC);
      ++served;
      s.spawn(echo, fd);
    }
  });
}

// One client on `fd`: sends its bytes in pieces and reads each piece's echo
// back. Leaves the connection open, so that its server thread is still
// blocked in a read when the server stops.
bool run_client(int fd, const sockaddr_in& address, unsigned seed) {
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return false;
  std::vector<unsigned char> sent(bytes_per_client), received(bytes_per_client);
  for (unsigned char& b : sent) b = static_cast<unsigned char>(seed = seed * 1103515245u + 12345u);
  bool ok = true;
  for (std::size_t at = 0; at < bytes_per_client && ok;) {
    const std::size_t piece = std::min<std::size_t>(8192, bytes_per_client - at);
    ok = quorl::io::write(fd, sent.data() + at, piece) == piece;
    for (std::size_t got = 0; ok && got < piece;) {
      const std::size_t n = quorl::io::read(fd, received.data() + at + got, piece - got);
      ok = n > 0;
      got += n;
    }
    at += piece;
  }
  return ok && sent == received;
}

}  // namespace

int main() {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // port 0: the kernel picks one
  socklen_t length = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 16) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("echo_server: listen");
    return 1;
  }
  std::atomic<int> served{0};
  quorl::thread acceptor([&] { serve(listener, served); });

  std::atomic<int> echoed_in_full{0};
  std::vector<int> connections;
  std::vector<std::thread> client_threads;
  for (int i = 0; i < clients; ++i) {
    connections.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    client_threads.emplace_back([&, i, fd = connections.back()] {
      echoed_in_full += run_client(fd, address, 1234u + unsigned(i)) ? 1 : 0;
    });
  }
  for (std::thread& t : client_threads) t.join();

  // One request: the acceptor's accept throws thread_interrupted, and the
  // scope interrupts and joins the connection threads.
  acceptor.interrupt();
  acceptor.join();
  for (const int fd : connections) close(fd);
  close(listener);
  std::printf(
      "echo_server: %d connections served, %d of %d clients saw all %zu bytes echoed, %d connection threads "
      "stopped by interruption\n",
      served.load(), echoed_in_full.load(), clients, bytes_per_client, stopped_connections.load());
  return echoed_in_full.load() == clients && stopped_connections.load() == clients ? 0 : 1;
}
