// SPDX-License-Identifier: Apache-2.0
// Thread identity on Linux with the GNU C library, whose mutexes keep their
// holder's TID.
#include <fcntl.h>
#include <linux/membarrier.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#if defined(__x86_64__)
#include <x86intrin.h>
#endif

#include <atomic>
#include <cstdio>

#include "platform/thread_identity.hpp"
#include "quorl/detail/wait_note.hpp"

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

thread_name_reader::thread_name_reader() noexcept
    : directory(open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

thread_name_reader::~thread_name_reader() {
  if (directory >= 0) close(directory);
}

// By the platform id, which stays harmless to use once the thread ended;
// relative to the tasks' directory, which spares each lookup the walk to it.
void thread_name_reader::read(pthread_t, long platform_id, char* buffer, std::size_t size) const noexcept {
  if (size == 0) return;
  buffer[0] = '\0';
  if (directory < 0) return;
  char path[32];
  std::snprintf(path, sizeof(path), "%ld/comm", platform_id);
  const int fd = openat(directory, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  const ssize_t n = ::read(fd, buffer, size - 1);
  close(fd);
  std::size_t length = n > 0 ? static_cast<std::size_t>(n) : 0;
  if (length > 0 && buffer[length - 1] == '\n') --length;
  buffer[length] = '\0';
}

namespace {

std::int64_t monotonic_ns(clockid_t clock) noexcept {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

#if defined(__x86_64__)
std::int64_t ticks() noexcept { return static_cast<std::int64_t>(__rdtsc()); }

// The counter and the clock read together when the library was loaded: the
// base of the counter's rate.
struct tick_base {
  std::int64_t stamp = ticks();
  std::int64_t monotonic = monotonic_ns(CLOCK_MONOTONIC);
};
const tick_base loaded;
#endif

}  // namespace

#if defined(__x86_64__)
// The kernel keeps the counter constant-rate and in step across processors
// where it uses it as its clock source (the usual case); it is read without
// a serialising fence: a wait's start needs no more than a few cycles' order.
std::int64_t wait_stamp_now() noexcept { return ticks(); }

wait_stamp_reader::wait_stamp_reader() noexcept
    : stamp_now(ticks()), monotonic_now(monotonic_ns(CLOCK_MONOTONIC)), nanoseconds_per_tick(0) {
  const std::int64_t elapsed_ticks = stamp_now - loaded.stamp;
  if (elapsed_ticks > 0) {
    nanoseconds_per_tick =
        static_cast<double>(monotonic_now - loaded.monotonic) / static_cast<double>(elapsed_ticks);
  }
}

std::int64_t wait_stamp_reader::monotonic_of(std::int64_t stamp) const noexcept {
  return monotonic_now -
         static_cast<std::int64_t>(static_cast<double>(stamp_now - stamp) * nanoseconds_per_tick);
}
#else
std::int64_t wait_stamp_now() noexcept { return monotonic_ns(CLOCK_MONOTONIC_COARSE); }

wait_stamp_reader::wait_stamp_reader() noexcept
    : stamp_now(0), monotonic_now(monotonic_ns(CLOCK_MONOTONIC)), nanoseconds_per_tick(1) {}

std::int64_t wait_stamp_reader::monotonic_of(std::int64_t stamp) const noexcept { return stamp; }
#endif

#if QUORL_ASYMMETRIC_WAIT_FENCE
namespace {

// Whether the process is registered for the expedited membarrier, which
// interrupts the processors that run its threads; tried once.
bool expedited_membarrier() noexcept {
  static const bool registered = syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0) == 0;
  return registered;
}

// A page of its own, for the fence without membarrier.
alignas(4096) char fence_page[4096];
pthread_mutex_t fence_page_guard = PTHREAD_MUTEX_INITIALIZER;

// Without membarrier: taking write access from a written page makes the
// kernel flush it from the TLB of every processor running the process, by
// an interrupt, which drains that processor's store buffer (x86-64).
void fence_by_page_protection() noexcept {
  pthread_mutex_lock(&fence_page_guard);
  *static_cast<volatile char*>(fence_page) = 1;
  mprotect(fence_page, sizeof(fence_page), PROT_READ);
  mprotect(fence_page, sizeof(fence_page), PROT_READ | PROT_WRITE);
  pthread_mutex_unlock(&fence_page_guard);
}

}  // namespace

void process_wide_fence() noexcept {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (expedited_membarrier() && syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0) == 0) return;
  fence_by_page_protection();
}
#else
void process_wide_fence() noexcept { std::atomic_thread_fence(std::memory_order_seq_cst); }
#endif

}  // namespace detail
}  // namespace quorl
