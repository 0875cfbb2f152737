// SPDX-License-Identifier: Apache-2.0
// make_ready_future and make_exceptional_future: futures whose result is
// there from the start, for code that returns a future on every path.
#pragma once

#include <exception>
#include <type_traits>
#include <utility>

#include "quorl/future/future.hpp"
#include "quorl/future/promise.hpp"

namespace quorl {

/// A ready future holding a decayed copy (or the moved) `v`. Not an
/// interruption point. Throws std::bad_alloc, thread_resource_error, or what
/// the value's constructor throws.
template <class T>
future<std::decay_t<T>> make_ready_future(T&& v) {
  promise<std::decay_t<T>> p;
  p.set_value(std::forward<T>(v));
  return p.get_future();
}

/// A ready future<void>. Throws std::bad_alloc or thread_resource_error.
inline future<void> make_ready_future() {
  promise<void> p;
  p.set_value();
  return p.get_future();
}

/// A ready future<R> holding the exception `e`. Throws std::bad_alloc or
/// thread_resource_error.
template <class R>
future<R> make_exceptional_future(std::exception_ptr e) {
  promise<R> p;
  p.set_exception(std::move(e));
  return p.get_future();
}

}  // namespace quorl
