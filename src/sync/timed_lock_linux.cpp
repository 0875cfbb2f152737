// SPDX-License-Identifier: Apache-2.0
// The native mutexes' timed lock, on the platform's lock with a deadline of
// either clock.
#include <cerrno>

#include "quorl/sync/detail/native_mutex.hpp"

// ThreadSanitizer's runtime does not intercept pthread_mutex_clocklock in
// every release; the lock that call takes is announced to it by hand.
#if defined(__SANITIZE_THREAD__)
#define QUORL_ANNOUNCE_CLOCKLOCK 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUORL_ANNOUNCE_CLOCKLOCK 1
#endif
#endif
#ifdef QUORL_ANNOUNCE_CLOCKLOCK
#include <sanitizer/tsan_interface.h>
#endif

namespace quorl {
namespace detail {

bool lock_native_until(pthread_mutex_t& native, const deadline& until, const char* type_name) {
#ifdef QUORL_ANNOUNCE_CLOCKLOCK
  __tsan_mutex_pre_lock(&native, 0);
#endif
  const int r = pthread_mutex_clocklock(&native, until.clock(), &until.when());
#ifdef QUORL_ANNOUNCE_CLOCKLOCK
  __tsan_mutex_post_lock(&native, r == 0 ? 0 : __tsan_mutex_try_lock_failed, 0);
#endif
  if (r == 0) return true;
  if (r == ETIMEDOUT) return false;
  throw_native_mutex_error(r, type_name, "try_lock_until: the timed lock failed");
}

}  // namespace detail
}  // namespace quorl
