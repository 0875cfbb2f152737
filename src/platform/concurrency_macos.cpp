// SPDX-License-Identifier: Apache-2.0
// Processor counts on macOS, through sysctlbyname.
#include <sys/sysctl.h>
#include <sys/types.h>

#include <cstdint>

#include "platform/processor_counts.hpp"

namespace quorl {
namespace {

unsigned query(const char* name) noexcept {
  std::int32_t value = 0;
  size_t size = sizeof(value);
  if (sysctlbyname(name, &value, &size, nullptr, 0) != 0) return 0;
  return static_cast<unsigned>(value);
}

}  // namespace

unsigned detail::online_processors() noexcept { return query("hw.ncpu"); }

unsigned detail::physical_processors() noexcept { return query("hw.physicalcpu"); }

// macOS has no affinity mask to narrow the count.
unsigned detail::affinity_concurrency() noexcept { return online_processors(); }

}  // namespace quorl
