// SPDX-License-Identifier: Apache-2.0
// wait_for_any and wait_for_all: one thread waiting for several futures at
// once. Both link one condition variable into every future's state and sleep
// on it; a state made ready wakes them, so nothing polls.
#pragma once

#include <cstddef>
#include <vector>

#include "quorl/future/detail/future_waiter.hpp"
#include "quorl/future/future.hpp"
#include "quorl/future/future_error.hpp"

namespace quorl {
namespace detail {

template <class... Futures>
std::vector<future_state_core*> states_of(const Futures&... futures) {
  std::vector<future_state_core*> states{future_access::core(futures)...};
  for (future_state_core* s : states) {
    if (s == nullptr) throw_future_error(future_errc::no_state);
  }
  return states;
}

}  // namespace detail

/// Blocks until one of `futures` (futures and shared_futures of any result
/// types, the same state more than once included) is ready, and returns its
/// position in the argument list (the lowest ready one when it looks). When
/// none is ready but one holds a deferred function not yet started, runs the
/// first such function on the calling thread and returns its position. The
/// futures are not changed: a future stays valid, also when the wait is
/// interrupted. Interruption point while it blocks. Throws
/// future_error(no_state) when one of them is invalid, and std::bad_alloc.
template <class... Futures>
std::size_t wait_for_any(const Futures&... futures) {
  static_assert(sizeof...(Futures) > 0, "wait_for_any needs at least one future");
  detail::future_waiter waiter(detail::states_of(futures...));
  return waiter.wait_for_any();
}

/// Blocks until every one of `futures` is ready, running the deferred
/// functions not yet started on the calling thread. Interruption point while
/// it blocks. Throws as wait_for_any.
template <class... Futures>
void wait_for_all(const Futures&... futures) {
  detail::future_waiter waiter(detail::states_of(futures...));
  waiter.wait_for_all();
}

}  // namespace quorl
