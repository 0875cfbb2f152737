// SPDX-License-Identifier: Apache-2.0
// future_error and the misuses that raise it: every future_errc where a
// promise, packaged task, future or shared_future reports it, with the code,
// the category's text, and the wrapping of throw_exception.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "future_test_support.hpp"
#include "quorl/quorl.hpp"

namespace {

using quorl::future_errc;

// Feeds a table of small misuses to one parameterized test and compares the error each one raises
// with the code its row expects. A row's lambda builds its own promises, tasks and futures, so
// rows share no state and can run in any order. The lambda runs on a fresh library thread, whose
// exception is caught there, carried over the join and rethrown to the test body for checking. A
// separate test builds errors directly, without a future, to check copying and the text for a
// value outside the enumeration.
static_assert(std::is_base_of<std::logic_error, quorl::future_error>::value,
              "a future_error is a logic error");

// One row of the table. The name also becomes part of the gtest test name, so it must be unique
// and hold only letters, digits and underscores.
struct misuse_case {
  const char* name;
  future_errc expected;
  std::function<void()> misuse;  // must throw future_error(expected)
};

// gtest finds this overload by argument-dependent lookup and prints the row's name instead of its
// raw bytes.
void PrintTo(const misuse_case& c, std::ostream* os) { *os << c.name; }

class FutureErrc : public ::testing::TestWithParam<misuse_case> {};

// Every step runs on a library thread, so that the "at thread exit" cases
// register with a thread that ends within the test.
TEST_P(FutureErrc, RaisedWithItsCodeAndTheCategoryText) {
  const misuse_case& c = GetParam();
  try {
    // Returns normally only if the misuse threw nothing, which then reaches FAIL. An exception of
    // another type passes the handler below and gtest reports it as a failure.
    future_test::on_library_thread(c.misuse);
    FAIL() << "no exception";
  } catch (const quorl::future_error& e) {
    EXPECT_EQ(e.code(), quorl::make_error_code(c.expected));
    EXPECT_TRUE(e.code() == c.expected);
    EXPECT_FALSE(e.code() != c.expected);
    // Compares addresses, so the code must refer to the one category object that future_category()
    // returns, not merely to an equal-looking one.
    EXPECT_EQ(&e.code().category(), &quorl::future_category());
    EXPECT_EQ(std::string(e.what()), quorl::future_category().message(static_cast<int>(c.expected)));
    // The cast succeeds only if the thrown object's dynamic type also derives from
    // quorl::exception, which the static type in the handler does not show.
    EXPECT_NE(dynamic_cast<const quorl::exception*>(&e), nullptr) << "not thrown through throw_exception";
  }
}

const misuse_case misuse_cases[] = {
    {"promise_get_future_twice", future_errc::future_already_retrieved,
     [] {
       quorl::promise<int> p;
       auto f = p.get_future();
       p.get_future();
     }},
    {"task_get_future_twice", future_errc::future_already_retrieved,
     [] {
       quorl::packaged_task<int()> t([] { return 1; });
       auto f = t.get_future();
       t.get_future();
     }},
    {"set_value_twice", future_errc::promise_already_satisfied,
     [] {
       quorl::promise<int> p;
       p.set_value(1);
       p.set_value(2);
     }},
    {"set_exception_after_value", future_errc::promise_already_satisfied,
     [] {
       quorl::promise<void> p;
       p.set_value();
       p.set_exception(std::make_exception_ptr(std::runtime_error("late")));
     }},
    {"set_value_at_exit_after_value", future_errc::promise_already_satisfied,
     [] {
       quorl::promise<int> p;
       p.set_value(1);
       // The error must leave this call itself: the helper catches only what leaves the step, not
       // something raised later while the thread ends.
       p.set_value_at_thread_exit(2);
     }},
    {"set_value_after_exception_at_exit", future_errc::promise_already_satisfied,
     [] {
       quorl::promise<int> p;
       // The stored exception is not ready until the thread ends, yet it already satisfies the
       // promise, so the set_value after it must fail.
       p.set_exception_at_thread_exit(std::make_exception_ptr(std::runtime_error("stored")));
       p.set_value(1);
     }},
    {"reference_set_twice", future_errc::promise_already_satisfied,
     [] {
       int x = 0;
       quorl::promise<int&> p;
       p.set_value(x);
       p.set_value(x);
     }},
    {"task_called_twice", future_errc::promise_already_satisfied,
     [] {
       quorl::packaged_task<void()> t([] {});
       t();
       // The second call throws to its caller rather than storing an error, because the state
       // already holds the first call's result.
       t();
     }},
    {"task_ready_at_exit_after_call", future_errc::promise_already_satisfied,
     [] {
       quorl::packaged_task<int(int)> t([](int v) { return v; });
       t(1);
       t.make_ready_at_thread_exit(2);
     }},
    {"promise_destroyed_unset", future_errc::broken_promise,
     [] {
       // Declared outside the inner block so that it outlives the promise. Leaving the block
       // destroys the promise unset, and get() then reports the abandoned state.
       quorl::future<int> f;
       {
         quorl::promise<int> p;
         f = p.get_future();
       }
       f.get();
     }},
    {"promise_replaced_by_assignment", future_errc::broken_promise,
     [] {
       quorl::promise<int> p;
       auto f = p.get_future();
       // Assignment drops the state that f still refers to. The new promise has a state of its
       // own, so nothing can satisfy f any more.
       p = quorl::promise<int>();
       f.get();
     }},
    {"task_destroyed_uncalled", future_errc::broken_promise,
     [] {
       quorl::future<int> f;
       {
         quorl::packaged_task<int()> t([] { return 1; });
         f = t.get_future();
       }
       f.get();
     }},
    {"task_reset_uncalled", future_errc::broken_promise,
     [] {
       quorl::packaged_task<int()> t([] { return 1; });
       auto f = t.get_future();
       t.reset();
       f.get();
     }},
    {"broken_promise_through_shared_future", future_errc::broken_promise,
     [] {
       quorl::shared_future<void> f;
       {
         quorl::promise<void> p;
         f = p.get_future().share();
       }
       f.get();
     }},
    {"default_future_get", future_errc::no_state, [] { quorl::future<int>().get(); }},
    {"default_future_wait", future_errc::no_state, [] { quorl::future<void>().wait(); }},
    {"default_future_wait_for", future_errc::no_state,
     [] { quorl::future<int>().wait_for(std::chrono::seconds(1)); }},
    {"future_get_twice", future_errc::no_state,
     [] {
       quorl::promise<int> p;
       auto f = p.get_future();
       p.set_value(1);
       // The first get() takes the result and leaves f without a state, so the second reports
       // no_state rather than future_already_retrieved.
       f.get();
       f.get();
     }},
    {"future_after_share", future_errc::no_state,
     [] {
       quorl::promise<int> p;
       auto f = p.get_future();
       auto shared = f.share();
       f.get();
     }},
    {"default_shared_future_get", future_errc::no_state, [] { quorl::shared_future<int>().get(); }},
    {"moved_from_promise_get_future", future_errc::no_state,
     [] {
       quorl::promise<int> p;
       // The state moves to q, which stays alive to the end of the step. The error therefore comes
       // from p being empty, not from a broken promise.
       quorl::promise<int> q(std::move(p));
       p.get_future();
     }},
    {"moved_from_promise_set_value", future_errc::no_state,
     [] {
       quorl::promise<void> p;
       quorl::promise<void> q(std::move(p));
       p.set_value();
     }},
    {"moved_from_promise_set_exception_at_exit", future_errc::no_state,
     [] {
       quorl::promise<int> p;
       quorl::promise<int> q(std::move(p));
       p.set_exception_at_thread_exit(std::make_exception_ptr(1));
     }},
    {"default_task_call", future_errc::no_state, [] { quorl::packaged_task<void()>()(); }},
    {"default_task_get_future", future_errc::no_state, [] { quorl::packaged_task<int()>().get_future(); }},
    {"default_task_reset", future_errc::no_state, [] { quorl::packaged_task<int()>().reset(); }},
    {"default_task_ready_at_exit", future_errc::no_state,
     [] { quorl::packaged_task<void(int)>().make_ready_at_thread_exit(1); }},
    {"wait_for_any_invalid", future_errc::no_state,
     [] {
       quorl::promise<int> p;
       auto ready = p.get_future();
       p.set_value(1);
       // The other future is already ready and could end the wait at once, so this row shows that
       // an invalid argument is still reported, even in last place.
       quorl::future<int> invalid;
       quorl::wait_for_any(ready, invalid);
     }},
};

INSTANTIATE_TEST_SUITE_P(Misuse, FutureErrc, ::testing::ValuesIn(misuse_cases),
                         [](const ::testing::TestParamInfo<misuse_case>& info) { return info.param.name; });

TEST(FutureError, CarriesAnyCodeOfTheCategory) {
  const quorl::future_error e(quorl::future_errc::no_state);
  const quorl::future_error copy(e);
  EXPECT_EQ(copy.code().value(), static_cast<int>(quorl::future_errc::no_state));
  EXPECT_STREQ(copy.what(), "Operation not permitted on an object without an associated state.");
  // 99 matches no enumerator the category knows, so what() must give the fallback text, including
  // its trailing newline.
  const quorl::future_error unknown(quorl::system::error_code(99, quorl::future_category()));
  EXPECT_STREQ(unknown.what(), "unspecified future_errc value\n");
}

}  // namespace
