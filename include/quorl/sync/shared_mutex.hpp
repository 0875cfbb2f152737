// SPDX-License-Identifier: Apache-2.0
/// \class quorl::shared_mutex
/// quorl::shared_mutex: a reader-writer lock whose blocking acquires are
/// interruption points. Writer-preferring: once a writer waits, new readers
/// wait behind it, so writers never starve. The members (lock, try_lock,
/// unlock, lock_shared, try_lock_shared, unlock_shared) and their contracts
/// are those of detail::shared_mutex_core.
///
/// lock() and lock_shared() block until the exclusive or a shared hold is
/// taken; try_lock() and try_lock_shared() take it only if it is free now;
/// unlock() and unlock_shared() give it back; assert_held() and
/// assert_shared_held() tell the analysis the caller holds it.
///
/// Interruption: lock() and lock_shared() deliver a pending or arriving
/// request (thread_interrupted) when they have to wait, unless interruption
/// is disabled; the uncontended path takes the lock without looking. An
/// interrupted acquire holds nothing and leaves the mutex as if it had never
/// asked: a writer that gives up lets in the readers it was holding back.
/// try_lock() and try_lock_shared() never block and are not interruption
/// points; neither are the unlocks.
///
/// Misuse: a second lock() or a lock_shared() by the exclusive holder gives
/// lock_error EDEADLK; unlock() by a thread that does not hold it
/// exclusively, and unlock_shared() while no thread holds it shared, give
/// lock_error EPERM. Each refusal changes nothing.
///
/// Memory ordering: everything a thread did before an unlock() happens
/// before everything the next holder (exclusive or shared) does after its
/// acquire returns; everything a reader did before its unlock_shared()
/// happens before everything the next exclusive holder does after lock()
/// returns.
///
/// Lifetime: a thread whose acquire returned may give its hold back and
/// destroy the mutex at once, while the unlock that let it in is still
/// inside its call (that call touches nothing of the mutex after its release
/// but a wake by address).
///
/// Thread-safety: every member but construction and destruction may be
/// called on one mutex from any threads at once. Destroying it while a
/// thread holds it or waits for it is a precondition violation.
///
/// Its error types are defined in quorl/system/exceptions.hpp: include it to
/// catch them by type.
#pragma once

#include "quorl/sync/detail/shared_mutex_core.hpp"

namespace quorl {

namespace detail {
inline constexpr char shared_mutex_name[] = "shared_mutex";
}  // namespace detail

class shared_mutex : public detail::shared_mutex_core<detail::shared_mutex_name> {
 public:
  /// Makes nothing of the platform's; never throws.
  shared_mutex() noexcept = default;
};

}  // namespace quorl
