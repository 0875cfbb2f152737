// SPDX-License-Identifier: Apache-2.0
// Internal: the current-thread registry.
#pragma once

#include "quorl/thread/detail/thread_data.hpp"

namespace quorl {
namespace detail {

// Creates the registry key on first use: 0, or the platform's error number
// when it refuses (a later call tries again).
QUORL_LOCAL int ensure_registry_key();
// Makes `record` (may be null) the calling thread's entry. Owns nothing.
// REQUIRES: for a non-null record, ensure_registry_key() returned 0.
QUORL_LOCAL void set_current_thread_data(thread_data_base* record);
// Creates, registers and returns an adopted record for a thread without one.
// Throws thread_resource_error when the key cannot be made, std::bad_alloc;
// then nothing is registered.
QUORL_LOCAL thread_data_base* make_external_thread_data();
// The calling thread's record, adopting one if there is none.
QUORL_LOCAL thread_data_base* get_or_make_current_thread_data();

}  // namespace detail
}  // namespace quorl
