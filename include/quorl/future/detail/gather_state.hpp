// gather_state: the state behind when_all and when_any. It holds the input
// futures and links one arrival node into each input's state; every arrival
// runs on the thread that made that input ready (or at once for an input
// ready already), so no thread blocks and nothing polls. The rule deciding
// when the result is stored is the Policy's: after the last arrival
// (when_all) or at the first (when_any).
//
// Ownership: the state owns itself (`self`) until every arrival has run, so
// inputs that become ready after the result was handed out still find it.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "quorl/future/detail/continuation.hpp"
#include "quorl/future/detail/shared_state.hpp"
#include "quorl/future/future.hpp"
#include "quorl/future/future_error.hpp"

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

// Policy: static bool stores_on(bool first, bool last) says whether the
// arrival (the first one to arrive, the last one) stores the result, and
// static Result make(std::size_t index, Sequence&& futures) makes it.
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
    std::vector<future_state_core*> states;
    states.reserve(count);  // so that nothing allocates once the futures moved
    fill(state->futures);
    detail::collect_states(state->futures, states);
    if (states.empty()) {
      state->set_value(Policy::make(std::size_t(-1), std::move(state->futures)));
    } else {
      state->self = state;
      for (future_state_core* s : states) s->start_deferred();
      // The states, not the futures: the first arrival may move the futures.
      for (std::size_t i = 0; i < states.size(); ++i) states[i]->add_continuation(&state->arrivals[i]);
      // Before the result's future is handed out, so no cancel or wait
      // reads `inputs` meanwhile.
      state->inputs = std::move(states);
      state->install_cancel_hook();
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
  void install_cancel_hook() noexcept { this->set_cancel_hook(this); }

  // A wait for the result helps the inputs' producers: every one for
  // when_all, until one ran for when_any (which the first input ready
  // satisfies).
  bool help_producer() override {
    bool helped = false;
    for (future_state_core* s : inputs) {
      helped = s->help() || helped;
      if (helped && Policy::stores_on(true, false)) break;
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
    const bool first = !someone_arrived.exchange(true);
    const bool last = pending.fetch_sub(1) == 1;
    if (Policy::stores_on(first, last)) {
      detail::run_into(*this, [&] { return Policy::make(index, std::move(futures)); });
    }
    if (last) shared_ptr<gather_state>().swap(self);  // may destroy this state: last
  }

  Sequence futures;                        // moved into the result when it is stored
  std::vector<future_state_core*> inputs;  // the futures' states, in order
  std::unique_ptr<arrival[]> arrivals;
  std::atomic<std::size_t> pending;  // arrivals still to run
  std::atomic<bool> someone_arrived{false};
  shared_ptr<gather_state> self;  // set until the last arrival
};

}  // namespace detail
}  // namespace quorl
