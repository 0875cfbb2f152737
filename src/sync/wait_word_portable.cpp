// The wait on a word where the platform has no futex: waiters park in one
// of a fixed table of buckets (a mutex and a condition each) chosen by the
// word's address. A waker takes the bucket's mutex and broadcasts; it never
// reads the word, so the word may be gone by then. A waiter compares the
// word under the bucket's mutex, and every change of a word that a waker
// reports is made before the waker takes that mutex, so no wake is lost.
#include <pthread.h>

#include <cerrno>
#include <cstdint>

#include "quorl/sync/detail/chrono.hpp"
#include "quorl/sync/detail/wait_word.hpp"

namespace quorl {
namespace detail {
namespace {

struct bucket {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
};

bucket buckets[64];

bucket& bucket_of(const wait_word* word) {
  const auto address = reinterpret_cast<std::uintptr_t>(word);
  return buckets[(address >> 4) % (sizeof buckets / sizeof buckets[0])];
}

}  // namespace

// The buckets wake every sleeper of a word: masks only narrow a wake, and a
// wider one is a spurious wake-up, which callers allow.
int wait_on_word(const wait_word& word, std::uint32_t expected, word_deadline deadline, bool cancellable,
                 std::uint32_t) {
  bucket& b = bucket_of(&word);
  int old_state = PTHREAD_CANCEL_ENABLE;
  if (!cancellable) pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_state);
  pthread_mutex_lock(&b.mutex);
  int r = 0;
  if (word.load() == expected) {
    if (deadline.at == nullptr) {
      r = pthread_cond_wait(&b.cond, &b.mutex);
    } else if (deadline.clock == CLOCK_REALTIME) {
      r = pthread_cond_timedwait(&b.cond, &b.mutex, deadline.at);
    } else {
      // No per-call clock: wait for the real-time equivalent of the time
      // left; an early timeout is reported as a wake-up, so the caller
      // re-tests against the unchanged monotonic deadline.
      const std::chrono::nanoseconds left = to_nanoseconds(*deadline.at) - clock_now(CLOCK_MONOTONIC);
      if (left <= std::chrono::nanoseconds::zero()) {
        r = ETIMEDOUT;
      } else {
        const real_platform_timepoint slice = real_deadline_after(left);
        r = pthread_cond_timedwait(&b.cond, &b.mutex, &slice.absolute_time);
        if (r == ETIMEDOUT && clock_now(CLOCK_MONOTONIC) < to_nanoseconds(*deadline.at)) r = 0;
      }
    }
  }
  pthread_mutex_unlock(&b.mutex);
  if (!cancellable) pthread_setcancelstate(old_state, &old_state);
  return r == EINTR ? 0 : r;
}

void wake_word(const wait_word* word, int, std::uint32_t) noexcept {
  bucket& b = bucket_of(word);
  pthread_mutex_lock(&b.mutex);
  pthread_cond_broadcast(&b.cond);
  pthread_mutex_unlock(&b.mutex);
}

}  // namespace detail
}  // namespace quorl
