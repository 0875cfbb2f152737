// SPDX-License-Identifier: Apache-2.0
// How a thread pool's idle workers search, sleep and are woken (checked in
// models/pool_sleep.pml). The sleeping and the waking are defined out of
// line, in src/exec/pool_sleepers.cpp.
//
// A worker with nothing of its own to run becomes a *searcher* while it
// looks at the other queues, then either finds work or *parks*. One word,
// `state`, counts both: searchers in its low half, parked workers in its
// high half. A pusher wakes a parked worker only when nobody searches, so
// that a burst of jobs costs no futex call while a worker is already on its
// way; in exchange every searcher hands over when it stops:
//   pusher:    publish the job (sequentially consistent: a deque's bottom,
//              the injection queue's length); read `state`; no searcher and
//              a parked worker: wake_one()
//   wake_one:  under `guard`, unless someone searches now: unlist a parked
//              worker, count it a searcher (not parked) in one step, set its
//              word and wake it
//   found:     end_search(); if it was the last searcher, look at every
//              queue: anything still queued, notify() (the job it found had
//              company, whose pushers saw it searching)
//   no work:   park(): under `guard`, list itself and move its count from
//              searching to parked in one step; if it was the last searcher,
//              look at every queue once more, and the pool's closed flag;
//              found something: unpark() (unlist itself, or it was picked
//              already) and search again; else sleep() until picked
// The state and the queues' lengths are sequentially consistent, so of a
// last searcher's `park; look again` and a pusher's `publish; read state`
// at least one sees the other: the searcher finds the job, or the pusher
// sees nobody searching and wakes a parked worker. A pusher that saw a
// searcher leaves the job to it: that searcher finds it, or, as the last
// one, sees it in the look after end_search() (and wakes a worker for it)
// or in its second look after park(); the same pairing of `state` with the
// lengths makes each of those looks see every job whose pusher saw it
// searching. A worker that is not a searcher (it runs its own deque) is
// never counted.
#pragma once

#include <atomic>
#include <cstdint>

#include "quorl/detail/config.hpp"
#include "quorl/sync/mutex.hpp"
#include "quorl/sync/thread_annotations.hpp"

namespace quorl {
namespace detail {

class pool_sleepers {
 public:
  // A worker's place in the list of parked workers; owned by the worker.
  struct sleeper {
    std::atomic<std::uint32_t> picked{0};  // 1 once a waker counted it a searcher again
    sleeper* next = nullptr;               // under the list's guard
    bool listed = false;                   // under the list's guard
  };

  // After a job was published: wakes a parked worker when nobody searches.
  void notify() noexcept {
    const std::uint64_t s = state.load();
    if ((s & searching_mask) == 0 && (s >> parked_shift) != 0) wake_one();
  }

  // The worker starts looking at the other queues.
  void begin_search() noexcept { state.fetch_add(1); }
  // The searching worker found work; true when it was the last searcher,
  // which must call notify() if anything is still queued.
  bool end_search() noexcept { return (state.fetch_sub(1) & searching_mask) == 1; }
  // The searching worker lists itself and counts itself parked; true when
  // it was the last searcher, which must look at every queue once more.
  bool park(sleeper& me) noexcept;
  // After park(): the worker found work in its second look and searches
  // again (unlisted here, or picked by a waker already).
  void unpark(sleeper& me) noexcept;
  // After park(): sleeps until a waker picks the worker, which is then a
  // searcher again. Not an interruption point.
  void sleep(sleeper& me) noexcept;
  // After the pool closed: picks and wakes every parked worker.
  void wake_all() noexcept;
  // Picks and wakes up to `count` parked workers, searching or not, for
  // work about to be queued in pieces: they search at once instead of
  // waking one another in turn. A worker woken for nothing searches and
  // parks again.
  QUORL_API void wake_some(std::uint32_t count) noexcept;

  // Out of line, since post() and submit() call notify() inline.
  QUORL_API void wake_one() noexcept;

 private:
  static constexpr std::uint64_t searching_mask = 0xffffffffu;
  static constexpr int parked_shift = 32;
  static constexpr std::uint64_t one_parked = std::uint64_t{1} << parked_shift;

  // Unlists `me`, counts it a searcher and sets its word. REQUIRES: `guard`
  // held, `me` listed.
  void pick(sleeper& me) noexcept QUORL_REQUIRES(guard);

  std::atomic<std::uint64_t> state{0};  // searchers | parked << parked_shift
  mutex guard;
  sleeper* parked QUORL_GUARDED_BY(guard) = nullptr;  // a stack: the newest first
};

}  // namespace detail
}  // namespace quorl
