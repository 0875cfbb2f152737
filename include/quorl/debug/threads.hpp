// SPDX-License-Identifier: Apache-2.0
/// \file
/// quorl::debug::threads(): a snapshot of every running thread that has a
/// record (every thread the library started, and the others once they used
/// an operation that adopts one), with what each one is blocked in: the kind
/// of wait, the object, its label, since when, and who holds the object
/// where the primitive knows it.
///
/// Consistency: each entry is one consistent view of its thread; different
/// entries are read one after the other, not at one instant. Taking a
/// snapshot blocks the threads it describes only briefly: it holds the list
/// of threads (which a thread takes only when it starts and ends) for the
/// copy, and a thread that ends a wait while the copy is being taken stays
/// in it until its own entry is copied.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "quorl/detail/config.hpp"
#include "quorl/detail/wait_note.hpp"
#include "quorl/thread/detail/thread_debug.hpp"
#include "quorl/thread/thread_id.hpp"

namespace quorl {
namespace debug {

/// What a blocked thread waits in: none (running), condition, join, sleep,
/// future, mutex, shared_mutex_shared, shared_mutex_exclusive, latch,
/// barrier, semaphore, queue_push, queue_pop, pool, scope, io.
using wait_kind = detail::wait_kind;
/// What a thread works for: none, pool or scope.
using group_kind = detail::thread_group_kind;

/// The kind's name as the dump prints it ("mutex", "condition", ...).
QUORL_API const char* to_string(wait_kind kind) noexcept;
/// The group kind's name as the dump prints it ("pool", "scope", "none").
QUORL_API const char* to_string(group_kind kind) noexcept;

/// A blocked thread's wait.
struct wait_info {
  wait_kind kind = wait_kind::none;  ///< what it waits in
  const void* object = nullptr;      ///< the primitive waited on (a future's state; null for a sleep)
  std::string label;                 ///< the object's label (quorl/debug/label.hpp), or empty
  std::chrono::steady_clock::time_point since;  ///< at the scheduler tick's resolution
  /// The holder of the object when the snapshot was taken, where the
  /// primitive knows it; thread_id() otherwise.
  thread_id holder;
  long holder_platform_id = 0;  ///< the holder's platform id, or 0 when unknown
};

/// One thread.
struct thread_info {
  thread_id id;                         ///< the library's id of the thread
  long platform_id = 0;                 ///< the operating system's id (Linux: the TID)
  std::string name;                     ///< the platform's name of the thread
  bool blocked = false;                 ///< in a wait of the library; `wait` describes it
  wait_info wait;                       ///< the wait, when `blocked`
  bool interruption_pending = false;    ///< a request waits for its next interruption point
  bool interruption_enabled = false;    ///< interruption is not disabled
  group_kind group = group_kind::none;  ///< the pool or scope it works for
  const void* group_object = nullptr;   ///< the pool or scope, or null
  const void* producing = nullptr;      ///< the future state whose task it runs now, or null
  /// The number of the wait, given when it first sleeps (0 before, and
  /// while running): two snapshots with the same nonzero serial saw the
  /// thread in one wait throughout.
  std::uint32_t wait_serial = 0;
};

/// The running threads, in the order they started (adopted threads when
/// adopted). Throws std::bad_alloc. Not an interruption point.
QUORL_API std::vector<thread_info> threads();

}  // namespace debug
}  // namespace quorl
