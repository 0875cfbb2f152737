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

namespace quorl {
namespace detail {

// Not analysed: `f` may require what its caller holds (a lambda annotated
// QUORL_REQUIRES), which this generic forwarder cannot name. The attribute
// is spelled out: the annotation macros sit in a layer above this one.
template <class F>
#if defined(__clang__)
__attribute__((no_thread_safety_analysis))
#endif
decltype(auto)
terminate_on_failure(F&& f) noexcept {
  try {
    return std::forward<F>(f)();
  } catch (...) {
    std::terminate();
  }
}

}  // namespace detail
}  // namespace quorl
