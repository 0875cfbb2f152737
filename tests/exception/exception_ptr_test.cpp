// SPDX-License-Identifier: Apache-2.0
// The two ready-made exception handles that the library makes at load time:
// their owners, the diagnostic data of the held objects, and what their
// rethrow() delivers.
#include "quorl/exception/detail/exception_ptr.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <new>
#include <string>

namespace {

using quorl::exception_ptr;
using quorl::exception_detail::bad_alloc_;
using quorl::exception_detail::bad_exception_;
using quorl::exception_detail::clone_impl;
using quorl::exception_detail::exception_ptr_static_exception_object;
using quorl::exception_detail::get_static_exception_object;

struct handle_case {
  const char* name;
  const exception_ptr& handle;
  const char* function;
  bool (*rethrow_is_standard)(const exception_ptr&);  // caught as the standard type, its what()
};

template <class Standard>
bool rethrown_as(const exception_ptr& handle) {
  try {
    handle.rethrow();
  } catch (const Standard& e) {
    return std::string(e.what()) == Standard().what();
  } catch (...) {
    return false;
  }
  return false;
}

const handle_case handle_cases[] = {
    {"bad_alloc_", exception_ptr_static_exception_object<bad_alloc_>::e,
     "quorl::exception_ptr quorl::exception_detail::get_static_exception_object() "
     "[Exception = quorl::exception_detail::bad_alloc_]",
     rethrown_as<std::bad_alloc>},
    {"bad_exception_", exception_ptr_static_exception_object<bad_exception_>::e,
     "quorl::exception_ptr quorl::exception_detail::get_static_exception_object() "
     "[Exception = quorl::exception_detail::bad_exception_]",
     rethrown_as<std::bad_exception>},
};

TEST(ReadyMadeHandles, HeldObjectsAfterLoad) {
  for (const handle_case& c : handle_cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.handle);
    // Two owners: the handle made by the first call inside the library, and
    // this load-time copy of it.
    EXPECT_EQ(c.handle.held_exception.use_count(), 2);
    EXPECT_EQ(c.handle.held_exception.weak_count(), 1);
    const auto* diagnostics = dynamic_cast<const quorl::exception*>(c.handle.held_exception.get());
    ASSERT_NE(diagnostics, nullptr);
    EXPECT_EQ(diagnostics->info_store.get(), nullptr);
    EXPECT_EQ(diagnostics->thrown_at_line, 129);
    EXPECT_STREQ(diagnostics->thrown_in_function, c.function);
    EXPECT_STREQ(diagnostics->thrown_in_file, "./quorl/exception/detail/exception_ptr");
  }
}

TEST(ReadyMadeHandles, RethrowDeliversTheStandardException) {
  for (const handle_case& c : handle_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.rethrow_is_standard(c.handle));
    // The rethrown copy still carries the diagnostic data.
    try {
      c.handle.rethrow();
    } catch (const quorl::exception& e) {
      EXPECT_EQ(e.thrown_at_line, 129);
      EXPECT_STREQ(e.thrown_in_function, c.function);
    } catch (...) {
      ADD_FAILURE() << "not received as quorl::exception";
    }
  }
  EXPECT_EQ(handle_cases[0].handle.held_exception.use_count(), 2) << "rethrow takes no owner";
}

// get_static_exception_object called from this executable reaches the
// library's one held object (the one the load-time handle holds), and each
// call hands out one further owner of it.
template <class E>
void further_calls_share_one_object() {
  const exception_ptr first = get_static_exception_object<E>();
  EXPECT_EQ(first.held_exception.get(),
            quorl::exception_detail::exception_ptr_static_exception_object<E>::e.held_exception.get());
  const long owners = first.held_exception.use_count();
  {
    const exception_ptr again = get_static_exception_object<E>();
    EXPECT_EQ(again.held_exception.get(), first.held_exception.get());
    EXPECT_EQ(again.held_exception.use_count(), owners + 1);
  }
  EXPECT_EQ(first.held_exception.use_count(), owners);
  const auto* diagnostics = dynamic_cast<const quorl::exception*>(first.held_exception.get());
  ASSERT_NE(diagnostics, nullptr);
  EXPECT_EQ(diagnostics->thrown_at_line, 129);
  EXPECT_NE(dynamic_cast<const clone_impl<E>*>(first.held_exception.get()), nullptr);
}

TEST(ReadyMadeHandles, FurtherCallsShareOneHeldObject) {
  further_calls_share_one_object<bad_alloc_>();
  further_calls_share_one_object<bad_exception_>();
}

}  // namespace
