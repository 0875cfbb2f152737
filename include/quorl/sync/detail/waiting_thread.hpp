// SPDX-License-Identifier: Apache-2.0
// The part of a thread's record that the library's waits share with the
// thread's interrupters: the record's lock, whether interruption is enabled,
// the pending request and the registered wait. The record
// (quorl/thread/detail/thread_data.hpp) derives from it, so that the waits
// of this layer reach it without the record's other state. The protocol
// over these fields is told in src/sync/condition_wait.cpp.
#pragma once

#include <atomic>
#include <cstdint>

#include "quorl/detail/config.hpp"
#include "quorl/platform/detail/wait_word.hpp"
#include "quorl/sync/mutex.hpp"

namespace quorl {
namespace detail {

class waiting_thread {
 public:
  waiting_thread(const waiting_thread&) = delete;
  waiting_thread& operator=(const waiting_thread&) = delete;

  // Registers a wait on `word` (a condition's sequence or a parking word)
  // for this thread, then reports whether a request is pending. Lock-free;
  // called by this thread only.
  bool register_wait(wait_word* word) noexcept;
  // Removes the registration under state_mutex; after this the word's owner
  // may go. Called by this thread with no other lock held.
  void unregister_wait() noexcept;
  // Takes a pending request: true once per request. Only this thread takes;
  // interrupters only set.
  bool take_interruption() noexcept {
    // Relaxed test first: nothing pending is the common case.
    return interruption_pending.load(std::memory_order_relaxed) && interruption_pending.exchange(false);
  }
  // The wake bit of this thread's sleepers, which its interrupter wakes.
  std::uint32_t wake_bit() const noexcept { return wake_bit_of(this); }

  // The record's lock: guards the registration and the request below (for
  // interrupters) and the record's join state.
  mutex state_mutex;
  // Touched only by this thread while it runs.
  bool interruption_on = true;
  // Set by interrupters (under state_mutex), cleared by this thread.
  std::atomic<bool> interruption_pending{false};
  // The word this thread waits on, registered while interruption is
  // enabled; set by this thread, cleared by it under state_mutex, read by
  // interrupters under state_mutex.
  std::atomic<wait_word*> waiting_word{nullptr};

 protected:
  waiting_thread() = default;
  ~waiting_thread() = default;
};

static_assert(sizeof(std::atomic<bool>) == sizeof(bool), "the pending flag keeps the size of a bool");

}  // namespace detail
}  // namespace quorl
