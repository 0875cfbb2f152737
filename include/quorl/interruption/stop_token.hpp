// SPDX-License-Identifier: Apache-2.0
// this_thread::get_stop_token() (C++20 builds): a std::stop_token that is
// requested when the calling thread is interrupted, so that
// std::condition_variable_any, std::jthread-style loops and other
// stop-token-aware code cooperate with quorl's interruption. Built on
// interruption_callback; nothing of it is compiled into the library.
#pragma once

#if __cplusplus >= 202002L && __has_include(<stop_token>)

#include <optional>
#include <stop_token>

#include "quorl/interruption/interruption.hpp"
#include "quorl/interruption/interruption_callback.hpp"

namespace quorl {
namespace this_thread {
namespace stop_token_detail {

// A stop source requested by the next interrupt() of its thread.
struct interruption_stop_source {
  struct request_stop {
    std::stop_source* source;
    void operator()() noexcept { source->request_stop(); }
  };

  std::stop_source source;
  interruption_callback<request_stop> on_interrupt{request_stop{&source}};
};

}  // namespace stop_token_detail

/// A token of the calling thread that is requested once the thread is
/// interrupted (also when it is masked; a request already pending when the
/// token's source is made requests it at once). A token that was requested
/// stays so; once the request has been delivered (or cleared), the next call
/// returns a fresh, unrequested token, so each interruption reaches the
/// tokens handed out before it. Not an interruption point. On a thread
/// without a record the token is never requested. Throws std::bad_alloc.
inline std::stop_token get_stop_token() {
  thread_local std::optional<stop_token_detail::interruption_stop_source> current;
  if (!current || (current->source.stop_requested() && !interruption_requested())) current.emplace();
  return current->source.get_token();
}

}  // namespace this_thread
}  // namespace quorl

#endif
