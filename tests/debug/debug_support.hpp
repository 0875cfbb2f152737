// SPDX-License-Identifier: Apache-2.0
// Helpers of the debugging views' tests: waiting, bounded, until a snapshot
// shows a fact (a thread blocked in a given wait), which is the handshake
// for "the other thread is blocked now".
#pragma once

#include <chrono>
#include <optional>

#include "quorl/debug/deadlocks.hpp"
#include "quorl/debug/threads.hpp"
#include "quorl/platform/yield.hpp"
#include "support/handshake.hpp"

namespace debug_support {

// The entry of thread `id` once `fits(entry)` holds for it, or nothing
// after the guard timeout.
template <class Fits>
std::optional<quorl::debug::thread_info> await_entry(quorl::thread_id id, Fits fits) {
  const auto give_up = std::chrono::steady_clock::now() + test_support::guard_timeout;
  while (std::chrono::steady_clock::now() < give_up) {
    for (const quorl::debug::thread_info& t : quorl::debug::threads()) {
      if (t.id == id && fits(t)) return t;
    }
    quorl::this_thread::yield();
  }
  return std::nullopt;
}

// The entry of thread `id` once it is blocked in a wait of `kind` on `object`.
inline std::optional<quorl::debug::thread_info> await_blocked(quorl::thread_id id,
                                                              quorl::debug::wait_kind kind,
                                                              const void* object) {
  return await_entry(id, [&](const quorl::debug::thread_info& t) {
    return t.blocked && t.wait.kind == kind && t.wait.object == object;
  });
}

// The deadlocks once there are `count` of them, or what was found last.
inline std::vector<quorl::debug::deadlock> await_deadlocks(std::size_t count) {
  const auto give_up = std::chrono::steady_clock::now() + test_support::guard_timeout;
  std::vector<quorl::debug::deadlock> found;
  while (std::chrono::steady_clock::now() < give_up) {
    found = quorl::debug::find_deadlocks();
    if (found.size() >= count) break;
    quorl::this_thread::yield();
  }
  return found;
}

}  // namespace debug_support
