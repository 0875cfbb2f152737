// SPDX-License-Identifier: Apache-2.0
// A cache of equal blocks of memory for the nodes of short-lived tasks, kept
// per thread: a task made and ended on one worker allocates nothing once
// the cache is warm, and frees nothing to the heap either.
//
// A block freed goes to the freeing thread's cache, whichever thread made
// it. Each thread keeps at most two batches of blocks; a free beyond that
// moves one batch to a depot shared by every thread, where a thread whose
// cache is empty takes a whole batch before it asks the heap for a single
// block. So a pool whose tasks are made on one thread and ended on another
// moves its blocks back in batches, one lock per batch, and neither the
// caches nor the depot grow without bound (the depot frees what it cannot
// hold). A thread that ends gives its blocks to the depot; a block freed
// after that, while the thread's other thread-local objects are destroyed,
// goes to the heap.
#pragma once

#include <cstddef>

#include "quorl/detail/config.hpp"

namespace quorl {
namespace detail {

// The size and alignment of every block. The alignment keeps the words two
// threads write (a task's maker and its runner) off the lines of other
// nodes.
constexpr std::size_t node_block_bytes = 128;
constexpr std::size_t node_block_align = 64;

// A block of node_block_bytes from the calling thread's cache, the depot or
// the heap. Throws std::bad_alloc when the heap has none.
QUORL_API void* allocate_node_block();
// Gives back a block of allocate_node_block(), from any thread.
QUORL_API void free_node_block(void* block) noexcept;

}  // namespace detail
}  // namespace quorl
