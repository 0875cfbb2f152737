// SPDX-License-Identifier: Apache-2.0
// Processor counts on macOS, through sysctlbyname.
#include <sys/sysctl.h>
#include <sys/types.h>

#include <cstdint>

#include "quorl/thread/thread.hpp"

namespace quorl {
namespace {

unsigned query(const char* name) noexcept {
  std::int32_t value = 0;
  size_t size = sizeof(value);
  if (sysctlbyname(name, &value, &size, nullptr, 0) != 0) return 0;
  return static_cast<unsigned>(value);
}

}  // namespace

unsigned thread::hardware_concurrency() noexcept { return query("hw.ncpu"); }

unsigned thread::physical_concurrency() noexcept { return query("hw.physicalcpu"); }

}  // namespace quorl
