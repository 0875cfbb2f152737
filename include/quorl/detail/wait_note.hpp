// SPDX-License-Identifier: Apache-2.0
// The wait description a blocking call publishes in its thread's record for
// the debugging views (quorl/debug): what kind of wait, on which object,
// and who holds that object when the primitive knows it. One wait_note line
// sits at each blocking slow path; fast paths publish nothing.
#pragma once

#include "quorl/detail/config.hpp"

namespace quorl {
namespace detail {

// What a blocked thread waits in. The waits on a group (pool, scope) are
// held by the group's threads; a future's wait by the thread running its
// task (see thread_debug_state::producing).
enum class wait_kind : unsigned char {
  none,
  condition,
  join,
  sleep,
  future,
  mutex,
  shared_mutex_shared,
  shared_mutex_exclusive,
  latch,
  barrier,
  semaphore,
  queue_push,
  queue_pop,
  pool,
  scope,
  io,
};

// The thread that holds what a wait waits for: by its pthread_t, or by its
// platform thread id (the POSIX mutexes keep that one).
struct wait_holder {
  enum class by : unsigned char { none, thread, platform_id };
  by type = by::none;
  unsigned long long value = 0;

  // `t` is a pthread_t.
  template <class Thread>
  static wait_holder thread(Thread t) noexcept {
    return {by::thread, value_of(t)};
  }

 private:
  // pthread_t is an integer on some platforms and a pointer on others.
  static unsigned long long value_of(unsigned long t) noexcept { return t; }
  template <class T>
  static unsigned long long value_of(T* t) noexcept {
    return reinterpret_cast<__UINTPTR_TYPE__>(t);
  }
};

// Reads the current holder of `object` (the object a wait published). A
// reader of the wait calls it only while the waiter cannot leave its wait,
// so the object is alive; it must only load words of the object.
using holder_reader = wait_holder (*)(const void* object) noexcept;

// Publishes a wait in the calling thread's record: true when it did, false
// when the thread has no record or an enclosing call published its wait
// already (the outer, more specific wait is kept). Never blocks, never throws.
QUORL_API bool publish_wait(wait_kind kind, const void* object, holder_reader holder) noexcept;
// Clears the wait published by the publish_wait that returned true; waits
// for a reader that is reading the holder from the object.
QUORL_API void retract_wait() noexcept;
// The holder of the POSIX mutex `native` (a pthread_mutex_t*) as the
// platform reports it; none where the platform does not say.
QUORL_API wait_holder mutex_holder(const void* native) noexcept;

// Publishes a wait for its scope.
class wait_note {
 public:
  wait_note(wait_kind kind, const void* object, holder_reader holder = nullptr) noexcept
      : published(publish_wait(kind, object, holder)) {}
  wait_note(const wait_note&) = delete;
  wait_note& operator=(const wait_note&) = delete;
  ~wait_note() {
    if (published) retract_wait();
  }

 private:
  bool published;
};

}  // namespace detail
}  // namespace quorl
