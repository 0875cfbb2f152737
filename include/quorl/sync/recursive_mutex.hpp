// SPDX-License-Identifier: Apache-2.0
/// \class quorl::recursive_mutex
/// quorl::recursive_mutex: a mutex its owner may lock again; it is free once
/// unlocked as often as it was locked. Locking past the platform's count
/// gives lock_error EAGAIN, an unlock by a thread that does not hold it
/// EPERM. The members and their contracts are those of detail::native_mutex.
///
/// They are those of quorl::mutex, checked by the platform: lock() blocks
/// until held and throws lock_error with the platform's result; try_lock()
/// never blocks and is false when the mutex is held by another thread or as
/// often as the platform counts; unlock() undoes one lock and throws
/// lock_error EPERM, changing nothing, when the caller does not hold it;
/// native_handle() gives the POSIX mutex; assert_held() tells the thread-
/// safety analysis the caller holds it.
///
/// Thread-safety: every member but construction and destruction may be
/// called on one mutex from any threads at once. None is an interruption
/// point, as for quorl::mutex. Destroying it while held is a precondition
/// violation.
///
/// Memory ordering: the owner's last unlock() releases the mutex. If thread X
/// makes it and thread Y locks the mutex next, any action X took before that
/// unlock() is visible to Y after its lock returns.
///
/// Its error types are defined in quorl/system/exceptions.hpp: include it to
/// catch them by type.
#pragma once

#include <pthread.h>

#include "quorl/sync/detail/native_mutex.hpp"

namespace quorl {

class recursive_mutex : public detail::native_mutex<PTHREAD_MUTEX_RECURSIVE> {
 public:
  /// Throws thread_resource_error when the platform mutex cannot be made.
  recursive_mutex() = default;
};

}  // namespace quorl
