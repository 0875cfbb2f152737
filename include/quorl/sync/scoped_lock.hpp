// SPDX-License-Identifier: Apache-2.0
/// \file
/// quorl::scoped_lock<M...>: holds any number of mutexes for a scope, taken
/// together by quorl::lock (no deadlock, whatever order other threads name
/// them in) and released on destruction, also on unwinding; as
/// std::scoped_lock, but annotated for the thread-safety analysis, which
/// follows it over up to three mutexes (std::scoped_lock over quorl's
/// mutexes is not annotated, so the analysis reports what it guards).
///
/// Interruption and failure: as quorl::lock, whose header says which
/// mutexes make it an interruption point; a constructor that throws holds
/// nothing. A scoped_lock belongs to one thread.
#pragma once

#include <tuple>

#include "quorl/sync/lock.hpp"
#include "quorl/sync/thread_annotations.hpp"
#include "quorl/sync/unique_lock.hpp"

namespace quorl {
namespace detail {

// The holding and releasing of every scoped_lock of two mutexes or more.
template <class... M>
class scoped_locks {
 public:
  explicit scoped_locks(M&... m) : held(m...) { quorl::lock(m...); }
  // REQUIRES: the calling thread holds every one of `m`.
  explicit scoped_locks(adopt_lock_t, M&... m) noexcept : held(m...) {}
  scoped_locks(const scoped_locks&) = delete;
  scoped_locks& operator=(const scoped_locks&) = delete;
  ~scoped_locks() {
    // Not analysed: the mutexes are reached through the tuple, which the
    // analysis cannot name (the annotated forms below name them).
    std::apply([](auto&... m) QUORL_NO_THREAD_SAFETY_ANALYSIS { (m.unlock(), ...); }, held);
  }

 private:
  std::tuple<M&...> held;
};

}  // namespace detail

/// Two mutexes or more (the analysis sees this form only through the
/// annotated ones below, for two and three).
template <class... M>
class scoped_lock : detail::scoped_locks<M...> {
 public:
  /// Locks every one of `m` with quorl::lock; throws what it throws, then
  /// holding none.
  explicit scoped_lock(M&... m) : detail::scoped_locks<M...>(m...) {}
  /// REQUIRES: the calling thread holds every one of `m`.
  explicit scoped_lock(adopt_lock_t, M&... m) noexcept : detail::scoped_locks<M...>(adopt_lock, m...) {}
};

/// No mutex: does nothing.
template <>
class scoped_lock<> {
 public:
  explicit scoped_lock() = default;
  /// Takes over no mutex.
  explicit scoped_lock(adopt_lock_t) noexcept {}
  scoped_lock(const scoped_lock&) = delete;
  scoped_lock& operator=(const scoped_lock&) = delete;
};

/// One mutex: a lock_guard.
template <class M>
class QUORL_SCOPED_CAPABILITY scoped_lock<M> {
 public:
  /// The type of the mutex held.
  using mutex_type = M;

  /// Locks `m`; throws what its lock() throws.
  explicit scoped_lock(M& m) QUORL_ACQUIRE(m) : held(m) { held.lock(); }
  /// REQUIRES: the calling thread holds `m`.
  scoped_lock(adopt_lock_t, M& m) noexcept QUORL_REQUIRES(m) : held(m) {}
  scoped_lock(const scoped_lock&) = delete;
  scoped_lock& operator=(const scoped_lock&) = delete;
  ~scoped_lock() QUORL_RELEASE() { held.unlock(); }

 private:
  M& held;
};

/// Two mutexes, annotated: the analysis sees both taken and released.
template <class M1, class M2>
class QUORL_SCOPED_CAPABILITY scoped_lock<M1, M2> : detail::scoped_locks<M1, M2> {
 public:
  /// Locks both with quorl::lock; throws what it throws, then holding neither.
  explicit scoped_lock(M1& m1, M2& m2) QUORL_ACQUIRE(m1, m2) : detail::scoped_locks<M1, M2>(m1, m2) {}
  /// REQUIRES: the calling thread holds both.
  scoped_lock(adopt_lock_t, M1& m1, M2& m2) noexcept QUORL_REQUIRES(m1, m2)
      : detail::scoped_locks<M1, M2>(adopt_lock, m1, m2) {}
  ~scoped_lock() QUORL_RELEASE() {}
};

/// Three mutexes, annotated: the analysis sees all three taken and released.
template <class M1, class M2, class M3>
class QUORL_SCOPED_CAPABILITY scoped_lock<M1, M2, M3> : detail::scoped_locks<M1, M2, M3> {
 public:
  /// Locks all three with quorl::lock; throws what it throws, then holding none.
  explicit scoped_lock(M1& m1, M2& m2, M3& m3) QUORL_ACQUIRE(m1, m2, m3)
      : detail::scoped_locks<M1, M2, M3>(m1, m2, m3) {}
  /// REQUIRES: the calling thread holds all three.
  scoped_lock(adopt_lock_t, M1& m1, M2& m2, M3& m3) noexcept QUORL_REQUIRES(m1, m2, m3)
      : detail::scoped_locks<M1, M2, M3>(adopt_lock, m1, m2, m3) {}
  ~scoped_lock() QUORL_RELEASE() {}
};

/// Deduces scoped_lock<M...> from its mutexes, as std::scoped_lock does.
template <class... M>
scoped_lock(M&...) -> scoped_lock<M...>;
/// Deduces scoped_lock<M...> for mutexes the caller holds already.
template <class... M>
scoped_lock(adopt_lock_t, M&...) -> scoped_lock<M...>;

}  // namespace quorl
