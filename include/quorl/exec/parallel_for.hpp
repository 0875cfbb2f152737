// SPDX-License-Identifier: Apache-2.0
// parallel_for: calls f(i) for every index of [first, last) on a thread
// pool, splitting the range in halves, recursively, down to the grain: the
// whole range is one task of a task_group, and each split queues its upper
// half as another task and goes on with the lower half, so idle workers
// steal the largest pieces first. The calling thread runs pieces in its
// wait for the group, so a cancel of the group reaches its calls as well.
#pragma once

#include <atomic>
#include <cstddef>
#include <limits>
#include <type_traits>

#include "quorl/exec/task_group.hpp"
#include "quorl/exec/thread_pool.hpp"
#include "quorl/system/thread_interrupted.hpp"

namespace quorl {
namespace detail {

template <class Index, class F>
struct range_split {
  task_group& group;
  const F& f;
  Index grain;
  std::atomic<bool>& interrupted;  // a call ended with thread_interrupted

  void operator()(Index first, Index last) const {
    try {
      while (last - first > grain) {
        const Index middle = first + (last - first) / 2;
        group.run([this, middle, last] { (*this)(middle, last); });
        last = middle;
      }
      // The cancel is looked at once per stride, so that the calls between
      // two looks compile to a plain loop.
      while (first < last && !group.is_canceling()) {
        const Index end = last - first > stride ? first + stride : last;
        for (Index i = first; i < end; ++i) f(i);
        first = end;
      }
    } catch (const thread_interrupted&) {
      // An interrupted call (its thread was interrupted, or the pool shut
      // down) stops the whole loop, unlike a group task's.
      interrupted.store(true);
      group.cancel();
      throw;
    }
  }
  static constexpr Index stride =
      std::numeric_limits<Index>::max() < 256 ? std::numeric_limits<Index>::max() : 256;
};

// Wakes the sleeping workers a loop of `pieces` can use at once (the
// calling thread takes a piece too), rather than one by one as each finds
// the next piece.
struct pool_waker {
  static void wake_for(thread_pool& pool, std::size_t pieces) noexcept {
    if (pieces > 1) pool.wake_workers(pieces - 1);
  }
};

}  // namespace detail

/// Calls f(i) for each i in [first, last) (an integral Index) on `pool`, in
/// no particular order, and returns once every call has returned. `grain`
/// is the largest piece run as one task; 0 picks about eight pieces per
/// worker, so that a worker that finishes early finds pieces to steal. The
/// first exception other than thread_interrupted stops the loop (calls not
/// yet made are not made, those running are interrupted) and is rethrown;
/// a call ending with thread_interrupted stops it too, and thread_interrupted
/// is thrown. Runs pieces on the calling thread too. Interruption point: an
/// interrupted loop stops, waits for the calls running and throws
/// thread_interrupted. Throws pool_closed when the pool is shut down.
template <class Index, class F>
void parallel_for(thread_pool& pool, Index first, Index last, const F& f, Index grain = 0) {
  static_assert(std::is_integral<Index>::value, "parallel_for runs over an integral index range");
  if (!(first < last)) return;
  if (grain <= 0) {
    const auto pieces = static_cast<Index>(8 * pool.size());
    grain = (last - first) / pieces > 0 ? (last - first) / pieces : Index(1);
  }
  detail::pool_waker::wake_for(pool, static_cast<std::size_t>((last - first - 1) / grain) + 1);
  task_group group(pool);
  std::atomic<bool> interrupted{false};
  const detail::range_split<Index, F> split{group, f, grain, interrupted};
  group.run([&split, first, last] { split(first, last); });
  // Returns, or throws, once no task uses `split`.
  group.wait();
  if (interrupted.load()) throw thread_interrupted();
}

}  // namespace quorl
