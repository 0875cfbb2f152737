// SPDX-License-Identifier: Apache-2.0
// Internal: single-entry operations on the calling thread's storage.
#pragma once

#include "quorl/thread/detail/thread_data.hpp"

namespace quorl {
namespace detail {

// The calling thread's entry for `key`, or null. Never creates a record.
QUORL_LOCAL tss_data_node* find_tss_data(const void* key);
// Adds an entry (a present key is left unchanged), adopting a record for a
// thread without one.
QUORL_LOCAL void add_new_tss_node(const void* key, tss_data_node::cleanup_caller_t caller,
                                  tss_data_node::cleanup_func_t function, void* value);
// Removes the entry without running its cleanup; nothing if absent.
QUORL_LOCAL void erase_tss_node(const void* key);

}  // namespace detail
}  // namespace quorl
