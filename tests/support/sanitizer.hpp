// SPDX-License-Identifier: Apache-2.0
// Which sanitizer a test is built under, for the few cases that cannot run
// under one (ThreadSanitizer owns operator new and some thread calls, and
// reports some misuse itself before the platform refuses it).
#pragma once

// QUORL_TEST_UNDER_TSAN is 1 in a ThreadSanitizer build (GCC defines
// __SANITIZE_THREAD__, Clang answers __has_feature), 0 otherwise; a macro,
// so that code which must not even be compiled under it can be left out.
#if defined(__SANITIZE_THREAD__)
#define QUORL_TEST_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUORL_TEST_UNDER_TSAN 1
#endif
#endif
#ifndef QUORL_TEST_UNDER_TSAN
#define QUORL_TEST_UNDER_TSAN 0
#endif

namespace test_support {

constexpr bool under_thread_sanitizer = QUORL_TEST_UNDER_TSAN != 0;

}  // namespace test_support
