// SPDX-License-Identifier: Apache-2.0
// gather_state: the state behind when_all and when_any. It holds the input
// futures and links one arrival node into each input's state; every arrival
// runs on the thread that made that input ready (or at once for an input
// ready already), so no thread blocks and nothing polls. The rule deciding
// when the result is stored is the Policy's: after the last arrival
// (when_all) or at the first (when_any).
//
// Ownership: the state owns itself (`self`) until every arrival has run or
// has been taken back off its input, so inputs that become ready after the
// result was handed out still find it. A policy that stores at the first
// arrival takes the other arrivals off their inputs before it stores (while
// the inputs' futures, and so their states, are still held here), and the
// call that links them takes back those it linked after that; so a pending
// input that outlives many calls ("this request or shutdown") keeps none of
// their states. The futures of the result own the state through a small
// handle, whose end (the last of them dropped) takes every arrival still
// linked back: a result nobody can read keeps nothing either.
#pragma once

#include <atomic>
#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "quorl/future/detail/continuation.hpp"
#include "quorl/future/detail/shared_state.hpp"
#include "quorl/future/future.hpp"
#include "quorl/future/future_error.hpp"
#include "quorl/smart_ptr/detail/unique_owner.hpp"

namespace quorl {
namespace detail {

// The element type of a range of futures given by iterators: what
// std::iterator_traits<It>::value_type names for them, without <iterator>.
// Ill-formed for a type that cannot be incremented and dereferenced (a
// future), so that the range overloads drop out for two futures.
template <class It>
using range_value_t = std::decay_t<decltype(*++std::declval<It&>())>;

// Appends the state of each future in `sequence` (a std::tuple or a
// std::vector) to `states`.
template <class... Futures>
void collect_states(const std::tuple<Futures...>& sequence, std::vector<future_state_core*>& states) {
  std::apply([&](const Futures&... f) { (states.push_back(future_access::core(f)), ...); }, sequence);
}
template <class Future>
void collect_states(const std::vector<Future>& sequence, std::vector<future_state_core*>& states) {
  for (const Future& f : sequence) states.push_back(future_access::core(f));
}

// Throws future_error(no_state) when one of `futures` is invalid.
template <class... Futures>
void require_valid(const Futures&... futures) {
  const bool all_valid = (true && ... && (future_access::core(futures) != nullptr));
  if (!all_valid) throw_future_error(future_errc::no_state);
}

// Policy: stores_on_first says whether the first arrival stores the result
// (otherwise the last one does), and static Result make(std::size_t index,
// Sequence&& futures) makes it.
template <class Sequence, class Policy>
class gather_state final : public shared_state<typename Policy::result_type>, public cancel_hook {
 public:
  using result_type = typename Policy::result_type;

  // Takes the futures that `fill(sequence)` puts in the state's sequence
  // (every one valid), links into their states and returns the future of
  // the result. Deferred functions among them run now, on the calling
  // thread. Throws std::bad_alloc or thread_resource_error, before `fill`
  // has moved anything.
  template <class Fill>
  static future<result_type> gather(std::size_t count, Fill fill) {
    shared_ptr<gather_state> state(new gather_state(count));
    const shared_ptr<consumers> result_owners(new consumers());
    std::vector<future_state_core*>& inputs = state->inputs;
    inputs.reserve(count);  // so that nothing allocates once the futures moved
    fill(state->futures);
    detail::collect_states(state->futures, inputs);
    if (inputs.empty()) {
      state->set_value(Policy::make(std::size_t(-1), std::move(state->futures)));
    } else {
      state->self = state;
      for (future_state_core* s : inputs) s->start_deferred();
      // The states, not the futures: the first arrival may move the futures.
      for (std::size_t i = 0; i < inputs.size(); ++i) inputs[i]->add_continuation(&state->arrivals[i]);
      // An arrival that stored first took back only the arrivals linked by
      // then. It set someone_arrived before it looked at an input, and this
      // thread links under the same input's guard_mutex: an arrival it
      // missed was linked later, and the flag is seen set here.
      if (Policy::stores_on_first && state->someone_arrived.load()) {
        state->settle(state->take_back_arrivals());
      }
      // Before the result's future is handed out, so no cancel or wait
      // reads `inputs` meanwhile.
      state->install_cancel_hook();
      // The result's futures own `result_owners`, which owns the state.
      result_owners->state = state;
      return future_access::make(shared_ptr<shared_state<result_type>>(result_owners, state.get()));
    }
    return future_access::make(shared_ptr<shared_state<result_type>>(std::move(state)));
  }

