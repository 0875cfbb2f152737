// SPDX-License-Identifier: Apache-2.0
// The native mutexes' timed lock where the platform has no timed mutex
// lock (macOS): tries in short sleeps until the deadline.
#include <time.h>

#include <cerrno>

#include "quorl/sync/detail/native_mutex.hpp"

namespace quorl {
namespace detail {

bool lock_native_until(pthread_mutex_t& native, const deadline& until, const char* type_name) {
  const timespec pause{0, 50000};
  for (;;) {
    const int r = pthread_mutex_trylock(&native);
    if (r == 0) return true;
    if (r != EBUSY) throw_native_mutex_error(r, type_name, "try_lock_until: the timed lock failed");
    if (until.passed()) return false;
    nanosleep(&pause, nullptr);
  }
}

}  // namespace detail
}  // namespace quorl
