// SPDX-License-Identifier: Apache-2.0
// Once regions. One process-wide mutex and condition serve every flag; the
// mutex is held only for the short tests and stores, never while an
// initialisation runs. Both are statically initialised and never destroyed.
// Fork handlers hold the mutex across fork(), so that no child gets a copy
// locked by a thread it does not have; the child starts with both fresh (the
// waiters of the copied condition do not exist in it).
#include <pthread.h>

#include "quorl/once/once_flag.hpp"

namespace quorl {
namespace thread_detail {
namespace {

pthread_mutex_t once_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t once_cv = PTHREAD_COND_INITIALIZER;

constexpr std::uint32_t not_started = 0;
constexpr std::uint32_t in_progress = 1;
constexpr std::uint32_t done = 2;

// Holds once_mutex for a scope, also while unwinding out of the wait.
class once_mutex_hold {
 public:
  once_mutex_hold() noexcept { pthread_mutex_lock(&once_mutex); }
  ~once_mutex_hold() { pthread_mutex_unlock(&once_mutex); }
  once_mutex_hold(const once_mutex_hold&) = delete;
  once_mutex_hold& operator=(const once_mutex_hold&) = delete;
};

void finish_region(once_flag& flag, std::uint32_t outcome) noexcept {
  pthread_mutex_lock(&once_mutex);
  // Release: pairs with the acquire fast path of enter_once_region.
  flag.state.store(outcome, std::memory_order_release);
  pthread_mutex_unlock(&once_mutex);
  pthread_cond_broadcast(&once_cv);
}

void lock_before_fork() noexcept { pthread_mutex_lock(&once_mutex); }
void unlock_in_parent() noexcept { pthread_mutex_unlock(&once_mutex); }
void renew_in_child() noexcept {
  pthread_mutex_init(&once_mutex, nullptr);
  pthread_cond_init(&once_cv, nullptr);
}

[[maybe_unused]] const int fork_handlers =
    pthread_atfork(&lock_before_fork, &unlock_in_parent, &renew_in_child);

}  // namespace

bool enter_once_region(once_flag& flag) {
  // Acquire: a thread that sees "done" sees everything the initialisation wrote.
  if (flag.state.load(std::memory_order_acquire) == done) return false;
  once_mutex_hold hold;
  if (flag.state.load(std::memory_order_acquire) == done) return false;
  for (;;) {
    std::uint32_t seen = not_started;
    if (flag.state.compare_exchange_strong(seen, in_progress)) return true;
    if (seen == done) return false;
    pthread_cond_wait(&once_cv, &once_mutex);
  }
}

void commit_once_region(once_flag& flag) noexcept { finish_region(flag, done); }

void rollback_once_region(once_flag& flag) noexcept { finish_region(flag, not_started); }

}  // namespace thread_detail
}  // namespace quorl
