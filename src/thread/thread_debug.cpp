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
  state.listed = false;
}

}  // namespace

void note_current_thread(thread_data_base* record) noexcept {
  if (current_listed_record != nullptr && current_listed_record != record)
    unlist_thread(*current_listed_record);
  current_listed_record = record;
  current_debug_state = record != nullptr ? &record->debug : nullptr;
  if (record != nullptr) list_thread(*record);
}

mutex& live_threads_guard() noexcept { return live().guard; }
thread_data_base* first_live_thread() noexcept QUORL_NO_THREAD_SAFETY_ANALYSIS { return live().first; }

// The writer's half of the sequence lock: the count turns odd, the fields
// change, the count turns even again. The fences order the field stores
// between the two count stores for a reader (release, pairing with its
// acquire fence); all of it is relaxed stores, plain moves on x86-64.
bool publish_wait(wait_kind kind, const void* object, holder_reader holder) noexcept {
  thread_debug_state* const state = current_debug_state;
  if (state == nullptr || state->kind.load(std::memory_order_relaxed) != wait_kind::none) return false;
  const std::uint32_t s = state->sequence.load(std::memory_order_relaxed);
  state->sequence.store(s + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  state->kind.store(kind, std::memory_order_relaxed);
  state->object.store(object, std::memory_order_relaxed);
  state->since.store(coarse_monotonic_now(), std::memory_order_relaxed);
  state->holder.store(holder, std::memory_order_relaxed);
  state->sequence.store(s + 2, std::memory_order_release);
  return true;
}

// The handshake with a reader of the holder: the waiter makes the count odd,
// then looks for readers; a reader counts itself, then looks at the count
// (both sequentially consistent). Either the reader sees the count changed
// and leaves the object alone, or the waiter sees the reader and stays in
// its wait, keeping the object alive, until the reader is done.
void retract_wait() noexcept {
  thread_debug_state* const state = current_debug_state;
  const std::uint32_t s = state->sequence.load(std::memory_order_relaxed);
  state->sequence.store(s + 1);
  while (state->holder_readers.load() != 0) this_thread::yield();
  std::atomic_thread_fence(std::memory_order_release);
  state->kind.store(wait_kind::none, std::memory_order_relaxed);
  state->sequence.store(s + 2, std::memory_order_release);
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
