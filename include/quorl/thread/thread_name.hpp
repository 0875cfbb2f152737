// SPDX-License-Identifier: Apache-2.0
// Thread names as debuggers, top -H and /proc/self/task/*/comm show them.
// Linux keeps 15 bytes of a name: longer names are cut at a UTF-8 character
// boundary, never refused. Threads started with a named thread_attributes
// carry their name before their function runs.
//
// Thread-safety: both operations concern the calling thread only.
#pragma once

#include <string>
#include <string_view>

#include "quorl/detail/config.hpp"

namespace quorl {
namespace this_thread {

/// Names the calling thread `name`, cut to the platform's limit (15 bytes on
/// Linux) at a character boundary; a zero byte ends the name. On the main
/// thread this renames the process as ps, top and pgrep see it (Linux shows
/// the main thread's name as the process's `/proc/<pid>/comm`). Not an
/// interruption point. Throws thread_resource_error with the platform's
/// error number if the platform refuses.
QUORL_API void set_name(std::string_view name);

/// The calling thread's name as the platform holds it: the name given by
/// set_name or the attributes it was started with, else the one it inherited
/// (the process name for the main thread). Not an interruption point. Throws
/// thread_resource_error with the platform's error number if the platform
/// cannot tell, and std::bad_alloc.
QUORL_API std::string get_name();

}  // namespace this_thread
}  // namespace quorl
