// SPDX-License-Identifier: Apache-2.0
// One queue of a thread pool: a job_queue under its own mutex, with its
// length mirrored in an atomic so that idle workers skip an empty queue
// without taking its lock. A worker's own deque is pushed and popped at the
// back by its owner (last in, first out) and stolen from at the front by the
// other workers (oldest first); the pool's injection queue, fed from outside
// the pool, is taken at the front only (first in, first out).
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

#include "quorl/exec/detail/job_queue.hpp"
#include "quorl/exec/detail/pool_job.hpp"
#include "quorl/sync/mutex.hpp"
#include "quorl/sync/thread_annotations.hpp"
#include "quorl/sync/unique_lock.hpp"

namespace quorl {
namespace detail {

class work_deque {
 public:
  // Taken by the pushers around emplace_back/pop_back; by the takers and
  // drain() inside the calls.
  mutex guard;

  // Queues a job made from `args` last. REQUIRES: `guard` held. Throws what
  // job_queue::emplace_back throws; the deque is unchanged then.
  template <class... Args>
  void emplace_back(Args&&... args) QUORL_REQUIRES(guard) {
    jobs.emplace_back(std::forward<Args>(args)...);
    publish();
  }
  // Takes back the job emplace_back queued last. REQUIRES: `guard` held.
  void pop_back() noexcept QUORL_REQUIRES(guard) {
    jobs.pop_back();
    publish();
  }

  // The last job (the owner's pop) or the first (a steal, or the injection
  // queue's order); an empty job when there is none.
  pool_job take_back() {
    return take([](job_queue& q) -> pool_job& { return q.back(); }, &job_queue::pop_back);
  }
  pool_job take_front() {
    return take([](job_queue& q) -> pool_job& { return q.front(); }, &job_queue::pop_front);
  }

  // Moves every job into `into` (empty), in order.
  void drain(job_queue& into) {
    lock_guard<mutex> hold(guard);
    jobs.swap(into);
    publish();
  }

  // The number of jobs, read without the lock. Sequentially consistent: the
  // pool's sleep protocol pairs this read with its count of sleepers.
  std::size_t size() const noexcept { return length.load(); }

 private:
  template <class End>
  pool_job take(End end, void (job_queue::*pop)() noexcept) {
    if (size() == 0) return pool_job();
    lock_guard<mutex> hold(guard);
    if (jobs.empty()) return pool_job();
    pool_job job(std::move(end(jobs)));
    (jobs.*pop)();
    publish();
    return job;
  }
  // Sequentially consistent store: see size().
  void publish() noexcept QUORL_REQUIRES(guard) { length.store(jobs.size()); }

  job_queue jobs QUORL_GUARDED_BY(guard);
  std::atomic<std::size_t> length{0};
};

}  // namespace detail
}  // namespace quorl
