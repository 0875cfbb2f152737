// SPDX-License-Identifier: Apache-2.0
// The waits over several futures (see future_waiter.hpp for the protocol
// and the lock order).
#include "quorl/future/detail/future_waiter.hpp"

#include <cstdint>
#include <utility>

namespace quorl {
namespace detail {

class future_waiter::all_guards {
 public:
  explicit all_guards(const std::vector<future_state_core*>& ordered) : order(ordered) { lock(); }
  all_guards(const all_guards&) = delete;
  all_guards& operator=(const all_guards&) = delete;
  ~all_guards() {
    if (held) unlock();
  }
  // Throws lock_error when a mutex cannot be locked; then none is held.
  void lock() QUORL_NO_THREAD_SAFETY_ANALYSIS {
    std::size_t taken = 0;
    try {
      for (; taken < order.size(); ++taken) order[taken]->guard_mutex.lock();
    } catch (...) {
      while (taken > 0) order[--taken]->guard_mutex.unlock();
      throw;
    }
    held = true;
  }
  void unlock() noexcept QUORL_NO_THREAD_SAFETY_ANALYSIS {
    for (auto it = order.rbegin(); it != order.rend(); ++it) (*it)->guard_mutex.unlock();
    held = false;
  }

 private:
  const std::vector<future_state_core*>& order;
  bool held = false;
};

future_waiter::future_waiter(std::vector<future_state_core*> by_index) : states(std::move(by_index)) {
  // Insertion into ascending address order, dropping duplicates: a handful
  // of futures. Addresses compare as integers, a total order (as std::less
  // gives) on every supported platform.
  distinct.reserve(states.size());
  for (future_state_core* state : states) {
    const auto key = reinterpret_cast<std::uintptr_t>(state);
    std::size_t at = distinct.size();
    while (at > 0 && reinterpret_cast<std::uintptr_t>(distinct[at - 1]) > key) --at;
    if (at > 0 && distinct[at - 1] == state) continue;
    distinct.insert(distinct.begin() + static_cast<std::ptrdiff_t>(at), state);
  }
}

future_waiter::~future_waiter() {
  for (std::size_t i = 0; i < links.size(); ++i) {
    lock_guard<mutex> hold(distinct[i]->guard_mutex);
    distinct[i]->linked_waiters.erase(links[i]);
  }
}

std::size_t future_waiter::wait_for_any() {
  for (future_state_core* s : states) {
    if (s->help()) break;  // that one is ready now
  }
  all_guards guards(distinct);
  for (;;) {
    for (std::size_t i = 0; i < states.size(); ++i) {
      if (states[i]->completed) return i;
    }
    for (std::size_t i = 0; i < states.size(); ++i) {
      if (states[i]->deferred_not_started()) {
        guards.unlock();
        states[i]->wait();
        return i;
      }
    }
    sleep(guards);
  }
}

void future_waiter::wait_for_all() {
  for (future_state_core* s : distinct) s->help();
  all_guards guards(distinct);
  for (;;) {
    future_state_core* unfinished = nullptr;
    for (future_state_core* s : distinct) {
      if (s->completed) continue;
      unfinished = s;
      if (s->deferred_not_started()) break;
    }
    if (unfinished == nullptr) return;
    if (unfinished->deferred_not_started()) {
      guards.unlock();
      unfinished->wait();
      guards.lock();
      continue;
    }
    sleep(guards);
  }
}

void future_waiter::link() {
  if (!links.empty()) return;
  links.resize(distinct.size());  // the one allocation: the entries never move after it
  for (std::size_t i = 0; i < links.size(); ++i) {
    links[i].waker = &waker;
    distinct[i]->linked_waiters.push_back(links[i]);
  }
}

void future_waiter::sleep(all_guards& guards) {
  link();
  condition_variable_access::wait_toward(waker, guards, deadline::none());
}

}  // namespace detail
}  // namespace quorl
