// SPDX-License-Identifier: Apache-2.0
// A queue of a thread pool's jobs: a double-ended ring of slots that
// doubles when it is full (never shrinks), so that queueing costs no
// allocation once the ring has grown to the pool's backlog. Jobs are added
// at the back and taken from either end. Not synchronised: it holds the
// injection queue's overflow (under that queue's guard) and the jobs that
// shutdown_now drops.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

#include "quorl/detail/raw_array.hpp"
#include "quorl/exec/detail/pool_job.hpp"

namespace quorl {
namespace detail {

class job_queue {
 public:
  job_queue() noexcept = default;
  job_queue(const job_queue&) = delete;
  job_queue& operator=(const job_queue&) = delete;
  // Destroys the jobs still queued (dropping their tasks), first to last.
  ~job_queue() {
    while (count > 0) pop_front();
    deallocate_raw_array(slots);
  }

  bool empty() const noexcept { return count == 0; }
  std::size_t size() const noexcept { return count; }

  // Queues a job made from `args` last. Throws std::bad_alloc when the ring
  // must grow and cannot, and what making the job throws; the queue is
  // unchanged then.
  template <class... Args>
  void emplace_back(Args&&... args) {
    if (count == room) grow();
    ::new (static_cast<void*>(slot(count))) pool_job(std::forward<Args>(args)...);
    ++count;
  }

  // REQUIRES: !empty().
  pool_job& front() noexcept { return slots[head]; }
  pool_job& back() noexcept { return *slot(count - 1); }
  // REQUIRES: !empty(). Destroys the first job.
  void pop_front() noexcept {
    slots[head].~pool_job();
    if (++head == room) head = 0;
    --count;
  }
  // REQUIRES: !empty(). Destroys the last job.
  void pop_back() noexcept {
    slot(count - 1)->~pool_job();
    --count;
  }

  void swap(job_queue& other) noexcept {
    std::swap(slots, other.slots);
    std::swap(room, other.room);
    std::swap(head, other.head);
    std::swap(count, other.count);
  }

 private:
  // The slot `index` places after the first job, wrapping.
  pool_job* slot(std::size_t index) noexcept {
    const std::size_t at = head + index;
    return slots + (at >= room ? at - room : at);
  }
  // Moves the jobs, in order, to a ring twice the size (16 slots at first).
  // Jobs move without throwing, so only the allocation can fail.
  void grow() {
    const std::size_t bigger = room == 0 ? 16 : 2 * room;
    pool_job* const moved = allocate_raw_array<pool_job>(bigger);
    for (std::size_t i = 0; i < count; ++i) {
      pool_job* const from = slot(i);
      ::new (static_cast<void*>(moved + i)) pool_job(std::move(*from));
      from->~pool_job();
    }
    deallocate_raw_array(slots);
    slots = moved;
    room = bigger;
    head = 0;
  }

  pool_job* slots = nullptr;
  std::size_t room = 0;   // slots allocated
  std::size_t head = 0;   // index of the first job
  std::size_t count = 0;  // jobs held, from head on, wrapping
};

}  // namespace detail
}  // namespace quorl
