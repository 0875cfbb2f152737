// SPDX-License-Identifier: Apache-2.0
// The part of a thread's record that the debugging views (quorl/debug)
// read from other threads: the wait it is blocked in, whether interruption
// is enabled, the pool or scope it belongs to and the future it produces.
//
// Publication: only the record's own thread writes these fields, with
// relaxed stores (plain stores on the common processors). The wait is read
// under a handshake that holds its thread in it, its holder read from the
// object itself at the time of the snapshot (both in
// quorl/detail/wait_note.hpp). The other fields are
// single words, read as they are.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "quorl/detail/wait_note.hpp"

namespace quorl {
namespace detail {

class thread_data_base;

// What a thread belongs to.
enum class thread_group_kind : unsigned char { none, pool, scope };

struct thread_debug_state {
  // The published wait (quorl/detail/wait_note.hpp).
  published_wait wait;

  // interruption_on as its thread last set it.
  std::atomic<bool> interruption_enabled{true};
  // The pool or scope whose thread this is; set by the group's code.
  std::atomic<const void*> group{nullptr};
  std::atomic<thread_group_kind> group_kind{thread_group_kind::none};
  // The future state whose task this thread runs now, or null.
  std::atomic<const void*> producing{nullptr};

  // The registry of running threads, guarded by its mutex (thread/live_threads.cpp).
  pthread_t self{};
  long platform_id = 0;
  thread_data_base* previous = nullptr;
  thread_data_base* next = nullptr;
  bool listed = false;
};

// Marks the calling thread, for its scope, as a thread of `group` (a pool's
// worker, a scope's member). No effect on a thread without a record.
class QUORL_API thread_group_note {
 public:
  thread_group_note(thread_group_kind kind, const void* group) noexcept;
  thread_group_note(const thread_group_note&) = delete;
  thread_group_note& operator=(const thread_group_note&) = delete;
  ~thread_group_note();

 private:
  thread_debug_state* state;
};

// Marks the calling thread, for its scope, as the one running the task
// whose result goes to the future state `produced`.
class QUORL_API producer_note {
 public:
  explicit producer_note(const void* produced) noexcept;
  producer_note(const producer_note&) = delete;
  producer_note& operator=(const producer_note&) = delete;
  ~producer_note();

 private:
  thread_debug_state* state;
  const void* previous;
};

}  // namespace detail
}  // namespace quorl
