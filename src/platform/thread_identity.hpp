// SPDX-License-Identifier: Apache-2.0
// Internal: what the platform tells about threads for the debugging views:
// the calling thread's platform id, the holder of a POSIX mutex, a thread's
// name, and a cheap reading of the monotonic clock.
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
// The name of the thread `thread`, whose platform id is `platform_id`, into
// `buffer` (empty on failure). Safe when the thread has ended meanwhile.
void thread_name_of(pthread_t thread, long platform_id, char* buffer, std::size_t size) noexcept;
// The monotonic clock in nanoseconds, at the resolution of the scheduler's
// tick where a reading that cheap exists: the start of a wait.
std::int64_t coarse_monotonic_now() noexcept;

}  // namespace detail
}  // namespace quorl
