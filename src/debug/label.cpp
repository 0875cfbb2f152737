// SPDX-License-Identifier: Apache-2.0
// The labels' side table: one map under one mutex, read only by the dumps.
#include "quorl/debug/label.hpp"

#include <unordered_map>

#include "quorl/sync/mutex.hpp"
#include "quorl/sync/unique_lock.hpp"

namespace quorl {
namespace debug {
namespace {

struct label_table {
  mutex guard;
  std::unordered_map<const void*, std::string> labels QUORL_GUARDED_BY(guard);
};

// Never destroyed: threads may label and dump after static destruction.
label_table& table() {
  static label_table* const t = new label_table;
  return *t;
}

}  // namespace

void label(const void* object, std::string_view text) {
  label_table& t = table();
  if (text.empty()) {
    lock_guard<mutex> hold(t.guard);
    t.labels.erase(object);
    return;
  }
  std::string copy(text);
  lock_guard<mutex> hold(t.guard);
  t.labels[object] = std::move(copy);
}

std::string label_of(const void* object) {
  label_table& t = table();
  lock_guard<mutex> hold(t.guard);
  const auto found = t.labels.find(object);
  return found != t.labels.end() ? found->second : std::string();
}

}  // namespace debug
}  // namespace quorl
