// SPDX-License-Identifier: Apache-2.0
// terminate_on_failure: the one way a noexcept operation of the library runs
// work that could only fail by a refused platform lock (or a wait that is
// masked and so cannot deliver). Such a failure cannot be reported from
// where it happens and would leave shared state half-changed, so it ends the
// process, as an exception leaving a noexcept function would; written out
// here so that the contract is explicit and checked.
#pragma once

#include <exception>
#include <utility>

#include "quorl/sync/thread_annotations.hpp"

namespace quorl {
namespace detail {

// Not analysed: `f` may require what its caller holds (a lambda annotated
// QUORL_REQUIRES), which this generic forwarder cannot name.
template <class F>
decltype(auto) terminate_on_failure(F&& f) noexcept QUORL_NO_THREAD_SAFETY_ANALYSIS {
  try {
    return std::forward<F>(f)();
  } catch (...) {
    std::terminate();
  }
}

}  // namespace detail
}  // namespace quorl
