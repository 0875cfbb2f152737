// SPDX-License-Identifier: Apache-2.0
// when_all: one future that becomes ready once every one of several futures
// is, holding them all, ready. It chains on their states: no thread blocks
// and nothing polls.
#pragma once

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "quorl/future/detail/gather_state.hpp"
#include "quorl/future/future.hpp"

namespace quorl {
namespace detail {

template <class Sequence>
struct gather_all {
  using result_type = Sequence;
  static constexpr bool stores_on_first = false;
  static Sequence make(std::size_t /*index*/, Sequence&& futures) { return std::move(futures); }
};

// Fills a vector of `count` futures from [first, last): shared futures are
// copied, futures moved.
template <class InputIt>
auto fill_from_range(InputIt first, InputIt last, std::size_t count) {
  return [first, last, count](auto& sequence) {
    sequence.reserve(count);
    using value_type = detail::range_value_t<InputIt>;
    for (InputIt it = first; it != last; ++it) {
      if constexpr (std::is_copy_constructible<value_type>::value) {
        sequence.push_back(*it);
      } else {
        sequence.push_back(std::move(*it));
      }
    }
  };
}

// Checks every future in [first, last) and counts them.
template <class InputIt>
std::size_t count_valid(InputIt first, InputIt last) {
  std::size_t count = 0;
  for (InputIt it = first; it != last; ++it, ++count) require_valid(*it);
  return count;
}

}  // namespace detail

/// A future of a tuple of `futures` (futures moved in, shared futures
/// copied), ready once each of them is ready; a ready future of an empty
/// tuple when there are none. A deferred function among them runs now, on
/// the calling thread. Not an interruption point. Throws
/// future_error(no_state) when one is invalid (then none is taken),
/// std::bad_alloc or thread_resource_error (then none is taken either).
template <class... Futures>
future<std::tuple<std::decay_t<Futures>...>> when_all(Futures&&... futures) {
  using sequence = std::tuple<std::decay_t<Futures>...>;
  detail::require_valid(futures...);
  return detail::gather_state<sequence, detail::gather_all<sequence>>::gather(
      sizeof...(Futures), [&](sequence& into) { into = sequence(std::forward<Futures>(futures)...); });
}

/// As above, for the futures in [first, last), giving a future of a vector.
template <class InputIt, class = detail::range_value_t<InputIt>>
future<std::vector<detail::range_value_t<InputIt>>> when_all(InputIt first, InputIt last) {
  using sequence = std::vector<detail::range_value_t<InputIt>>;
  const std::size_t count = detail::count_valid(first, last);
  return detail::gather_state<sequence, detail::gather_all<sequence>>::gather(
      count, detail::fill_from_range(first, last, count));
}

}  // namespace quorl
