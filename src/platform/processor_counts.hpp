// SPDX-License-Identifier: Apache-2.0
// The platform's processor counts, defined once per platform
// (concurrency_linux.cpp, concurrency_macos.cpp): what
// thread::hardware_concurrency() and physical_concurrency() report, and the
// count the thread pool sizes itself by. Each is 0 when the platform cannot
// tell.
#pragma once

namespace quorl {
namespace detail {

// The logical processors online.
unsigned online_processors() noexcept;
// The distinct physical cores.
unsigned physical_processors() noexcept;
// The processors in the process's affinity mask (on Linux; where the
// platform has no such mask, online_processors()).
unsigned affinity_concurrency() noexcept;

}  // namespace detail
}  // namespace quorl
