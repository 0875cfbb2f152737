// SPDX-License-Identifier: Apache-2.0
/// \class quorl::recursive_timed_mutex
/// quorl::recursive_timed_mutex: recursive_mutex that can also be waited for
/// up to a deadline (try_lock_for, try_lock_until of any clock; the owner's
/// call succeeds at once). The members and their contracts are those of
/// detail::timed_native_mutex.
///
/// They are those of quorl::mutex, checked by the platform: lock() blocks
/// until held and throws lock_error with the platform's result; try_lock()
/// never blocks and is false when the mutex is held by another thread or as
/// often as the platform counts; unlock() undoes one lock and throws
/// lock_error EPERM, changing nothing, when the caller does not hold it;
/// native_handle() gives the POSIX mutex; assert_held() tells the thread-
/// safety analysis the caller holds it.
///
/// try_lock_for(d) and try_lock_until(t) block until the mutex is held (true)
/// or the time is up (false): `d` on the monotonic clock, `t` on its own
/// clock (system_clock on the real-time clock). A free mutex is taken even
/// for a deadline already past. They throw as lock().
///
/// Thread-safety: every member but construction and destruction may be
/// called on one mutex from any threads at once. None is an interruption
/// point, as for quorl::mutex. Destroying it while held is a precondition
/// violation.
///
/// Memory ordering: as for recursive_mutex; a try_lock_for or try_lock_until
/// that returns true is a lock.
///
/// Its error types are defined in quorl/system/exceptions.hpp: include it to
/// catch them by type.
#pragma once

#include <pthread.h>

#include "quorl/sync/detail/native_mutex.hpp"

namespace quorl {

class recursive_timed_mutex : public detail::timed_native_mutex<PTHREAD_MUTEX_RECURSIVE> {
 public:
  /// Throws thread_resource_error when the platform mutex cannot be made.
  recursive_timed_mutex() = default;
};

}  // namespace quorl
