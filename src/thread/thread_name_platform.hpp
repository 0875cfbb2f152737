// SPDX-License-Identifier: Apache-2.0
// Naming the calling thread on each platform: Linux names any thread by
// handle, macOS only the calling one.
#pragma once

#include <pthread.h>

namespace quorl {
namespace detail {

// Names the calling thread; returns 0 or the platform's error number.
// REQUIRES: `name` fits the platform's limit.
inline int set_own_thread_name(const char* name) noexcept {
#if defined(__APPLE__)
  return pthread_setname_np(name);
#else
  return pthread_setname_np(pthread_self(), name);
#endif
}

}  // namespace detail
}  // namespace quorl
