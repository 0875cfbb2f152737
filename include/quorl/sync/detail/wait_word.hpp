// The platform's wait on a 32-bit word, and the wake beside it: the only
// blocking primitive under quorl's condition variable. On Linux a private
// futex; elsewhere a table of parked waiters keyed by the word's address.
// A wake names the word by its address only and reads nothing of it, so a
// wake that arrives after the word's memory was freed is harmless.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>

#include "quorl/detail/config.hpp"

namespace quorl {
namespace detail {

using wait_word = std::atomic<std::uint32_t>;

// An absolute deadline of a wait, or none (clock ignored when `at` is null).
struct word_deadline {
  const timespec* at;  // null: no deadline
  clockid_t clock;     // CLOCK_MONOTONIC or CLOCK_REALTIME
};

// Sleeps while `*word == expected`, until woken or `deadline` passed.
// Returns 0 when woken, when the word differed or when a signal cut the
// sleep short (callers re-test), ETIMEDOUT when the deadline passed, or the
// platform's error number. With `cancellable`, the sleep is a cancellation
// point of the platform thread (pthread_cancel unwinds out of this call).
QUORL_API int wait_on_word(const wait_word& word, std::uint32_t expected, word_deadline deadline,
                           bool cancellable);
// Wakes up to `count` sleepers on `word` (INT32_MAX: all). Never fails.
QUORL_API void wake_word(const wait_word* word, int count) noexcept;

}  // namespace detail
}  // namespace quorl
