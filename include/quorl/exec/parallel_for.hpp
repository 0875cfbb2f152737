// SPDX-License-Identifier: Apache-2.0
// parallel_for: calls f(i) for every index of [first, last) on a thread
// pool, splitting the range in halves, recursively, down to the grain: each
// split queues its upper half as a task of one task_group and goes on with
// the lower half, so idle workers steal the largest pieces first.
#pragma once

#include <cstddef>
#include <type_traits>

#include "quorl/exec/task_group.hpp"
#include "quorl/exec/thread_pool.hpp"
#include "quorl/interruption/interruption.hpp"

namespace quorl {
namespace detail {

template <class Index, class F>
struct range_split {
  task_group& group;
  const F& f;
  Index grain;
  void operator()(Index first, Index last) const {
    while (last - first > grain) {
      const Index middle = first + (last - first) / 2;
      group.run([this, middle, last] { (*this)(middle, last); });
      last = middle;
    }
    for (Index i = first; i < last && !group.is_canceling(); ++i) f(i);
  }
};

}  // namespace detail

/// Calls f(i) for each i in [first, last) (an integral Index) on `pool`, in
/// no particular order, and returns once every call has returned. `grain`
/// is the largest piece run as one task; 0 picks about eight pieces per
/// worker. The first exception other than thread_interrupted stops the loop
/// (calls not yet made are not made) and is rethrown. Runs pieces on the
/// calling thread too. Interruption point while it waits: an interrupted
/// loop stops, waits for the calls running and throws thread_interrupted.
/// REQUIRES: `pool` is not shut down.
template <class Index, class F>
void parallel_for(thread_pool& pool, Index first, Index last, const F& f, Index grain = 0) {
  static_assert(std::is_integral<Index>::value, "parallel_for runs over an integral index range");
  if (!(first < last)) return;
  if (grain <= 0) {
    const auto pieces = static_cast<Index>(8 * pool.size());
    grain = (last - first) / pieces > 0 ? (last - first) / pieces : Index(1);
  }
  task_group group(pool);
  const detail::range_split<Index, F> split{group, f, grain};
  try {
    split(first, last);
  } catch (...) {
    // The pieces running use `split`: they end before it does.
    group.cancel();
    this_thread::disable_interruption masked;
    try {
      group.wait();
    } catch (...) {
      // The exception thrown here is the one reported.
    }
    throw;
  }
  group.wait();
}

}  // namespace quorl
