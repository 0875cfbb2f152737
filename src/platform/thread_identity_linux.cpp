// SPDX-License-Identifier: Apache-2.0
// Thread identity on Linux with the GNU C library, whose mutexes keep their
// holder's TID.
#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "platform/thread_identity.hpp"

namespace quorl {
namespace detail {

long own_platform_thread_id() noexcept { return static_cast<long>(syscall(SYS_gettid)); }

long mutex_owner_platform_id(const pthread_mutex_t* native) noexcept {
#if defined(__GLIBC__)
  // The holder's TID, written by the C library with atomic stores; a
  // snapshot, which the reader takes as of the start of its wait.
  return __atomic_load_n(&native->__data.__owner, __ATOMIC_RELAXED);
#else
  (void)native;
  return 0;
#endif
}

// By the platform id, which stays harmless to use once the thread ended.
void thread_name_of(pthread_t, long platform_id, char* buffer, std::size_t size) noexcept {
  if (size == 0) return;
  buffer[0] = '\0';
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/self/task/%ld/comm", platform_id);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  const ssize_t n = read(fd, buffer, size - 1);
  close(fd);
  std::size_t length = n > 0 ? static_cast<std::size_t>(n) : 0;
  if (length > 0 && buffer[length - 1] == '\n') --length;
  buffer[length] = '\0';
}

std::int64_t coarse_monotonic_now() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace detail
}  // namespace quorl
