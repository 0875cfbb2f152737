// SPDX-License-Identifier: Apache-2.0
// The snapshot of running threads: a copy of each listed record's published
// state and its wait's holder under the list's mutex, then names, labels and
// holder ids filled in without it.
#include "quorl/debug/threads.hpp"

#include <type_traits>
#include <unordered_map>

#include "platform/thread_identity.hpp"
#include "quorl/debug/label.hpp"
#include "thread/live_threads.hpp"

namespace quorl {
namespace debug {
namespace {

// A pthread_t from the integer a wait_holder keeps.
pthread_t thread_of(unsigned long long value) noexcept {
  pthread_t t{};
  if constexpr (std::is_pointer<pthread_t>::value) {
    t = reinterpret_cast<pthread_t>(static_cast<std::uintptr_t>(value));
  } else {
    t = static_cast<pthread_t>(value);
  }
  return t;
}

struct raw_entry {
  thread_info info;
  pthread_t self;
  detail::wait_holder holder;
  const detail::thread_data_base* record;  // while the list is held
};

// The wait `published`, read while its thread is held in it (the handshake
// in quorl/detail/wait_note.hpp), with the holder read from the object.
void read_wait(const detail::published_wait& published, const detail::wait_stamp_reader& clock,
               raw_entry& entry) noexcept {
  using detail::published_wait;
  const unsigned char kind = __atomic_load_n(&published.kind, __ATOMIC_ACQUIRE);
  if (kind == 0) return;
  wait_info& wait = entry.info.wait;
  wait.kind = static_cast<wait_kind>(kind & ~(published_wait::holder_bit | published_wait::stamped_bit));
  wait.object = __atomic_load_n(&published.object, __ATOMIC_RELAXED);
  const bool stamped = (kind & published_wait::stamped_bit) != 0;
  // A wait that has not slept yet began just now.
  wait.since = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(
      stamped ? clock.monotonic_of(__atomic_load_n(&published.since, __ATOMIC_RELAXED)) : clock.now()));
  if (stamped) entry.info.wait_serial = __atomic_load_n(&published.serial, __ATOMIC_RELAXED);
  if ((kind & published_wait::holder_bit) != 0)
    entry.holder = __atomic_load_n(&published.holder, __ATOMIC_RELAXED)(wait.object);
  entry.info.blocked = true;
}

// The entries of `raw`, each copied while its thread cannot leave the wait
// it is in (the handshake in quorl/detail/wait_note.hpp), so the waited
// objects are alive meanwhile.
void read_records(std::vector<raw_entry>& raw, const detail::wait_stamp_reader& clock) noexcept {
  for (const raw_entry& entry : raw)
    __atomic_fetch_add(&entry.record->debug.wait.readers, 1, __ATOMIC_RELAXED);
  detail::process_wide_fence();
  for (raw_entry& entry : raw) {
    const detail::thread_data_base& record = *entry.record;
    const detail::thread_debug_state& state = record.debug;
    read_wait(state.wait, clock, entry);
    // Release: the reads above happen before the waiter leaves its wait.
    __atomic_fetch_sub(&state.wait.readers, 1, __ATOMIC_RELEASE);
    entry.info.interruption_pending = record.interruption_pending.load(std::memory_order_relaxed);
    entry.info.interruption_enabled = state.interruption_enabled.load(std::memory_order_relaxed);
    entry.info.group = state.group_kind.load(std::memory_order_relaxed);
    entry.info.group_object = state.group.load(std::memory_order_relaxed);
    entry.info.producing = state.producing.load(std::memory_order_relaxed);
  }
}

raw_entry listed(const detail::thread_data_base& record) noexcept {
  raw_entry entry{};
  entry.record = &record;
  entry.self = record.debug.self;
  entry.info.id = thread_id(record.debug.self);
  entry.info.platform_id = record.debug.platform_id;
  return entry;
}

}  // namespace

std::vector<thread_info> threads() {
  std::vector<raw_entry> raw;
  // Room made before the list is held, so that the copy does not allocate
  // under it; when threads started meanwhile, more room and again.
  const detail::wait_stamp_reader clock;
  for (std::size_t room = detail::live_thread_count() + 16;; room *= 2) {
    raw.clear();
    raw.reserve(room);
    bool complete = true;
    detail::for_each_live_thread(
        [&](const detail::thread_data_base& record) {
          if (raw.size() == raw.capacity()) {
            complete = false;
          } else {
            raw.push_back(listed(record));
          }
        },
        // Under the list, which keeps the records alive.
        [&] {
          if (complete) read_records(raw, clock);
        });
    if (complete) break;
  }
  std::unordered_map<long, thread_id> by_platform_id;
  std::unordered_map<unsigned long long, long> platform_id_of;
  for (const raw_entry& entry : raw) {
    by_platform_id.emplace(entry.info.platform_id, entry.info.id);
    platform_id_of.emplace(detail::wait_holder::thread(entry.self).value, entry.info.platform_id);
  }
  std::vector<thread_info> out;
  out.reserve(raw.size());
  const detail::thread_name_reader names;
  for (raw_entry& entry : raw) {
    thread_info& info = entry.info;
    char name[64];
    names.read(entry.self, info.platform_id, name, sizeof(name));
    info.name = name;
    if (info.blocked) {
      wait_info& wait = info.wait;
      if (wait.object != nullptr) wait.label = label_of(wait.object);
      if (entry.holder.type == detail::wait_holder::by::thread) {
        wait.holder = thread_id(thread_of(entry.holder.value));
        const auto found = platform_id_of.find(entry.holder.value);
        if (found != platform_id_of.end()) wait.holder_platform_id = found->second;
      } else if (entry.holder.type == detail::wait_holder::by::platform_id) {
        wait.holder_platform_id = static_cast<long>(entry.holder.value);
        const auto found = by_platform_id.find(wait.holder_platform_id);
        if (found != by_platform_id.end()) wait.holder = found->second;
      }
    }
    out.push_back(std::move(info));
  }
  return out;
}

const char* to_string(wait_kind kind) noexcept {
  switch (kind) {
    case wait_kind::none:
      return "running";
    case wait_kind::condition:
      return "condition";
    case wait_kind::join:
      return "join";
    case wait_kind::sleep:
      return "sleep";
    case wait_kind::future:
      return "future";
    case wait_kind::mutex:
      return "mutex";
    case wait_kind::shared_mutex_shared:
      return "shared_mutex shared";
    case wait_kind::shared_mutex_exclusive:
      return "shared_mutex exclusive";
    case wait_kind::latch:
      return "latch";
    case wait_kind::barrier:
      return "barrier";
    case wait_kind::semaphore:
      return "semaphore";
    case wait_kind::queue_push:
      return "queue push";
    case wait_kind::queue_pop:
      return "queue pop";
    case wait_kind::pool:
      return "pool";
    case wait_kind::scope:
      return "scope";
    case wait_kind::io:
      return "I/O";
  }
  return "unknown";
}

const char* to_string(group_kind kind) noexcept {
  switch (kind) {
    case group_kind::none:
      return "none";
    case group_kind::pool:
      return "pool";
    case group_kind::scope:
      return "scope";
  }
  return "unknown";
}

}  // namespace debug
}  // namespace quorl
