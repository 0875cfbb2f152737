// platform_duration: a relative length of time as the platform's nanosleep
// takes it.
#pragma once

#include <cstdint>

namespace quorl {
namespace detail {

struct platform_duration {
  std::int64_t seconds;
  std::int64_t nanoseconds;  // 0 to 999,999,999
};

}  // namespace detail
}  // namespace quorl
