// SPDX-License-Identifier: Apache-2.0
// Rounds of "the thread let go destroys the object while its releaser is
// still inside the releasing call", for the lifetime tests of the
// waitables. Each round builds a fresh object alone in pages that are
// unmapped right after its destructor (mapped_object), so a late touch by
// the releaser, or by a waiter on its way out, faults.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "quorl/quorl.hpp"
#include "support/handshake.hpp"
#include "support/mapped_object.hpp"
#include "support/sanitizer.hpp"

namespace test_support {

// Rounds per case: enough for the faults these tests were written for to
// show in most runs, few enough for the sanitizers.
inline int lifetime_rounds() { return under_thread_sanitizer ? 3000 : 30000; }

// Which waiter destroys the object: the first one back (the others may
// still be on their way out) or the last one.
enum class destroyer { first, last };

// A short, varying stretch of busy work, so that the release meets the
// waiters at different points of their way in.
inline void jitter(int round) {
  for (volatile int i = 0; i < (round * 37) % 1000; i = i + 1) {
  }
}

// Spins, yielding, until `done()`; a hang past guard_timeout ends the test
// process (the threads still use the caller's frame).
template <class Done>
void spin_or_abort(Done done) {
  if (!eventually(done)) {
    std::fprintf(stderr, "a lifetime round did not end in time\n");
    std::abort();
  }
}

// Runs `rounds` rounds. Each round: `prepare(object)` on this thread; `waiters`
// library threads (the same every round) each call `wait(object)`, which
// returns false when the wait failed; one of them (`who`) destroys the
// object as soon as it is back; meanwhile this thread calls
// `release(object)`, after the waiters sleep (every 64th round, when
// `sleep_shows`: a blocked wait registers) or after a varying spin. When
// the first of several destroys it, the others must be inside their calls
// first: then every round waits until they sleep. Returns the count of
// failed waits.
template <class Object, class Prepare, class Wait, class Release>
int run_lifetime_rounds(int rounds, int waiters, destroyer who, bool sleep_shows, Prepare prepare, Wait wait,
                        Release release) {
  using box_t = mapped_object<Object>;
  std::atomic<box_t*> box{nullptr};
  std::atomic<int> started{-1};  // the round the waiters may start
  std::atomic<int> back{0};      // waiters back in this round
  std::atomic<int> done{0};      // waiters done with this round, across rounds
  std::atomic<int> failed{0};
  const int total = rounds;
  std::vector<quorl::thread> threads;
  for (int i = 0; i < waiters; ++i) {
    threads.emplace_back([&] {
      for (int round = 0; round < total; ++round) {
        spin_or_abort([&] { return started.load() >= round; });
        box_t* const b = box.load();
        if (!wait(*b->get())) ++failed;
        const int order = back.fetch_add(1);
        if (order == (who == destroyer::first ? 0 : waiters - 1)) b->destroy();
        ++done;
      }
    });
  }
  std::vector<std::unique_ptr<box_t>> keep;  // unmapped each round, freed at the end
  for (int round = 0; round < total; ++round) {
    keep.push_back(std::make_unique<box_t>());
    Object& object = *keep.back()->get();
    prepare(object);
    back.store(0);
    box.store(keep.back().get());
    started.store(round);
    if (sleep_shows && (round % 64 == 0 || (who == destroyer::first && waiters > 1))) {
      for (quorl::thread& t : threads) {
        if (!wait_until_blocked(t)) std::abort();
      }
    } else {
      jitter(round);
    }
    release(object);
    spin_or_abort([&] { return done.load() == waiters * (round + 1); });
  }
  for (quorl::thread& t : threads) join_or_abort(t);
  return failed;
}

}  // namespace test_support
