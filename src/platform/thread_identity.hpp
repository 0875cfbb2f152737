// SPDX-License-Identifier: Apache-2.0
// Internal: what the platform tells about threads for the debugging views:
// the calling thread's platform id, the holder of a POSIX mutex, a thread's
// name, a cheap stamp of when a wait began, and a process-wide fence.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

namespace quorl {
namespace detail {

// The calling thread's id as the operating system lists it (Linux's TID).
long own_platform_thread_id() noexcept;
// The platform id of the thread holding `native`, or 0 when free or unknown.
long mutex_owner_platform_id(const pthread_mutex_t* native) noexcept;
// Reads the names of the process's threads, for one snapshot: what the
// lookups share is prepared once (Linux: the directory of the tasks).
class thread_name_reader {
 public:
  thread_name_reader() noexcept;
  thread_name_reader(const thread_name_reader&) = delete;
  thread_name_reader& operator=(const thread_name_reader&) = delete;
  ~thread_name_reader();

  // The name of the thread `thread`, whose platform id is `platform_id`,
  // into `buffer` (empty on failure). Safe when the thread has ended
  // meanwhile.
  void read(pthread_t thread, long platform_id, char* buffer, std::size_t size) const noexcept;

 private:
  int directory = -1;
};
// The start of a wait, read right before it sleeps: the processor's
// time-stamp counter where there is one (x86-64: no memory is touched, which
// matters right before a context switch), else the monotonic clock at the
// scheduler tick's resolution. Never 0. wait_stamp_reader turns stamps into
// monotonic-clock nanoseconds.
std::int64_t wait_stamp_now() noexcept;

// Turns wait stamps into nanoseconds of the monotonic clock (the steady
// clock's), as of its construction: made once per snapshot.
class wait_stamp_reader {
 public:
  wait_stamp_reader() noexcept;
  // The monotonic-clock time of `stamp` (a wait_stamp_now() reading).
  std::int64_t monotonic_of(std::int64_t stamp) const noexcept;
  // The monotonic clock when the reader was made.
  std::int64_t now() const noexcept { return monotonic_now; }

 private:
  std::int64_t stamp_now;
  std::int64_t monotonic_now;
  double nanoseconds_per_tick;
};
// A fence in every running thread of the process: each thread's stores
// before it are visible to the caller's loads after it. The reader's half
// of the handshake in quorl/detail/wait_note.hpp (a full fence where the
// waiters fence themselves).
void process_wide_fence() noexcept;

}  // namespace detail
}  // namespace quorl
