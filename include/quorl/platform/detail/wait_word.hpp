// SPDX-License-Identifier: Apache-2.0
// The platform's wait on a 32-bit word, and the wake beside it: the only
// blocking primitive under quorl's condition variable. On Linux a private
// futex; elsewhere (and on Linux with QUORL_PORTABLE_WAIT_WORD) a table of
// parked waiters keyed by the word's address.
// A wake names the word by its address only and reads nothing of it, so a
// wake that arrives after the word's memory was freed is harmless.
#pragma once

#include <atomic>
#include <cstdint>

#include "quorl/detail/config.hpp"

namespace quorl {
namespace detail {

using wait_word = std::atomic<std::uint32_t>;

// Defined in quorl/platform/detail/deadline.hpp, which callers of wait_on_word
// include; declared only here, so this header stays free of <chrono>.
class deadline;

// Sleepers carry a wake mask: a wake reaches the sleepers whose mask shares
// a bit with its own. Notifications use every bit; an interrupter uses the
// one bit of the thread it wakes (wake_bit_of its record), so interrupting
// one of many waiters of a condition leaves the others asleep.
constexpr std::uint32_t every_waiter = 0xffffffffu;
inline std::uint32_t wake_bit_of(const void* owner) noexcept {
  // Records are heap blocks of a few hundred bytes: bits 6 to 10 of their
  // address tell neighbours apart.
  return 1u << ((reinterpret_cast<std::uintptr_t>(owner) >> 6) & 31u);
}

// Sleeps while `*word == expected`, until woken (by a wake whose mask meets
// `mask`) or `until` passed (never for deadline::none()). Returns 0 when
// woken, when the word differed or when a signal cut the sleep short
// (callers re-test), ETIMEDOUT when the deadline passed, or the platform's
// error number. With `cancellable`, the
// sleep is a cancellation point of the platform thread (pthread_cancel
// unwinds out of this call). Internal to the library: the primitives'
// blocking paths call it from src/, never from a header.
QUORL_LOCAL int wait_on_word(const wait_word& word, std::uint32_t expected, const deadline& until,
                             bool cancellable, std::uint32_t mask = every_waiter);
// Wakes up to `count` sleepers on `word` (INT32_MAX: all) whose mask meets
// `mask`. Never fails.
QUORL_API void wake_word(const wait_word* word, int count, std::uint32_t mask = every_waiter) noexcept;

}  // namespace detail
}  // namespace quorl
