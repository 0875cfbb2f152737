// SPDX-License-Identifier: Apache-2.0
// The per-thread caches of node blocks and their shared depot (the policy is
// described in quorl/exec/detail/node_cache.hpp).
#include "quorl/exec/detail/node_cache.hpp"

#include <cstdint>
#include <new>

#include "quorl/sync/mutex.hpp"
#include "quorl/sync/thread_annotations.hpp"
#include "quorl/sync/unique_lock.hpp"

namespace quorl {
namespace detail {
namespace {

struct free_block {
  free_block* next;
};
static_assert(sizeof(free_block) <= node_block_bytes, "a free block holds its link");

// Blocks move between a thread and the depot this many at a time; a thread
// keeps at most two batches.
constexpr std::uint32_t batch_blocks = 64;
// Batches the depot holds at most: 16,384 blocks, 2 MiB, room for a
// fan-out of 10,000 tasks made on one thread and finished on others.
constexpr std::size_t depot_batches = 256;

void* heap_block() { return ::operator new (node_block_bytes, std::align_val_t{node_block_align}); }
void free_to_heap(void* block) noexcept { ::operator delete (block, std::align_val_t{node_block_align}); }

void free_chain(free_block* chain) noexcept {
  while (chain != nullptr) {
    free_block* const next = chain->next;
    free_to_heap(chain);
    chain = next;
  }
}

// Batches of batch_blocks blocks each, linked by `next`.
class depot {
 public:
  // Keeps `batch` if there is room, else frees it.
  void put(free_block* batch) noexcept {
    {
      lock_guard<mutex> hold(guard);
      if (count < depot_batches) {
        batches[count++] = batch;
        return;
      }
    }
    free_chain(batch);
  }
  // A batch, or nullptr when the depot is empty.
  free_block* take() noexcept {
    lock_guard<mutex> hold(guard);
    return count == 0 ? nullptr : batches[--count];
  }

 private:
  mutex guard;
  free_block* batches[depot_batches] QUORL_GUARDED_BY(guard) = {};
  std::size_t count QUORL_GUARDED_BY(guard) = 0;
};

// Made on first use and never destroyed: threads may free blocks while the
// process's static objects are destroyed. What it holds stays reachable.
depot& shared_depot() {
  static depot* const the_depot = new depot;
  return *the_depot;
}

// Trivially destructible, so that it is usable for the whole life of its
// thread; `closer` (made when the thread first caches a block) gives its
// blocks to the depot when the thread ends and closes it.
struct thread_cache {
  free_block* head = nullptr;
  std::uint32_t count = 0;
  bool armed = false;   // `closer` exists
  bool closed = false;  // the thread is ending: frees go to the heap
};
__attribute__((tls_model("initial-exec"))) thread_local thread_cache cache;

struct closer {
  closer(const closer&) = delete;
  closer& operator=(const closer&) = delete;
  closer() = default;
  ~closer() {
    cache.closed = true;
    free_block* chain = cache.head;
    cache.head = nullptr;
    cache.count = 0;
    // Whole batches to the depot, the rest to the heap.
    while (chain != nullptr) {
      free_block* const batch = chain;
      free_block* last = chain;
      std::uint32_t n = 1;
      while (n < batch_blocks && last->next != nullptr) {
        last = last->next;
        ++n;
      }
      chain = last->next;
      last->next = nullptr;
      if (n == batch_blocks) {
        shared_depot().put(batch);
      } else {
        free_chain(batch);
      }
    }
  }
};

void arm() {
  thread_local closer at_exit;
  static_cast<void>(at_exit);
  cache.armed = true;
}

}  // namespace

void* allocate_node_block() {
  thread_cache& c = cache;
  if (c.head == nullptr && !c.closed) {
    if (!c.armed) arm();  // before a batch is taken, which it must give back
    c.head = shared_depot().take();
    if (c.head != nullptr) c.count = batch_blocks;
  }
  if (c.head == nullptr) return heap_block();
  free_block* const block = c.head;
  c.head = block->next;
  --c.count;
  return block;
}

void free_node_block(void* block) noexcept {
  thread_cache& c = cache;
  if (c.closed) {
    free_to_heap(block);
    return;
  }
  if (!c.armed) {
    try {
      arm();
    } catch (...) {
      // The thread's exit hook could not be registered: nothing is cached.
      free_to_heap(block);
      return;
    }
  }
  auto* const freed = ::new (block) free_block{c.head};
  c.head = freed;
  if (++c.count < 2 * batch_blocks) return;
  // The newest batch stays (it is the warmest); the older one goes.
  free_block* last = freed;
  for (std::uint32_t i = 1; i < batch_blocks; ++i) last = last->next;
  free_block* const older = last->next;
  last->next = nullptr;
  c.count = batch_blocks;
  shared_depot().put(older);
}

}  // namespace detail
}  // namespace quorl
