// SPDX-License-Identifier: Apache-2.0
// Everything quorl offers: threads with cooperative interruption, thread
// pools and scopes, the mutexes (plain, timed, recursive, shared), locks and
// condition variables, latches, barriers, semaphores and bounded queues, once
// flags, thread-specific storage, exit hooks, errors and cloneable
// exceptions, and blocking I/O calls that are interruption points.
#pragma once

#include "quorl/debug/deadlocks.hpp"
#include "quorl/debug/dump.hpp"
#include "quorl/debug/label.hpp"
#include "quorl/debug/threads.hpp"
#include "quorl/exception/clone_impl.hpp"
#include "quorl/exception/detail/exception_ptr.hpp"
#include "quorl/exception/exception.hpp"
#include "quorl/exception/throw_exception.hpp"
#include "quorl/exec/parallel_for.hpp"
#include "quorl/exec/task_group.hpp"
#include "quorl/exec/thread_pool.hpp"
#include "quorl/exec/thread_scope.hpp"
#include "quorl/exec/worker_hooks.hpp"
#include "quorl/future/detail/shared_state_base.hpp"
#include "quorl/future/future_all.hpp"
#include "quorl/future/ready_future.hpp"
#include "quorl/future/when_all.hpp"
#include "quorl/future/when_any.hpp"
#include "quorl/interruption/interruption.hpp"
#include "quorl/interruption/interruption_callback.hpp"
#include "quorl/interruption/stop_token.hpp"
#include "quorl/interruption/thread_interrupted.hpp"
#include "quorl/io/io.hpp"
#include "quorl/once/call_once.hpp"
#include "quorl/once/once_flag.hpp"
#include "quorl/platform/platform_duration.hpp"
#include "quorl/platform/yield.hpp"
#include "quorl/smart_ptr/bad_weak_ptr.hpp"
#include "quorl/smart_ptr/shared_ptr.hpp"
#include "quorl/sync/barrier.hpp"
#include "quorl/sync/bounded_queue.hpp"
#include "quorl/sync/condition_variable.hpp"
#include "quorl/sync/condition_variable_any.hpp"
#include "quorl/sync/counting_semaphore.hpp"
#include "quorl/sync/latch.hpp"
#include "quorl/sync/lock.hpp"
#include "quorl/sync/mutex.hpp"
#include "quorl/sync/recursive_mutex.hpp"
#include "quorl/sync/recursive_timed_mutex.hpp"
#include "quorl/sync/scoped_lock.hpp"
#include "quorl/sync/shared_lock.hpp"
#include "quorl/sync/shared_mutex.hpp"
#include "quorl/sync/shared_timed_mutex.hpp"
#include "quorl/sync/thread_annotations.hpp"
#include "quorl/sync/timed_mutex.hpp"
#include "quorl/sync/unique_lock.hpp"
#include "quorl/system/error_category.hpp"
#include "quorl/system/exceptions.hpp"
#include "quorl/system/future_category.hpp"
#include "quorl/system/system_error.hpp"
#include "quorl/thread/joining_thread.hpp"
#include "quorl/thread/sleep.hpp"
#include "quorl/thread/thread.hpp"
#include "quorl/thread/thread_attributes.hpp"
#include "quorl/thread/thread_id.hpp"
#include "quorl/thread/thread_name.hpp"
#include "quorl/tss/exit_hooks.hpp"
#include "quorl/tss/thread_specific_ptr.hpp"
#include "quorl/tss/tss_data.hpp"
#include "quorl/version.hpp"

/// \namespace quorl
/// The library: threads, interruption, locks and waits, storage, errors,
/// pools, scopes and futures. Names the standard has keep its spelling.
/// \namespace quorl::this_thread
/// What concerns the calling thread only: its identity and name, its
/// interruption state and points, its sleeps and its exit hooks.
/// \namespace quorl::this_thread::no_interruption_point
/// The sleeps that are not interruption points.
/// \namespace quorl::system
/// Error codes, conditions and categories, and system_error, the base of the
/// library's error types.
/// \namespace quorl::io
/// Blocking reads, writes, polls and connections on file descriptors that
/// are interruption points; quorl/io/io.hpp gives the rules they keep.
