// SPDX-License-Identifier: Apache-2.0
// Thread-specific storage by key: one untyped value per key per thread, with
// an optional cleanup run on replacement and at the thread's end. Every
// operation concerns the calling thread only and takes no lock.
#pragma once

#include "quorl/detail/config.hpp"
#include "quorl/thread/detail/thread_data.hpp"

namespace quorl {
namespace detail {

// Keys are addresses of objects, or keys made by new_tss_key.
//
// A key that no earlier call returned: a small number, never the address of
// an object. Later keys compare greater, so a thread's entries made with
// them are torn down in the order their keys were made. Thread-safe.
QUORL_API const void* new_tss_key() noexcept;

// The calling thread's value for `key`, or null. Never creates a record.
QUORL_API void* get_tss_data(const void* key);

// Sets, replaces or removes the calling thread's entry for `key`. With
// `cleanup_existing`, the old value's cleanup runs after the entry has been
// changed (if it had both a function and a value), so a cleanup that uses
// `key` sees the new contents. A null function and a null value remove the
// entry. Only adding an entry creates a record (an adopted one). Throws
// std::bad_alloc, thread_resource_error when a record cannot be adopted, or
// what the old cleanup throws (the entry then holds the new contents).
QUORL_API void set_tss_data(const void* key, tss_data_node::cleanup_caller_t caller,
                            tss_data_node::cleanup_func_t function, void* value, bool cleanup_existing);

}  // namespace detail
}  // namespace quorl
