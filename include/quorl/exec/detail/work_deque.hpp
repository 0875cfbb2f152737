// SPDX-License-Identifier: Apache-2.0
// A pool worker's own deque of jobs, lock-free: its owner pushes and pops at
// the bottom (last in, first out), any other thread steals at the top
// (oldest first). A work-stealing deque in the manner of Chase and Lev,
// over a ring of pointers to job nodes that doubles when it is full (64
// slots at first).
//
// Why pointers: a thief reads a slot before its claim succeeds, and a failed
// claim discards what it read, while the owner may already write that slot
// again; a slot must therefore be one atomic word, so the job lives in a
// node and the ring holds the node's address. Nodes are recycled through a
// short list the deque's owner keeps, so that a worker that runs what it
// spawned allocates nothing once warm.
//
// Indices grow without wrapping (64 bits); index i lives in slot i mod the
// ring's room. `top` is moved only by a compare-and-swap (a thief's claim,
// or the owner's claim of the last job); `bottom` is written only by the
// owner. Old rings are retired, not freed: a thief that read the ring's
// address before a growth still reads valid slots from it, and the old ring
// is never written again (the growth copies, the owner writes the new ring
// only). They are freed with the deque; their total is below the last
// ring's size, so the memory stays within twice the largest backlog.
//
// Memory orders are put on the atomics themselves, not in standalone fences
// (which ThreadSanitizer does not model): the owner's store of `bottom` and
// its load of `top` in pop, and a thief's loads of `top` and `bottom`, are
// sequentially consistent, so that of an owner taking the last job and a
// thief stealing it at least one sees the other and the compare-and-swap on
// `top` picks one. The same order puts a push's store of `bottom` before the
// pusher's read of the pool's sleep state (see pool_sleepers.hpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "quorl/exec/detail/pool_job.hpp"

namespace quorl {
namespace detail {

// A job in a deque. `next` links the owner's spare nodes.
struct job_node {
  pool_job job;
  job_node* next = nullptr;
};

// A task queued by its own address instead of in a job_node (a task_group's
// task, which has room for it): `take` makes its job when a thread takes it
// off the deque, so queueing it allocates nothing and its taker returns no
// node. A deque holds it as its address with the low bit set, which no
// job_node's address has; the helpers below convert.
struct queued_task {
  pool_job (*take)(queued_task& self) noexcept = nullptr;
};
inline job_node* entry_of(queued_task& task) noexcept {
  return reinterpret_cast<job_node*>(reinterpret_cast<char*>(&task) + 1);
}
// The task an entry holds, or nullptr for a job_node.
inline queued_task* queued_task_of(job_node* entry) noexcept {
  if ((reinterpret_cast<std::uintptr_t>(entry) & 1u) == 0) return nullptr;
  return reinterpret_cast<queued_task*>(reinterpret_cast<char*>(entry) - 1);
}

class work_deque {
 public:
  work_deque() = default;
  work_deque(const work_deque&) = delete;
  work_deque& operator=(const work_deque&) = delete;
  // Deletes the nodes still queued (dropping their tasks), the spare nodes
  // and every ring. REQUIRES: no thread uses the deque any more.
  ~work_deque() {
    while (job_node* entry = steal()) drop(entry);
    release_spares(0);
    delete_chain(returned);
    delete_chain(given_back.load());
    for (ring* r = rings; r != nullptr;) {
      ring* const older = r->older;
      ::operator delete(r);
      r = older;
    }
  }

  // Any thread: drops the task of `entry`, taken off a deque, and frees its
  // node if it has one.
  static void drop(job_node* entry) noexcept {
    if (queued_task* const task = queued_task_of(entry)) {
      task->take(*task);  // the job made is destroyed at once
    } else {
      delete entry;
    }
  }

  // Owner only. Makes room for `count` more pushes, so that they cannot
  // fail. Throws std::bad_alloc when the ring must grow and cannot; nothing
  // changes then.
  // `top` is read again only when the last value read says the ring is
  // full, since thieves move it on every steal: an old value only
  // overstates the jobs queued.
  void reserve(std::size_t count = 1) {
    const std::int64_t b = bottom.load(std::memory_order_relaxed);
    ring* const r = current.load(std::memory_order_relaxed);
    std::size_t room = r == nullptr ? 0 : r->room;
    if (static_cast<std::size_t>(b - top_seen) + count <= room) return;
    // Acquire: the slots thieves emptied are not written before their
    // claims read them.
    top_seen = top.load(std::memory_order_acquire);
    const std::size_t needed = static_cast<std::size_t>(b - top_seen) + count;
    if (needed <= room) return;
    room = room == 0 ? 64 : room;
    while (room < needed) room *= 2;
    grow(r, room, top_seen, b);
  }

