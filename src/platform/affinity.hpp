// SPDX-License-Identifier: Apache-2.0
// The number of processors the calling process may run on, for the thread
// pool's default size; defined beside the platform's processor counts.
#pragma once

namespace quorl {
namespace detail {

// The processors in the process's affinity mask (on Linux; where the
// platform has no such mask, thread::hardware_concurrency()); 0 when the
// platform cannot tell.
unsigned affinity_concurrency() noexcept;

}  // namespace detail
}  // namespace quorl
