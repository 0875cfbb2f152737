// SPDX-License-Identifier: Apache-2.0
// this_thread::yield: the platform's offer of the processor, for the brief
// polls of the primitives. Light enough for any header of the library.
#pragma once

#include "quorl/detail/config.hpp"

namespace quorl {
namespace this_thread {

/// Offers the processor to other threads. Not an interruption point.
QUORL_API void yield() noexcept;

}  // namespace this_thread
}  // namespace quorl