  // Owner only, after reserve(). Queues `node` at the bottom.
  void push(job_node* node) noexcept {
    // Counted before the job is published (see pushes()).
    pushed.store(pushed.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    const std::int64_t b = bottom.load(std::memory_order_relaxed);
    // Relaxed: the store of `bottom` below publishes the slot (and the
    // node's job) to thieves, which load `bottom` before the slot.
    current.load(std::memory_order_relaxed)->slot(b).store(node, std::memory_order_relaxed);
    // Sequentially consistent: a release for the thieves, and ordered
    // before the pusher's read of the sleep state.
    bottom.store(b + 1);
  }

  // Owner only. The node pushed last, or nullptr when the deque is empty.
  job_node* pop() noexcept {
    const std::int64_t b = bottom.load(std::memory_order_relaxed) - 1;
    // Relaxed first look: `top` only grows, so a stale value that already
    // says empty is right.
    if (b < top.load(std::memory_order_relaxed)) return nullptr;
    ring* const r = current.load(std::memory_order_relaxed);
    // Sequentially consistent pair (store bottom, load top): see the top of
    // the file.
    bottom.store(b);
    std::int64_t t = top.load();
    if (t > b) {  // a thief took the last one first
      bottom.store(b + 1, std::memory_order_relaxed);
      return nullptr;
    }
    job_node* node = r->slot(b).load(std::memory_order_relaxed);
    if (t == b) {
      // The last job: a thief may be claiming it too; the CAS decides.
      if (!top.compare_exchange_strong(t, t + 1)) node = nullptr;
      bottom.store(b + 1, std::memory_order_relaxed);
    }
    return node;
  }

  // Owner only. pop(), but only if `wanted(entry, context)` holds for the
  // entry pushed last; otherwise it stays queued and nullptr is returned.
  // `wanted` looks at the entry only once no thief can take it: the last
  // job is claimed first and, if unwanted, published again one index up (a
  // move within the deque, not a new push).
  template <class Context>
  job_node* pop_if(bool (*wanted)(job_node* entry, Context* context), Context* context) noexcept {
    const std::int64_t b = bottom.load(std::memory_order_relaxed) - 1;
    if (b < top.load(std::memory_order_relaxed)) return nullptr;
    ring* const r = current.load(std::memory_order_relaxed);
    bottom.store(b);  // the pair of pop(), for the same reason
    std::int64_t t = top.load();
    if (t > b) {
      bottom.store(b + 1, std::memory_order_relaxed);
      return nullptr;
    }
    job_node* const node = r->slot(b).load(std::memory_order_relaxed);
    if (t < b) {
      // Not the last: thieves stop below `b` now.
      if (wanted(node, context)) return node;
      bottom.store(b + 1);
      return nullptr;
    }
    const bool claimed = top.compare_exchange_strong(t, t + 1);
    bottom.store(b + 1, std::memory_order_relaxed);
    if (!claimed) return nullptr;
    if (wanted(node, context)) return node;
    // The deque is empty (top == bottom == b + 1), with room for one.
    r->slot(b + 1).store(node, std::memory_order_relaxed);
    bottom.store(b + 2);
    return nullptr;
  }

  // Any thread. The oldest node, or nullptr when the deque is empty or the
  // claim was lost to another thief or to the owner (the caller may retry).
  job_node* steal() noexcept {
    std::int64_t t = top.load();
    const std::int64_t b = bottom.load();
    if (t >= b) return nullptr;
    // Acquire: the ring's slots as copied by the growth that made it.
    ring* const r = current.load(std::memory_order_acquire);
    // Relaxed: `bottom` (loaded above) published the slot; a value read
    // here for an index lost to others is discarded by the failing CAS.
    job_node* const node = r->slot(t).load(std::memory_order_relaxed);
    if (!top.compare_exchange_strong(t, t + 1)) return nullptr;
    return node;
  }

  // The number of jobs, read by any thread; a snapshot (sequentially
  // consistent, as the sleep protocol's second look needs).
  std::size_t size() const noexcept {
    const std::int64_t t = top.load();
    const std::int64_t b = bottom.load();
    return b > t ? static_cast<std::size_t>(b - t) : 0;
  }

  // The jobs ever pushed, read by any thread: each count is published by
  // the push of its job, so a thread that saw the job taken (or its end)
  // sees it counted.
  std::uint64_t pushes() const noexcept { return pushed.load(); }

  // Owner only: a node holding `args`' job, from the spares when there is
  // one. Throws std::bad_alloc and what making the job throws (the node
  // then goes back to the spares or is freed).
  template <class... Args>
  job_node* make_node(Args&&... args) {
    // Acquire: pairs with give_back's release.
    if (spares == nullptr && returned == nullptr)
      returned = given_back.exchange(nullptr, std::memory_order_acquire);
    job_node*& list = spares != nullptr ? spares : returned;
    if (list == nullptr) return new job_node{pool_job(std::forward<Args>(args)...)};
    job_node* const node = list;
    node->job = pool_job(std::forward<Args>(args)...);
    list = node->next;
    if (&list == &spares) --spare_count;
    return node;
  }
  // Owner only: `node` (whose job has run or been dropped) as a spare.
  void recycle(job_node* node) noexcept {
    if (spare_count == max_spares) {
      delete node;
      return;
    }
    node->next = spares;
    spares = node;
    ++spare_count;
  }
  // Any thread: `node` (whose job has run or been dropped) back to the
  // owner's spares, by way of a stack the owner takes whole when it has no
  // spare left: for the nodes of a deque whose owner takes none of its jobs
  // itself (a lane), which would otherwise be allocated on one thread and
  // all freed on others.
  void give_back(job_node* node) noexcept {
    job_node* head = given_back.load(std::memory_order_relaxed);
    do {
      node->next = head;
      // Release: the node's last use is seen by the owner that takes it.
    } while (
        !given_back.compare_exchange_weak(head, node, std::memory_order_release, std::memory_order_relaxed));
  }

  // Owner only: frees spares until `keep` are left.
  void release_spares(std::size_t keep) noexcept {
    while (spare_count > keep) {
      job_node* const node = spares;
      spares = node->next;
      --spare_count;
      delete node;
    }
  }

 private:
  struct ring {
    std::size_t room;  // a power of two
    ring* older;       // the retired ring this one replaced
    std::atomic<job_node*>& slot(std::int64_t index) noexcept {
      return slots()[static_cast<std::size_t>(index) & (room - 1)];
    }
    std::atomic<job_node*>* slots() noexcept { return reinterpret_cast<std::atomic<job_node*>*>(this + 1); }
  };
  static_assert(sizeof(ring) % alignof(std::atomic<job_node*>) == 0, "the slots follow the header");

  // Owner only: a ring of `room` slots holding indices [t, b) of `from`,
  // which is retired.
  void grow(ring* from, std::size_t room, std::int64_t t, std::int64_t b) {
    void* const memory = ::operator new(sizeof(ring) + room * sizeof(std::atomic<job_node*>));
    ring* const bigger = ::new (memory) ring{room, from};
    for (std::size_t i = 0; i < room; ++i) ::new (bigger->slots() + i) std::atomic<job_node*>(nullptr);
    for (std::int64_t i = t; i < b; ++i) {
      bigger->slot(i).store(from->slot(i).load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
    rings = bigger;
    // Release: a thief that sees this ring sees the slots copied into it.
    current.store(bigger, std::memory_order_release);
  }

  static void delete_chain(job_node* node) noexcept {
    while (node != nullptr) delete std::exchange(node, node->next);
  }

  static constexpr std::size_t max_spares = 64;

  alignas(64) std::atomic<std::int64_t> top{0};
  // Pushed to by thieves (on the line their claims move anyway), taken whole
  // by the owner.
  std::atomic<job_node*> given_back{nullptr};
  alignas(64) std::atomic<std::int64_t> bottom{0};
  std::atomic<ring*> current{nullptr};
  std::atomic<std::uint64_t> pushed{0};  // written by the owner only
  // Owner only.
  std::int64_t top_seen = 0;  // `top` as reserve() last read it
  ring* rings = nullptr;      // the newest ring, linking the retired ones
  job_node* spares = nullptr;
  std::size_t spare_count = 0;
  job_node* returned = nullptr;  // the nodes last taken from `given_back`, not counted
};

}  // namespace detail
}  // namespace quorl
