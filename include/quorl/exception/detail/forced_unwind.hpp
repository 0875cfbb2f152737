// SPDX-License-Identifier: Apache-2.0
// The platform's forced unwind (pthread_exit, or a cancellation acted on) as
// a type to catch. Code that catches everything in order to store or report
// an exception catches this first and rethrows it: the unwinding must reach
// the top of the thread, or the process is aborted.
#pragma once

#include <exception>  // first: names the standard library for the test below
#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace quorl {
namespace exception_detail {

#if defined(__GLIBCXX__)
using forced_unwind = abi::__forced_unwind;
#else
// Where the standard library names no such type, a type nothing throws.
struct forced_unwind {};
#endif

}  // namespace exception_detail
}  // namespace quorl
