// SPDX-License-Identifier: Apache-2.0
// The snapshot of running threads: a copy of each listed record's published
// state under the list's mutex, then names, labels and holders filled in
// without it.
#include "quorl/debug/threads.hpp"

#include <type_traits>
#include <unordered_map>

#include "platform/thread_identity.hpp"
#include "quorl/debug/label.hpp"
#include "quorl/platform/yield.hpp"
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
};

// The holder of the object of the wait that `state` published as `seen`:
// read only while the waiter is held in that wait (thread/thread_debug.cpp).
detail::wait_holder read_holder(const detail::thread_debug_state& state, std::uint32_t seen,
                                detail::holder_reader holder, const void* object) noexcept {
  std::atomic<std::uint32_t>& readers = state.holder_readers;
  readers.fetch_add(1);
  const detail::wait_holder found = state.sequence.load() == seen ? holder(object) : detail::wait_holder{};
  readers.fetch_sub(1);
  return found;
}

// The reader's half of the sequence lock (thread/thread_debug.cpp): retried
// until the count was even and unchanged around the reads.
void read_wait(const detail::thread_debug_state& state, raw_entry& entry) noexcept {
  wait_info& wait = entry.info.wait;
  for (;;) {
    const std::uint32_t before = state.sequence.load(std::memory_order_acquire);
    if ((before & 1) == 0) {
      wait.kind = state.kind.load(std::memory_order_relaxed);
      wait.object = state.object.load(std::memory_order_relaxed);
      const std::int64_t since = state.since.load(std::memory_order_relaxed);
      const detail::holder_reader holder = state.holder.load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (state.sequence.load(std::memory_order_relaxed) == before) {
        if (holder != nullptr && wait.kind != wait_kind::none)
          entry.holder = read_holder(state, before, holder, wait.object);
        wait.since = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(since));
        entry.info.wait_serial = before;
        entry.info.blocked = wait.kind != wait_kind::none;
        return;
      }
    }
    this_thread::yield();
  }
}

raw_entry read_record(const detail::thread_data_base& record) noexcept {
  const detail::thread_debug_state& state = record.debug;
  raw_entry entry{};
  entry.self = state.self;
  entry.info.id = thread_id(state.self);
  entry.info.platform_id = state.platform_id;
  read_wait(state, entry);
  entry.info.interruption_pending = record.interruption_pending.load(std::memory_order_relaxed);
  entry.info.interruption_enabled = state.interruption_enabled.load(std::memory_order_relaxed);
  entry.info.group = state.group_kind.load(std::memory_order_relaxed);
  entry.info.group_object = state.group.load(std::memory_order_relaxed);
  entry.info.producing = state.producing.load(std::memory_order_relaxed);
  return entry;
}

}  // namespace

std::vector<thread_info> threads() {
  std::vector<raw_entry> raw;
  {
    // Room made before the list is held, so that the copy does not allocate
    // under it; threads that started meanwhile make it grow once more.
    std::size_t count = 0;
    detail::for_each_live_thread([&count](const detail::thread_data_base&) { ++count; });
    raw.reserve(count + 16);
    detail::for_each_live_thread([&raw](const detail::thread_data_base& record) {
      if (raw.size() < raw.capacity()) raw.push_back(read_record(record));
    });
  }
  std::unordered_map<long, thread_id> by_platform_id;
  std::unordered_map<unsigned long long, long> platform_id_of;
  for (const raw_entry& entry : raw) {
    by_platform_id.emplace(entry.info.platform_id, entry.info.id);
    platform_id_of.emplace(detail::wait_holder::thread(entry.self).value, entry.info.platform_id);
  }
  std::vector<thread_info> out;
  out.reserve(raw.size());
  for (raw_entry& entry : raw) {
    thread_info& info = entry.info;
    char name[64];
    detail::thread_name_of(entry.self, info.platform_id, name, sizeof(name));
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
