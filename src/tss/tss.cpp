// SPDX-License-Identifier: Apache-2.0
// Thread-specific storage: entries live in the calling thread's record, in
// an ordered map by key. Only adding an entry creates a record.
#include <atomic>
#include <cstdint>
#include <functional>

#include "quorl/tss/tss_data.hpp"
#include "thread/registry.hpp"
#include "tss/tss_nodes.hpp"

namespace quorl {
namespace detail {
namespace {

// The entry for `key` in `record`'s map, or the map's end.
auto lookup(thread_data_base& record, const void* key) {
  auto& slots = record.storage_slots;
  const auto found = slots.lower_bound(key);
  return (found != slots.end() && !std::less<const void*>()(key, found->first)) ? found : slots.end();
}

}  // namespace

tss_data_node* find_tss_data(const void* key) {
  thread_data_base* const record = get_current_thread_data();
  if (record == nullptr || record->storage_slots.empty()) return nullptr;
  const auto found = lookup(*record, key);
  return found != record->storage_slots.end() ? &found->second : nullptr;
}

void add_new_tss_node(const void* key, tss_data_node::cleanup_caller_t caller,
                      tss_data_node::cleanup_func_t function, void* value) {
  thread_data_base* const record = get_or_make_current_thread_data();
  record->storage_slots.emplace(key, tss_data_node{caller, function, value});
}

void erase_tss_node(const void* key) {
  thread_data_base* const record = get_current_thread_data();
  if (record == nullptr || record->storage_slots.empty()) return;
  const auto found = lookup(*record, key);
  if (found != record->storage_slots.end()) record->storage_slots.erase(found);
}

void* get_tss_data(const void* key) {
  const tss_data_node* const node = find_tss_data(key);
  return node != nullptr ? node->stored_value : nullptr;
}

void set_tss_data(const void* key, tss_data_node::cleanup_caller_t caller,
                  tss_data_node::cleanup_func_t function, void* value, bool cleanup_existing) {
  tss_data_node* const node = find_tss_data(key);
  if (node == nullptr) {
    if (function != nullptr || value != nullptr) add_new_tss_node(key, caller, function, value);
    return;
  }
  const tss_data_node old = *node;
  if (function == nullptr && value == nullptr) {
    erase_tss_node(key);
  } else {
    *node = tss_data_node{caller, function, value};
  }
  // Last, as std::unique_ptr::reset does: a cleanup that uses the same key
  // finds the new contents, not the value it is cleaning up.
  if (cleanup_existing && old.cleanup_function != nullptr && old.stored_value != nullptr) {
    old.cleanup_caller(old.cleanup_function, old.stored_value);
  }
}

const void* new_tss_key() noexcept {
  static std::atomic<std::uintptr_t> last_key{0};
  // Relaxed: only uniqueness and increase are needed, which the counter itself gives.
  // An opaque number, compared and never dereferenced.
  return reinterpret_cast<const void*>(  // NOLINT(performance-no-int-to-ptr)
      last_key.fetch_add(1, std::memory_order_relaxed) + 1);
}

}  // namespace detail
}  // namespace quorl
