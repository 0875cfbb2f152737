// SPDX-License-Identifier: Apache-2.0
// Shared pieces of the quorl::io tests: descriptors that close themselves,
// pipes and sockets in the states the tests need, the count of open
// descriptors, and the handshake "the thread is blocked in a quorl::io wait".
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "quorl/quorl.hpp"
#include "support/handshake.hpp"

namespace io_test {

// Owns one descriptor.
class descriptor {
 public:
  descriptor() = default;
  explicit descriptor(int fd) : fd(fd) {}
  descriptor(descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  descriptor& operator=(descriptor&& other) noexcept {
    reset(std::exchange(other.fd, -1));
    return *this;
  }
  ~descriptor() { reset(); }
  void reset(int replacement = -1) {
    if (fd >= 0) close(fd);
    fd = replacement;
  }
  int get() const { return fd; }

 private:
  int fd = -1;
};

struct descriptor_pair {
  descriptor first, second;  // pipes: read end, write end
};

inline descriptor_pair make_pipe() {
  int fds[2] = {-1, -1};
  if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
  return {descriptor(fds[0]), descriptor(fds[1])};
}

inline descriptor_pair make_socket_pair(int type = SOCK_STREAM) {
  int fds[2] = {-1, -1};
  if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  return {descriptor(fds[0]), descriptor(fds[1])};
}

inline void set_non_blocking(int fd, bool on) {
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

// Writes into `fd` until it would block; returns the bytes written.
inline long fill(int fd) {
  set_non_blocking(fd, true);
  static char block[4096];
  long total = 0;
  for (;;) {
    const ssize_t n = ::write(fd, block, sizeof block);
    if (n <= 0) break;
    total += n;
  }
  set_non_blocking(fd, false);
  return total;
}

// Reads from `fd` until it would block; returns the bytes read.
inline long drain(int fd) {
  set_non_blocking(fd, true);
  static char block[4096];
  long total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n <= 0) break;
    total += n;
  }
  set_non_blocking(fd, false);
  return total;
}

// A blocking TCP socket listening on 127.0.0.1, on a port the kernel picks.
inline descriptor listen_on_loopback(int backlog, sockaddr_in* address) {
  descriptor listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  *address = sockaddr_in{};
  address->sin_family = AF_INET;
  address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof *address;
  if (bind(listener.get(), reinterpret_cast<sockaddr*>(address), sizeof *address) != 0 ||
      listen(listener.get(), backlog) != 0 ||
      getsockname(listener.get(), reinterpret_cast<sockaddr*>(address), &length) != 0) {
    std::abort();
  }
  return listener;
}

// A client socket connected to `address` (the kernel completes the handshake
// while the connection waits in the listener's queue).
inline descriptor connect_client(const sockaddr_in& address) {
  descriptor client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) std::abort();
  return client;
}

// The descriptors open in this process.
inline int open_descriptors() {
  DIR* const dir = opendir("/proc/self/fd");
  int count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;  // the directory's own
}

// True once the thread of `t` is registered in a quorl::io wait.
inline bool wait_until_polling(const quorl::thread& t) {
  const test_support::record_ptr record = t.get_thread_info();
  return record && test_support::eventually([&] {
           quorl::lock_guard<quorl::mutex> hold(record->state_mutex);
           return record->waiting_descriptor.load() >= 0;
         });
}

// True once the thread `tid` of this process sleeps ('S' in its stat line):
// for waits that register nothing, as a masked call's.
inline bool wait_until_asleep(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  return test_support::eventually([&] {
    char line[512] = {};
    FILE* const f = std::fopen(path, "r");
    if (f == nullptr) return false;
    const bool got = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    const char* const end_of_name = got ? std::strrchr(line, ')') : nullptr;
    return end_of_name != nullptr && end_of_name[1] == ' ' && end_of_name[2] == 'S';
  });
}

}  // namespace io_test
