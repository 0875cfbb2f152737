// SPDX-License-Identifier: Apache-2.0
// when_any: one future that becomes ready once any one of several futures
// is, holding all of them and the index of one that is ready. It chains on
// their states: no thread blocks and nothing polls.
#pragma once

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "quorl/future/detail/gather_state.hpp"
#include "quorl/future/future.hpp"
#include "quorl/future/when_all.hpp"

namespace quorl {

/// What a when_any future holds: the futures, and the position of one that is
/// ready (size_t(-1) when there were none).
template <class Sequence>
struct when_any_result {
  /// The position of a ready future, or size_t(-1) when there were none.
  std::size_t index;
  /// The futures, in the order given.
  Sequence futures;
};

namespace detail {

template <class Sequence>
struct gather_any {
  using result_type = when_any_result<Sequence>;
  static constexpr bool stores_on_first = true;
  static result_type make(std::size_t index, Sequence&& futures) { return {index, std::move(futures)}; }
};

}  // namespace detail

/// A future of when_any_result<tuple of `futures`> (futures moved in, shared
/// futures copied), ready as soon as one of them is ready, with `index` its
/// position. With no futures it is ready at once, with index size_t(-1).
/// Futures that become ready later change nothing. A deferred
/// function among them runs now, on the calling thread. Not an interruption
/// point. Throws as when_all.
template <class... Futures>
future<when_any_result<std::tuple<std::decay_t<Futures>...>>> when_any(Futures&&... futures) {
  using sequence = std::tuple<std::decay_t<Futures>...>;
  detail::require_valid(futures...);
  return detail::gather_state<sequence, detail::gather_any<sequence>>::gather(
      sizeof...(Futures), [&](sequence& into) { into = sequence(std::forward<Futures>(futures)...); });
}

/// As above, for the futures in [first, last), giving a vector.
template <class InputIt, class = detail::range_value_t<InputIt>>
future<when_any_result<std::vector<detail::range_value_t<InputIt>>>> when_any(InputIt first, InputIt last) {
  using sequence = std::vector<detail::range_value_t<InputIt>>;
  const std::size_t count = detail::count_valid(first, last);
  return detail::gather_state<sequence, detail::gather_any<sequence>>::gather(
      count, detail::fill_from_range(first, last, count));
}

}  // namespace quorl
