// SPDX-License-Identifier: Apache-2.0
// Publishing what each thread waits on (quorl/detail/wait_note.hpp,
// quorl/thread/detail/thread_debug.hpp), and the list of running threads
// that the debugging views walk.
#include <new>

#include "platform/thread_identity.hpp"
#include "quorl/platform/yield.hpp"
#include "quorl/sync/unique_lock.hpp"
#include "thread/live_threads.hpp"

namespace quorl {
namespace detail {
namespace {

// The calling thread's published state, or null without a record; set and
// cleared with its registry entry. Initial-exec: read without a call.
__attribute__((tls_model("initial-exec"))) thread_local thread_debug_state* current_debug_state = nullptr;
// The record whose state that is.
__attribute__((tls_model("initial-exec"))) thread_local thread_data_base* current_listed_record = nullptr;

// The list of running threads, in the order they were listed. Never
// destroyed: threads may end after static destruction.
struct live_list {
  mutex guard;
  thread_data_base* first QUORL_GUARDED_BY(guard) = nullptr;
  thread_data_base* last QUORL_GUARDED_BY(guard) = nullptr;
  // Written under `guard`, read without it (live_thread_count).
  std::atomic<std::size_t> count{0};
};

// In static storage, so that listing the first thread allocates nothing.
live_list& live() noexcept {
  alignas(live_list) static unsigned char storage[sizeof(live_list)];
  static live_list* const list = new (storage) live_list;
  return *list;
}

void list_thread(thread_data_base& record) noexcept {
  thread_debug_state& state = record.debug;
  live_list& list = live();
  lock_guard<mutex> hold(list.guard);
  if (state.listed) return;
  state.self = pthread_self();
  state.platform_id = own_platform_thread_id();
  state.previous = list.last;
  state.next = nullptr;
  (list.last != nullptr ? list.last->debug.next : list.first) = &record;
  list.last = &record;
  list.count.store(list.count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  state.listed = true;
}

void unlist_thread(thread_data_base& record) noexcept {
  thread_debug_state& state = record.debug;
  live_list& list = live();
  lock_guard<mutex> hold(list.guard);
  if (!state.listed) return;
  (state.previous != nullptr ? state.previous->debug.next : list.first) = state.next;
  (state.next != nullptr ? state.next->debug.previous : list.last) = state.previous;
  state.previous = state.next = nullptr;
  list.count.store(list.count.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  state.listed = false;
}

}  // namespace

__attribute__((tls_model("initial-exec"))) __thread published_wait* current_published_wait = nullptr;

void note_current_thread(thread_data_base* record) noexcept {
  if (current_listed_record != nullptr && current_listed_record != record)
    unlist_thread(*current_listed_record);
  current_listed_record = record;
  current_debug_state = record != nullptr ? &record->debug : nullptr;
  current_published_wait = record != nullptr ? &record->debug.wait : nullptr;
  if (record != nullptr) list_thread(*record);
}

std::size_t live_thread_count() noexcept { return live().count.load(std::memory_order_relaxed); }
mutex& live_threads_guard() noexcept { return live().guard; }
thread_data_base* first_live_thread() noexcept QUORL_NO_THREAD_SAFETY_ANALYSIS { return live().first; }

void note_wait_sleeps() noexcept {
  published_wait* const wait = current_published_wait;
  if (wait == nullptr) return;
  // Written by this thread only, so a plain load and store suffice.
  const unsigned char kind = __atomic_load_n(&wait->kind, __ATOMIC_RELAXED);
  if (kind == 0 || (kind & published_wait::stamped_bit) != 0) return;
  __atomic_store_n(&wait->serial, __atomic_load_n(&wait->serial, __ATOMIC_RELAXED) + 1, __ATOMIC_RELAXED);
  __atomic_store_n(&wait->since, wait_stamp_now(), __ATOMIC_RELAXED);
  // Release: a reader that sees the bit sees the time and the serial.
  __atomic_store_n(&wait->kind, static_cast<unsigned char>(kind | published_wait::stamped_bit),
                   __ATOMIC_RELEASE);
}

void await_wait_readers(const published_wait& wait) noexcept {
  // Acquire: what the readers did while they held the wait (their calls
  // into the waited object) happens before the waiter leaves.
  while (__atomic_load_n(&wait.readers, __ATOMIC_ACQUIRE) != 0) this_thread::yield();
}

wait_holder mutex_holder(const void* native) noexcept {
  const long owner = mutex_owner_platform_id(static_cast<const pthread_mutex_t*>(native));
  if (owner == 0) return {};
  return {wait_holder::by::platform_id, static_cast<unsigned long long>(owner)};
}

thread_group_note::thread_group_note(thread_group_kind kind, const void* group) noexcept
    : state(current_debug_state) {
  if (state == nullptr) return;
  state->group.store(group, std::memory_order_relaxed);
  state->group_kind.store(kind, std::memory_order_relaxed);
}

thread_group_note::~thread_group_note() {
  if (state == nullptr) return;
  state->group_kind.store(thread_group_kind::none, std::memory_order_relaxed);
  state->group.store(nullptr, std::memory_order_relaxed);
}

producer_note::producer_note(const void* produced) noexcept
    : state(current_debug_state),
      previous(state != nullptr ? state->producing.load(std::memory_order_relaxed) : nullptr) {
  if (state != nullptr) state->producing.store(produced, std::memory_order_relaxed);
}

producer_note::~producer_note() {
  if (state != nullptr) state->producing.store(previous, std::memory_order_relaxed);
}

}  // namespace detail
}  // namespace quorl
