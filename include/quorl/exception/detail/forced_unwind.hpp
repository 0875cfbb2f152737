// SPDX-License-Identifier: Apache-2.0
// The platform's forced unwind (pthread_exit, or a cancellation acted on)
// must reach the top of the thread, or the process is aborted: code that
// catches everything in order to store or report an exception lets it
// pass. The type that tells it apart is the standard library's own. Where
// the library declares it in a header of its own (libstdc++'s few lines,
// instead of the whole of <cxxabi.h>), run_catching catches it inline, so
// the body inlines into its caller; elsewhere it catches through
// run_passing_unwind, defined in src/.
#pragma once

#include <cstddef>
#include <type_traits>

#if __has_include(<bits/cxxabi_forced.h>)
#include <bits/cxxabi_forced.h>
#define QUORL_DETAIL_INLINE_FORCED_UNWIND 1
#endif

#include "quorl/detail/config.hpp"

namespace quorl {
namespace exception_detail {

// Runs body(context). An exception leaving it is handed to
// on_exception(context), called in its handler (std::current_exception()
// gives it), or goes on when on_exception is null. A forced unwind runs
// on_unwind(context) (unless null), then goes on.
QUORL_API void run_passing_unwind(void (*body)(void*), void (*on_exception)(void*), void (*on_unwind)(void*),
                                  void* context);

// As run_passing_unwind, with function objects; nullptr for on_exception
// (or on_unwind) lets the exception go on without a call.
template <class Body, class OnException, class OnUnwind>
void run_catching(Body&& body, OnException&& on_exception, OnUnwind&& on_unwind) {
  constexpr bool handles = !std::is_same<std::decay_t<OnException>, std::nullptr_t>::value;
  constexpr bool unwinds = !std::is_same<std::decay_t<OnUnwind>, std::nullptr_t>::value;
#if defined(QUORL_DETAIL_INLINE_FORCED_UNWIND)
  try {
    body();
  } catch (__cxxabiv1::__forced_unwind&) {
    if constexpr (unwinds) on_unwind();
    throw;
  } catch (...) {
    if constexpr (handles) {
      on_exception();
    } else {
      throw;
    }
  }
#else
  struct calls {
    Body& body;
    OnException& on_exception;
    OnUnwind& on_unwind;
  } c{body, on_exception, on_unwind};
  void (*handle)(void*) = nullptr;
  void (*unwind)(void*) = nullptr;
  if constexpr (handles) handle = [](void* p) { static_cast<calls*>(p)->on_exception(); };
  if constexpr (unwinds) unwind = [](void* p) { static_cast<calls*>(p)->on_unwind(); };
  run_passing_unwind([](void* p) { static_cast<calls*>(p)->body(); }, handle, unwind, &c);
#endif
}

}  // namespace exception_detail
}  // namespace quorl
