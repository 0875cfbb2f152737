// SPDX-License-Identifier: Apache-2.0
// Stopping a thread that waits, without a "please stop" flag: a background
// refresher waits for requests in a predicate wait, and is owned by a
// joining_thread. Leaving the owner's scope interrupts the wait and joins the
// thread; the wait ends with thread_interrupted and the caller's lock held
// again, so the refresher's own scope guards run on a consistent state.
#include <functional>
#include <iostream>

#include "quorl/quorl.hpp"

namespace {

using lock_type = quorl::unique_lock<quorl::mutex>;

struct refresh_state {
  quorl::mutex m;
  quorl::condition_variable changed;
  int requested = 0;  // guarded by m
  int refreshed = 0;  // guarded by m
};

void refresher(refresh_state& state) {
  lock_type lock(state.m);
  try {
    for (;;) {
      state.changed.wait(lock, [&] { return state.requested > state.refreshed; });
      ++state.refreshed;  // the "work", done under the lock for brevity
      std::cout << "refresher: refreshed for request " << state.refreshed << '\n';
      state.changed.notify_all();
    }
  } catch (const quorl::thread_interrupted&) {
    std::cout << "refresher: interrupted in its wait; it holds the lock again: "
              << (lock.owns_lock() ? "yes" : "no") << '\n';
    throw;  // ends the thread; `lock` unlocks on the way out
  }
}

}  // namespace

int main() {
  refresh_state state;
  {
    quorl::joining_thread background(refresher, std::ref(state));
    for (int request = 1; request <= 2; ++request) {
      lock_type lock(state.m);
      std::cout << "main: request " << request << '\n';
      ++state.requested;
      state.changed.notify_all();
      state.changed.wait(lock, [&] { return state.refreshed == request; });
    }
    std::cout << "main: leaving the scope; the joining_thread interrupts and joins\n";
  }
  lock_type lock(state.m);  // the refresher has ended and released it
  std::cout << "main: done after " << state.refreshed << " refreshes\n";
  return state.refreshed == 2 ? 0 : 1;
}
