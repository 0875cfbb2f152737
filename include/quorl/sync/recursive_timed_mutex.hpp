// SPDX-License-Identifier: Apache-2.0
// quorl::recursive_timed_mutex: recursive_mutex that can also be waited for
// up to a deadline (try_lock_for, try_lock_until of any clock; the owner's
// call succeeds at once). The members and their contracts are those of
// detail::timed_native_mutex.
//
// Thread-safety: every member but construction and destruction may be
// called on one mutex from any threads at once. None is an interruption
// point, as for quorl::mutex. Destroying it while held is a precondition
// violation.
//
// Memory ordering: as for recursive_mutex; a try_lock_for or try_lock_until
// that returns true is a lock.
//
// Its error types are defined in quorl/system/exceptions.hpp: include it to
// catch them by type.
#pragma once

#include <pthread.h>

#include "quorl/sync/detail/native_mutex.hpp"

namespace quorl {

namespace detail {
inline constexpr char recursive_timed_mutex_name[] = "recursive_timed_mutex";
}  // namespace detail

class recursive_timed_mutex
    : public detail::timed_native_mutex<PTHREAD_MUTEX_RECURSIVE, detail::recursive_timed_mutex_name> {
 public:
  // Throws thread_resource_error when the platform mutex cannot be made.
  recursive_timed_mutex() = default;
};

}  // namespace quorl
