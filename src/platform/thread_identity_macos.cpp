// SPDX-License-Identifier: Apache-2.0
// Thread identity on macOS, whose mutexes do not tell their holder.
#include <pthread.h>
#include <time.h>

#include <atomic>

#include "platform/thread_identity.hpp"

namespace quorl {
namespace detail {

// Answers thread id, thread name and clock questions through Darwin calls. Wait stamps are uptime
// nanoseconds already, so the reader that turns them into monotonic time has nothing to convert.
long own_platform_thread_id() noexcept {
  std::uint64_t id = 0;
  pthread_threadid_np(nullptr, &id);
  return static_cast<long>(id);
}

long mutex_owner_platform_id(const pthread_mutex_t*) noexcept { return 0; }

thread_name_reader::thread_name_reader() noexcept = default;
thread_name_reader::~thread_name_reader() = default;

// The second parameter goes unused: the pthread handle suffices. A failed lookup yields an empty
// string, which needs one byte, hence the early return for size 0.
void thread_name_reader::read(pthread_t thread, long, char* buffer, std::size_t size) const noexcept {
  if (size == 0) return;
  if (pthread_getname_np(thread, buffer, size) != 0) buffer[0] = '\0';
}

std::int64_t wait_stamp_now() noexcept {
  // The approximate clock is cheaper to read but may lag slightly behind CLOCK_UPTIME_RAW, which
  // the reader samples.
  return static_cast<std::int64_t>(clock_gettime_nsec_np(CLOCK_UPTIME_RAW_APPROX));
}

wait_stamp_reader::wait_stamp_reader() noexcept
    : stamp_now(0),
      monotonic_now(static_cast<std::int64_t>(clock_gettime_nsec_np(CLOCK_UPTIME_RAW))),
      nanoseconds_per_tick(1) {}

std::int64_t wait_stamp_reader::monotonic_of(std::int64_t stamp) const noexcept { return stamp; }

// The waiters fence themselves here (quorl/detail/wait_note.hpp).
void process_wide_fence() noexcept { std::atomic_thread_fence(std::memory_order_seq_cst); }

}  // namespace detail
}  // namespace quorl
