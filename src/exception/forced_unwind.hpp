// SPDX-License-Identifier: Apache-2.0
// The platform's forced unwind (pthread_exit, or a cancellation acted on) as
// a type to catch, for the library's own catch-everything blocks, which must
// let it reach the top of the thread.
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
