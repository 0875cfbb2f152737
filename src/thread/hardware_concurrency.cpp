// SPDX-License-Identifier: Apache-2.0
// The thread's processor counts, as the platform layer counts them.
#include "platform/processor_counts.hpp"
#include "quorl/thread/thread.hpp"

namespace quorl {

unsigned thread::hardware_concurrency() noexcept { return detail::online_processors(); }

unsigned thread::physical_concurrency() noexcept { return detail::physical_processors(); }

}  // namespace quorl
