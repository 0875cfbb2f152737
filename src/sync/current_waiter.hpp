// SPDX-License-Identifier: Apache-2.0
// Internal: how the waits of this layer reach the calling thread's record
// (quorl/thread/detail/thread_data.hpp) without seeing it. The registry, in
// the thread layer above, keeps the view below for each thread and defines
// the lookup (src/thread/registry.cpp). The protocol over these fields is
// told in src/sync/condition_wait.cpp.
#pragma once

#include <atomic>
#include <cstdint>

#include "quorl/detail/config.hpp"
#include "quorl/platform/detail/wait_word.hpp"
#include "quorl/sync/mutex.hpp"

namespace quorl {
namespace detail {

// The fields of a thread's record that its waits share with its
// interrupters, by address, and the record's address, from which the
// waiter and the interrupter both compute the thread's wake bit. Set and
// cleared by the registry together with the thread's current record; used
// by that thread only.
class waiting_thread {
 public:
  // Registers a wait on `word` (a condition's sequence or a parking word)
  // for this thread, then reports whether a request is pending. Lock-free.
  bool register_wait(wait_word* word) noexcept;
  // Removes the registration under state_mutex; after this the word's owner
  // may go. Called with no other lock held.
  void unregister_wait() noexcept;
  // Takes a pending request: true once per request. Only this thread takes;
  // interrupters only set.
  bool take_interruption() noexcept {
    // Relaxed test first: nothing pending is the common case.
    return interruption_pending->load(std::memory_order_relaxed) && interruption_pending->exchange(false);
  }
  // The wake bit of this thread's sleepers, which its interrupter wakes.
  std::uint32_t wake_bit() const noexcept { return wake_bit_of(record); }

  const void* record = nullptr;  // null while the thread has no record
  mutex* state_mutex = nullptr;  // guards the registration for interrupters
  const bool* interruption_on = nullptr;
  std::atomic<bool>* interruption_pending = nullptr;
  std::atomic<wait_word*>* waiting_word = nullptr;
};

// The calling thread's view, or null while it has no record. Never creates
// a record.
QUORL_LOCAL waiting_thread* current_waiting_thread() noexcept;

// The calling thread's view when interruption is enabled for it, else null:
// the thread whose waits register and take requests.
inline waiting_thread* interruptible_waiting_thread() noexcept {
  waiting_thread* const thread = current_waiting_thread();
  return thread != nullptr && *thread->interruption_on ? thread : nullptr;
}

}  // namespace detail
}  // namespace quorl
