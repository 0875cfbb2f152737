// SPDX-License-Identifier: Apache-2.0
// The wait on a word where the platform has no futex: waiters park in one
// of a fixed table of buckets (a mutex and a condition each) chosen by the
// word's address. A waker takes the bucket's mutex and broadcasts; it never
// reads the word, so the word may be gone by then. A waiter compares the
// word under the bucket's mutex, and every change of a word that a waker
// reports is made before the waker takes that mutex, so no wake is lost.
#include <pthread.h>

#include <cerrno>
#include <cstdint>

#include "quorl/detail/wait_note.hpp"
#include "quorl/platform/detail/chrono.hpp"
#include "quorl/platform/detail/deadline.hpp"
#include "quorl/platform/detail/wait_word.hpp"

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

// Holds a bucket's mutex for its scope. A thread cancelled in the bucket's
// condition wait unwinds holding the mutex again; the destructor, run by
// the unwinding, lets it go so the bucket's other words still work.
class bucket_hold {
 public:
  explicit bucket_hold(bucket& b) : held(b) { pthread_mutex_lock(&held.mutex); }
  bucket_hold(const bucket_hold&) = delete;
  bucket_hold& operator=(const bucket_hold&) = delete;
  ~bucket_hold() { pthread_mutex_unlock(&held.mutex); }

 private:
  bucket& held;
};

// Sleeps on the bucket's condition until woken or `until` passed.
// REQUIRES: the bucket's mutex is held.
int sleep_in_bucket(bucket& b, const deadline& until) {
  if (until.is_none()) return pthread_cond_wait(&b.cond, &b.mutex);
  if (until.clock() == CLOCK_REALTIME) return pthread_cond_timedwait(&b.cond, &b.mutex, &until.when());
  // No per-call clock: wait for the real-time equivalent of the time left;
  // an early timeout is reported as a wake-up, so the caller re-tests
  // against the unchanged monotonic deadline.
  const std::chrono::nanoseconds left = until.remaining();
  if (left == std::chrono::nanoseconds::zero()) return ETIMEDOUT;
  const real_platform_timepoint slice = real_deadline_after(left);
  const int r = pthread_cond_timedwait(&b.cond, &b.mutex, &slice.absolute_time);
  return r == ETIMEDOUT && !until.passed() ? 0 : r;
}

}  // namespace

// The buckets wake every sleeper of a word: masks only narrow a wake, and a
// wider one is a spurious wake-up, which callers allow.
int wait_on_word(const wait_word& word, std::uint32_t expected, const deadline& until, bool cancellable,
                 std::uint32_t) {
  bucket& b = bucket_of(&word);
  note_wait_sleeps();
  int old_state = PTHREAD_CANCEL_ENABLE;
  if (!cancellable) pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_state);
  int r = 0;
  {
    const bucket_hold hold(b);
    if (word.load() == expected) r = sleep_in_bucket(b, until);
  }
  if (!cancellable) pthread_setcancelstate(old_state, &old_state);
  return r == EINTR ? 0 : r;
}

void wake_word(const wait_word* word, int, std::uint32_t) noexcept {
  bucket& b = bucket_of(word);
  const bucket_hold hold(b);
  pthread_cond_broadcast(&b.cond);
}

}  // namespace detail
}  // namespace quorl