  // A cancel reaches every input's producer; called with guard_mutex held
  // through `lock`, which it releases. The input states live as long as
  // this one's futures or result, which the cancelling caller keeps.
  bool request_cancel(unique_lock<mutex>& lock) override {
    lock.unlock();
    bool reached = false;
    for (future_state_core* s : inputs) reached = s->cancel() || reached;
    return reached;
  }

 private:
  // What the futures of the result own: when the last of them goes, nobody
  // can read the result any more, and the arrivals still linked are taken
  // back, so a result dropped while an input is pending keeps nothing. A
  // completed result has none linked (every arrival ran or was taken back
  // before the store), so the inputs, which a taken result may have let go,
  // are not touched then; before completion their futures are in this
  // state, alive.
  struct consumers {
    shared_ptr<gather_state> state;
    ~consumers() {
      if (state && !state->completed.load()) state->settle(state->take_back_arrivals());
    }
  };

  void install_cancel_hook() noexcept { this->set_cancel_hook(this); }

  // A wait for the result helps the inputs' producers: every one for
  // when_all, until one ran for when_any (which the first input ready
  // satisfies).
  bool help_producer() override {
    bool helped = false;
    for (future_state_core* s : inputs) {
      helped = s->help() || helped;
      if (helped && Policy::stores_on_first) break;
    }
    return helped;
  }

  class arrival final : public continuation_node {
   public:
    void run() override { owner->arrive(index); }
    gather_state* owner = nullptr;
    std::size_t index = 0;
  };

  // The arrivals are made before the futures move in, so a failed
  // allocation leaves the caller's futures alone.
  explicit gather_state(std::size_t count) : arrivals(new arrival[count]), pending(count) {
    this->mark_future_retrieved();
    for (std::size_t i = 0; i < count; ++i) {
      arrivals[i].owner = this;
      arrivals[i].index = i;
    }
  }

  void arrive(std::size_t index) {
    if constexpr (Policy::stores_on_first) {
      if (someone_arrived.exchange(true)) {
        settle(1);
        return;
      }
      const std::size_t taken_back = take_back_arrivals();
      store(index);
      settle(1 + taken_back);
    } else {
      if (pending.fetch_sub(1) != 1) return;
      store(index);
      release();
    }
  }

  void store(std::size_t index) {
    detail::run_into(*this, [&] { return Policy::make(index, std::move(futures)); });
  }

  // Takes the arrivals still linked into their inputs back off them; how
  // many it took.
  std::size_t take_back_arrivals() {
    std::size_t taken = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      if (inputs[i]->remove_continuation(&arrivals[i])) ++taken;
    }
    return taken;
  }

  // Counts `done` arrivals as run; the last one lets go of the state.
  void settle(std::size_t done) {
    if (done != 0 && pending.fetch_sub(done) == done) release();
  }
  void release() noexcept { shared_ptr<gather_state>().swap(self); }  // may destroy this state: last

  Sequence futures;                        // moved into the result when it is stored
  std::vector<future_state_core*> inputs;  // the state of each input, by index
  unique_owner<arrival[]> arrivals;
  std::atomic<std::size_t> pending;  // arrivals neither run nor taken back
  std::atomic<bool> someone_arrived{false};
  shared_ptr<gather_state> self;  // set until the last arrival
};

}  // namespace detail
}  // namespace quorl
