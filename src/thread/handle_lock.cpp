// SPDX-License-Identifier: Apache-2.0
// The pool of handle locks: spin locks, since each is held for a few
// instructions, statically initialised so that they work from the first
// static constructor on. A forked child gets them all free: the fork
// handlers take every lock before the fork and release them after it, in
// the parent and in the child.
#include "handle_lock.hpp"

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "quorl/platform/yield.hpp"

namespace quorl {
namespace detail {
namespace {

constexpr unsigned pool_size = 16;

std::atomic_flag pool[pool_size] = {ATOMIC_FLAG_INIT, ATOMIC_FLAG_INIT, ATOMIC_FLAG_INIT, ATOMIC_FLAG_INIT,
                                    ATOMIC_FLAG_INIT, ATOMIC_FLAG_INIT, ATOMIC_FLAG_INIT, ATOMIC_FLAG_INIT,
                                    ATOMIC_FLAG_INIT, ATOMIC_FLAG_INIT, ATOMIC_FLAG_INIT, ATOMIC_FLAG_INIT,
                                    ATOMIC_FLAG_INIT, ATOMIC_FLAG_INIT, ATOMIC_FLAG_INIT, ATOMIC_FLAG_INIT};

// Acquire and release: the lock orders the accesses to the reference it guards.
void acquire(unsigned i) noexcept {
  while (pool[i].test_and_set(std::memory_order_acquire)) this_thread::yield();
}
void release(unsigned i) noexcept { pool[i].clear(std::memory_order_release); }

void acquire_all() noexcept {
  for (unsigned i = 0; i < pool_size; ++i) acquire(i);
}
void release_all() noexcept {
  for (unsigned i = 0; i < pool_size; ++i) release(i);
}

[[maybe_unused]] const int fork_handlers = pthread_atfork(&acquire_all, &release_all, &release_all);

// Handles are at least pointer-aligned: the low bits say nothing.
unsigned index_of(const thread& handle) noexcept {
  const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(&handle);
  return static_cast<unsigned>((address >> 3) ^ (address >> 7)) % pool_size;
}

}  // namespace

handle_lock::handle_lock(const thread& handle) noexcept : index(index_of(handle)) { acquire(index); }

handle_lock::~handle_lock() { release(index); }

}  // namespace detail
}  // namespace quorl
