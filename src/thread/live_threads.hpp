// SPDX-License-Identifier: Apache-2.0
// Internal: the list of running threads that have a record, for the
// debugging views. A thread is listed from the moment its record becomes
// its registry entry until its entry is cleared at its end; while listed its
// record lives (the thread holds it).
#pragma once

#include "quorl/sync/unique_lock.hpp"
#include "quorl/thread/detail/thread_data.hpp"

namespace quorl {
namespace detail {

// Makes `record` (may be null) the calling thread's published state: lists
// it, or unlists the record it replaces. Called with the registry entry.
QUORL_LOCAL void note_current_thread(thread_data_base* record) noexcept;

// Calls visit(const thread_data_base&) for every listed thread, oldest
// first, then done(), all under the list's mutex (the records stay alive
// until done() returns): neither may block, start or end threads.
template <class Visit, class Done>
void for_each_live_thread(Visit visit, Done done);

// The number of listed threads, read without the list's mutex: a hint for
// the room to make before holding it.
QUORL_LOCAL std::size_t live_thread_count() noexcept;
// The list's mutex and its first element, for for_each_live_thread.
QUORL_LOCAL mutex& live_threads_guard() noexcept;
QUORL_LOCAL thread_data_base* first_live_thread() noexcept;

template <class Visit, class Done>
void for_each_live_thread(Visit visit, Done done) {
  lock_guard<mutex> hold(live_threads_guard());
  for (const thread_data_base* record = first_live_thread(); record != nullptr; record = record->debug.next) {
    visit(*record);
  }
  done();
}

}  // namespace detail
}  // namespace quorl
