// SPDX-License-Identifier: Apache-2.0
// A thread pool's injection queue: the jobs queued from outside the pool,
// taken first in, first out.
//
// Producers are serialised by `guard` (they also test the pool's closed flag
// under it, which shutdown_now relies on), which costs one producer little:
// nobody else takes the lock on the common path. Takers take no lock: the
// jobs live in a fixed ring of cells, each with a sequence number (cell i
// holds the job of index p when its number is p + 1, and is free for index p
// when it is p); a taker claims the next index with a compare-and-swap on
// `head`, moves the job out and frees the cell for the next lap. So eight
// workers polling one queue contend on a cache line, never on a lock.
//
// When the ring is full, jobs go to an overflow job_queue under `guard`, and
// keep going there while it holds any (so the order stays that of the
// pushes); a taker that finds the ring empty and the overflow not takes the
// overflow's first job under `guard` and moves as many of the following
// ones as fit into the ring, so that a long backlog is taken without the
// lock again.
//
// Memory orders: a cell's number is stored with release after its job is
// written or moved out, and loaded with acquire before the job is used, so
// the job is never touched by two threads at once. `tail` and `head` are
// sequentially consistent: the pool's sleep protocol pairs the length they
// give with its sleep state.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "quorl/exec/detail/job_queue.hpp"
#include "quorl/exec/detail/pool_job.hpp"
#include "quorl/smart_ptr/detail/unique_owner.hpp"
#include "quorl/sync/mutex.hpp"
#include "quorl/sync/thread_annotations.hpp"
#include "quorl/sync/unique_lock.hpp"

namespace quorl {
namespace detail {

class injection_queue {
 public:
  // Throws std::bad_alloc.
  injection_queue() : cells(new cell[ring_room]) {
    for (std::size_t i = 0; i < ring_room; ++i) cells[i].number.store(i, std::memory_order_relaxed);
  }
  injection_queue(const injection_queue&) = delete;
  injection_queue& operator=(const injection_queue&) = delete;
  // The jobs still in the ring and the overflow are destroyed (dropped).
  ~injection_queue() = default;

  // Serialises the producers, the overflow's takers and drain().
  mutex guard;

  // Queues a job made from `args` last and calls `fill()` before it can be
  // taken. REQUIRES: `guard` held. Throws std::bad_alloc when the overflow
  // must grow and cannot (before the job is made), and what making the job
  // or `fill` throws; nothing is queued then.
  template <class Fill, class... Args>
  void emplace_back(Fill& fill, Args&&... args) QUORL_REQUIRES(guard) {
    if (overflow.empty()) {
      const std::uint64_t at = tail.load(std::memory_order_relaxed);
      cell& c = cells[at & (ring_room - 1)];
      // Acquire: the taker of the last lap has moved its job out.
      if (c.number.load(std::memory_order_acquire) == at) {
        c.job = pool_job(std::forward<Args>(args)...);
        try {
          fill();
        } catch (...) {
          c.job = pool_job();
          throw;
        }
        publish(c, at);
        return;
      }
    }
    overflow.emplace_back(std::forward<Args>(args)...);
    try {
      fill();
    } catch (...) {
      overflow.pop_back();
      throw;
    }
    overflow_length.store(overflow.size());
  }

  // The first job, or an empty one when the queue is empty. Lock-free unless
  // the ring is empty and the overflow is not.
  pool_job take_front() {
    pool_job job = take_from_ring();
    if (job || overflow_length.load() == 0) return job;
    lock_guard<mutex> hold(guard);
    // The ring may have been refilled meanwhile; its jobs come first.
    job = take_from_ring();
    if (job || overflow.empty()) return job;
    job = std::move(overflow.front());
    overflow.pop_front();
    // Refill the ring as a producer would (producers are held off by the
    // guard, and push to the overflow while it holds any).
    while (!overflow.empty()) {
      const std::uint64_t at = tail.load(std::memory_order_relaxed);
      cell& c = cells[at & (ring_room - 1)];
      if (c.number.load(std::memory_order_acquire) != at) break;
      c.job = std::move(overflow.front());
      overflow.pop_front();
      publish(c, at);
    }
    overflow_length.store(overflow.size());
    return job;
  }

  // Moves the overflow's jobs into `into` (empty), in order; the ring's are
  // left to take_front(). Once the pool is closed nothing is queued after
  // this, since producers test the closed flag under the guard.
  void take_overflow(job_queue& into) {
    lock_guard<mutex> hold(guard);
    overflow.swap(into);
    overflow_length.store(0);
  }

  // The number of jobs, read without the lock (sequentially consistent).
  std::size_t size() const noexcept {
    const std::uint64_t h = head.load();
    const std::uint64_t t = tail.load();
    return (t > h ? static_cast<std::size_t>(t - h) : 0) + overflow_length.load();
  }

 private:
  static constexpr std::size_t ring_room = 256;  // a power of two

  struct cell {
    std::atomic<std::uint64_t> number{0};
    pool_job job;
  };

  // Makes the job in `c`, at index `at`, visible to takers.
  void publish(cell& c, std::uint64_t at) noexcept {
    c.number.store(at + 1, std::memory_order_release);
    tail.store(at + 1);
  }

  pool_job take_from_ring() noexcept {
    std::uint64_t at = head.load();
    for (;;) {
      cell& c = cells[at & (ring_room - 1)];
      const std::uint64_t number = c.number.load(std::memory_order_acquire);
      if (number != at + 1) {
        if (number <= at) return pool_job();  // not written yet: empty
        at = head.load();                     // taken by another taker
        continue;
      }
      // On failure `at` is reloaded with the current head.
      if (head.compare_exchange_weak(at, at + 1)) {
        pool_job job(std::move(c.job));
        // Release: the job was moved out before the cell is reused.
        c.number.store(at + ring_room, std::memory_order_release);
        return job;
      }
    }
  }

  const unique_owner<cell[]> cells;
  alignas(64) std::atomic<std::uint64_t> head{0};
  alignas(64) std::atomic<std::uint64_t> tail{0};  // written under `guard`
  std::atomic<std::size_t> overflow_length{0};     // written under `guard`
  job_queue overflow QUORL_GUARDED_BY(guard);
};

}  // namespace detail
}  // namespace quorl
