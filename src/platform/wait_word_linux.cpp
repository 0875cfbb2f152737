// SPDX-License-Identifier: Apache-2.0
// The wait on a word as a private futex.
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "quorl/detail/wait_note.hpp"
#include "quorl/platform/detail/deadline.hpp"
#include "quorl/platform/detail/wait_word.hpp"

namespace quorl {
namespace detail {
namespace {

long futex(const wait_word* word, int op, std::uint32_t value, const timespec* deadline, std::uint32_t bits) {
  // std::atomic<uint32_t> has the size and alignment of the uint32_t the
  // kernel reads.
  return syscall(SYS_futex, reinterpret_cast<const std::uint32_t*>(word), op, value, deadline, nullptr, bits);
}

}  // namespace

int wait_on_word(const wait_word& word, std::uint32_t expected, const deadline& until, bool cancellable,
                 std::uint32_t mask) {
  // FUTEX_WAIT_BITSET takes an absolute deadline on the monotonic clock, or
  // on the real-time clock with FUTEX_CLOCK_REALTIME (then setting the clock
  // moves it, as a system_clock deadline should).
  int op = FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG;
  if (!until.is_none() && until.clock() == CLOCK_REALTIME) op |= FUTEX_CLOCK_REALTIME;
  // The futex call is no cancellation point of its own. As the C library
  // does around its blocking calls, cancellation turns asynchronous for the
  // call only: every instruction in that window leaves the caller's wait in
  // one state (registered, its lock released), which its unwinding handler
  // undoes.
  note_wait_sleeps();
  int old_type = PTHREAD_CANCEL_DEFERRED;
  if (cancellable) {
    // NOLINTNEXTLINE(concurrency-thread-canceltype-asynchronous): for the futex call only, as above
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, &old_type);
  }
  const long r = futex(&word, op, expected, until.when_or_null(), mask);
  const int error = r == 0 ? 0 : errno;
  if (cancellable) pthread_setcanceltype(old_type, &old_type);
  if (r == 0 || error == EAGAIN || error == EINTR) return 0;
  return error;
}

void wake_word(const wait_word* word, int count, std::uint32_t mask) noexcept {
  futex(word, FUTEX_WAKE_BITSET | FUTEX_PRIVATE_FLAG, static_cast<std::uint32_t>(count), nullptr, mask);
}

}  // namespace detail
}  // namespace quorl
