// SPDX-License-Identifier: Apache-2.0
// How a quorl::io call delivers a request it took: the library's path of the
// call returns a value that no call returns, and the inline form throws
// thread_interrupted. The exception then starts in the caller's own frame
// instead of unwinding the library's frames first, which is most of the time
// an interrupted call takes to reach its handler.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

#include "quorl/system/thread_interrupted.hpp"

namespace quorl {
namespace io_detail {

// What a call returns when it took a pending request (the call did nothing
// else): a count no call transfers, and a descriptor or result no call gives.
constexpr std::size_t interrupted_count = SIZE_MAX;
constexpr int interrupted_result = INT_MIN;

// `r`, or thread_interrupted when it says the call took a request.
inline std::size_t delivered(std::size_t r) {
  if (r == interrupted_count) throw thread_interrupted();
  return r;
}
inline int delivered(int r) {
  if (r == interrupted_result) throw thread_interrupted();
  return r;
}

}  // namespace io_detail
}  // namespace quorl
