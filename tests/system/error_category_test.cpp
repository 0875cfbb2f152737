// SPDX-License-Identifier: Apache-2.0
// Error categories and the error_code / error_condition values: category
// identity, the default operations of error_category, the buffer form of
// message, and the texts of the generic and future categories.
#include "quorl/system/error_category.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>

#include "quorl/system/future_category.hpp"

namespace {

using quorl::future_category;
using quorl::system::error_category;
using quorl::system::error_code;
using quorl::system::error_condition;
using quorl::system::generic_category;

// Tables of rows drive these checks, and each loop opens a SCOPED_TRACE with the row's label or
// number, so a failure names its row. Small local categories supply what the built-in ones don't:
// a chosen id, a failure rule other than nonzero, and a text that throws. Values refer back to the
// category object they were made with, so rows hold references and every category outlives the
// values built on it. The objects shared between tests are const, and the category with changing
// counters is built afresh in each test that uses it, so the tests need no particular order.
constexpr std::uint64_t generic_id = 0xB2AB117A257EDF0DULL;

// `a` and `b`, of two types, compare `equal` with == and != in both orders.
template <class A, class B>
void expect_equal_both_ways(const A& a, const B& b, bool equal) {
  // The operands have different types, so each order may pick a different overload; one passing
  // order proves nothing about the other.
  EXPECT_EQ(a == b, equal);
  EXPECT_EQ(b == a, equal);
  // != is checked on its own, as it may be an overload written apart from ==.
  EXPECT_EQ(a != b, !equal);
  EXPECT_EQ(b != a, !equal);
}

// A category with a caller-chosen id and a fixed text. With the generic id it
// is a second object of the generic category; with id 0 it is identified by
// its address alone.
class test_category final : public error_category {
 public:
  explicit test_category(std::uint64_t id) : error_category(id) {}
  const char* name() const noexcept override { return "test"; }
  std::string message(int) const override { return "test text"; }
};

// Fails only for negative numbers, and counts how often it was asked, so that
// the flag of a value can be seen to come from `failed` through the virtual
// table, once per value made.
class negative_fails_category final : public error_category {
 public:
  const char* name() const noexcept override { return "negative-fails"; }
  std::string message(int) const override { return "negative"; }
  bool failed(int number) const noexcept override {
    ++failed_calls;
    // While fail_everything is unset, 5 gives false and -5 gives true, unlike a plain nonzero
    // test, under which both would fail.
    return fail_everything || number < 0;
  }
  // Mutable because failed() is const; a plain int, so the count holds only while one thread makes
  // the values.
  mutable int failed_calls = 0;
  // Switched on after a value exists, to tell a stored flag from one asked for again.
  mutable bool fail_everything = false;
};

// Its one-argument message always throws.
class throwing_category final : public error_category {
 public:
  const char* name() const noexcept override { return "throwing"; }
  // This override hides the inherited buffer overload of message for calls made on the derived
  // type.
  std::string message(int) const override { throw std::runtime_error("no text"); }
};

// Equal to generic_category() by id although its address differs; rows using it fail if a
// comparison looks at addresses alone.
const test_category second_generic(generic_id);
// Shares id 0 with address_only_b, so only their addresses can tell the two apart.
const test_category address_only_a(0);
const test_category address_only_b(0);

TEST(ErrorCategory, SingletonsAndNames) {
  // Addresses are compared, not values: two calls must yield one object. For the future category
  // this matters most, since with id 0 a second instance would count as a different category.
  EXPECT_EQ(&generic_category(), &generic_category());
  EXPECT_EQ(&future_category(), &future_category());
  // Ties the literal to the library's value; if the two drifted apart, second_generic would stop
  // standing for the generic category and the rows built on it would fail.
  EXPECT_EQ(generic_category().category_id, generic_id);
  EXPECT_EQ(future_category().category_id, 0u);
  EXPECT_STREQ(generic_category().name(), "generic");
  EXPECT_STREQ(future_category().name(), "future");
}

TEST(ErrorCategory, EqualityIsDecidedByTheSecondOperand) {
  struct row {
    const char* what;
    // References, because a copy of an id-0 category would live at another address and no longer
    // equal its source.
    const error_category& a;
    const error_category& b;
    bool equal;
  };
  // Mixed pairs appear in both orders, since a rule that reads the id of only one operand could
  // answer differently when they are swapped.
  const row rows[] = {
      {"generic, itself", generic_category(), generic_category(), true},
      {"generic, another object with its id", generic_category(), second_generic, true},
      {"another object with the generic id, generic", second_generic, generic_category(), true},
      {"future, itself", future_category(), future_category(), true},
      {"generic, future", generic_category(), future_category(), false},
      {"future, generic", future_category(), generic_category(), false},
      {"future, another id-0 category", future_category(), address_only_a, false},
      {"id 0, itself", address_only_a, address_only_a, true},
      {"two id-0 objects", address_only_a, address_only_b, false},
      {"id 0, generic", address_only_a, generic_category(), false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(r.a == r.b, r.equal);
    EXPECT_EQ(r.a != r.b, !r.equal);
  }
}

TEST(ErrorCategory, EquivalentNumberAgainstCondition) {
  struct row {
    const char* what;
    const error_category& category;
    int number;
    error_condition condition;
    bool expected;
  };
  // A matching number is not enough: number 1 asked of the generic category must not match
  // condition 1 of the future category. The second_generic row must match, as the categories are
  // compared by id there.
  const row rows[] = {
      {"same number, generic", generic_category(), EPERM, {EPERM, generic_category()}, true},
      {"same number, generic by id", generic_category(), EPERM, {EPERM, second_generic}, true},
      {"other number", generic_category(), EPERM, {EINVAL, generic_category()}, false},
      {"same number, future", generic_category(), 1, {1, future_category()}, false},
      {"future, itself", future_category(), 2, {2, future_category()}, true},
      {"future, generic condition", future_category(), 2, {2, generic_category()}, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(r.category.equivalent(r.number, r.condition), r.expected);
  }
}

TEST(ErrorCategory, EquivalentCodeAgainstNumber) {
  struct row {
    const char* what;
    const error_category& category;
    error_code code;
    int condition_number;
    bool expected;
  };
  // Here the condition number belongs to the category being asked, and the code brings its own
  // category. So the future code 1 fails against generic number 1, while a code made with
  // second_generic passes.
  const row rows[] = {
      {"generic code, same number", generic_category(), {EPERM, generic_category()}, EPERM, true},
      {"code of a second generic object", generic_category(), {EPERM, second_generic}, EPERM, true},
      {"other number", generic_category(), {EPERM, generic_category()}, EINVAL, false},
      {"future code", generic_category(), {1, future_category()}, 1, false},
      {"future, its own code", future_category(), {3, future_category()}, 3, true},
      {"future, generic code", future_category(), {3, generic_category()}, 3, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(r.category.equivalent(r.code, r.condition_number), r.expected);
  }
}

TEST(ErrorCategory, DefaultConditionUsesTheCategorysFailed) {
  const negative_fails_category category;
  // 5 is nonzero, yet failed(5) is false here, so the condition tests false below; a flag computed
  // as "number != 0" would break that check.
  const error_condition positive = category.default_error_condition(5);
  const error_condition negative = category.default_error_condition(-5);
  EXPECT_EQ(positive.value(), 5);
  // The condition refers to this very object rather than a copy, so the category has to outlive
  // it.
  EXPECT_EQ(&positive.category(), &category);
  EXPECT_FALSE(positive);
  EXPECT_TRUE(negative);
  // equivalent ignores the flag: only number and category count.
  EXPECT_TRUE(category.equivalent(-5, error_condition(-5, category)));
}

TEST(ErrorCategory, FailureFlagIsTakenOnceWhenTheValueIsMade) {
  // Zero alone counts as success for the generic category; negative and unknown numbers such as -1
  // and 12345 are failures too.
  for (int number : {0, 1, -1, EPERM, 12345}) {
    SCOPED_TRACE(number);
    EXPECT_EQ(static_cast<bool>(error_code(number, generic_category())), number != 0);
    EXPECT_EQ(static_cast<bool>(error_condition(number, generic_category())), number != 0);
  }

  negative_fails_category category;
  // Construction asks failed(7) once and gets false, as 7 is not negative.
  const error_code code(7, category);
  EXPECT_EQ(category.failed_calls, 1);
  // From here on a fresh question would be answered true, so any later call to failed() would show
  // in the flag as well as in the count.
  category.fail_everything = true;
  // Copied after the switch on purpose: a copy that asked again would come out true.
  const error_code copy = code;
  EXPECT_FALSE(code);
  EXPECT_FALSE(copy);
  // Still 1: neither copying nor the two conversions to bool went back to the category.
  EXPECT_EQ(category.failed_calls, 1);
  // A new value with the same number does ask again, and now gets true.
  EXPECT_TRUE(error_code(7, category));
}

// The buffer form: length 0 writes nothing, length 1 only a zero byte, and
// longer buffers get strncpy semantics into length - 1 bytes plus a zero at
// length - 1. Bytes past `length` are never touched.
TEST(ErrorCategory, BufferMessageCopiesLikeStrncpy) {
  const std::string promise_text =
      "The associated promise has been destructed prior to the associated state becoming ready.";
  // Taken at run time because the wording depends on the platform; held as a string so that later
  // strerror calls can't change it.
  const std::string eperm_text = std::strerror(EPERM);
  struct row {
    const char* what;
    const error_category& category;
    int number;
    std::size_t length;
    std::string expected;  // the text the buffer holds afterwards, unless length is 0
  };
  // Lengths step over each boundary. With length 16 the future text is cut to its first 15
  // characters, "The associated ", and index 15 holds the zero. The exact fit needs size() + 1
  // bytes.
  const row rows[] = {
      {"generic, length 0", generic_category(), EPERM, 0, ""},
      {"generic, length 1", generic_category(), EPERM, 1, ""},
      {"generic, length 2", generic_category(), EPERM, 2, eperm_text.substr(0, 1)},
      {"generic, cut", generic_category(), EPERM, 6, eperm_text.substr(0, 5)},
      {"generic, exact fit", generic_category(), EPERM, eperm_text.size() + 1, eperm_text},
      {"generic, room to spare", generic_category(), EPERM, 100, eperm_text},
      {"future, length 0", future_category(), 1, 0, ""},
      {"future, length 1", future_category(), 1, 1, ""},
      {"future, cut", future_category(), 1, 16, promise_text.substr(0, 15)},
      {"future, room to spare", future_category(), 1, 120, promise_text},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // Must stay larger than the longest length in the rows, 120, because the last check reads the
    // byte at index length.
    char buffer[128];
    // A filler other than zero makes both untouched bytes and missing padding visible.
    std::memset(buffer, 'x', sizeof buffer);
    const char* result = r.category.message(r.number, buffer, r.length);
    EXPECT_EQ(result, buffer);
    // With length 0 the buffer holds no terminator at all, so building a string from it below
    // would read past its end; hence the early continue.
    if (r.length == 0) {
      EXPECT_EQ(buffer[0], 'x');
      continue;
    }
    EXPECT_EQ(std::string(buffer), r.expected);
    // Starts at the terminator and covers the padding: for the 88-character promise text with
    // length 120, bytes 88 to 119 must all be zero.
    for (std::size_t i = r.expected.size(); i < r.length; ++i) {
      EXPECT_EQ(buffer[i], '\0') << "byte " << i;
    }
    // The first byte past the stated length must keep its filler.
    EXPECT_EQ(buffer[r.length], 'x');
  }
}

TEST(ErrorCategory, BufferMessageFallsBackWhenTheTextThrows) {
  const throwing_category throwing;
  // Called through the base, since the one-argument override in throwing_category hides the buffer
  // form.
  const error_category& category = throwing;
  char buffer[32];
  std::memset(buffer, 'x', sizeof buffer);
  // The fallback comes back as a separate string and the buffer stays as it was, so a caller must
  // read the returned pointer, not its own buffer.
  EXPECT_STREQ(category.message(1, buffer, sizeof buffer), "Message text unavailable");
  EXPECT_EQ(buffer[0], 'x');
  // The short lengths never ask for the text.
  EXPECT_EQ(category.message(1, buffer, 0), buffer);
  EXPECT_EQ(buffer[0], 'x');
  // Getting the buffer back, not the fallback text, shows that the throwing message was not
  // reached.
  EXPECT_EQ(category.message(1, buffer, 1), buffer);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(buffer[1], 'x');
}

TEST(ErrorCategory, GenericTextsAreStrerror) {
  for (int number : {0, EPERM, EDEADLK, ETIMEDOUT, EINVAL, 12345, -1}) {
    SCOPED_TRACE(number);
    // Copied first: for unknown numbers glibc rebuilds strerror's text in one
    // per-thread buffer, which the category's own call replaces.
    const std::string expected = std::strerror(number);
    EXPECT_EQ(generic_category().message(number), expected);
  }
}

TEST(ErrorCategory, FutureTexts) {
  const std::string unspecified = "unspecified future_errc value\n";
  // Guards the expected text itself, including its trailing newline: 29 visible characters plus
  // one.
  ASSERT_EQ(unspecified.size(), 30u);
  struct row {
    int number;
    std::string text;
  };
  // 0 and 5 lie just outside the known range 1 to 4, and -1 covers negative numbers.
  const row rows[] = {
      {1, "The associated promise has been destructed prior to the associated state becoming ready."},
      {2, "The future has already been retrieved from the promise or packaged_task."},
      {3, "The state of the promise has already been set."},
      {4, "Operation not permitted on an object without an associated state."},
      {0, unspecified},
      {5, unspecified},
      {-1, unspecified},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.number);
    EXPECT_EQ(future_category().message(r.number), r.text);
  }
  // The table above uses bare numbers; these checks tie them to the enumerators, so that
  // renumbering can't silently pair an error with another one's text.
  EXPECT_EQ(static_cast<int>(quorl::future_errc::broken_promise), 1);
  EXPECT_EQ(static_cast<int>(quorl::future_errc::future_already_retrieved), 2);
  EXPECT_EQ(static_cast<int>(quorl::future_errc::promise_already_satisfied), 3);
  EXPECT_EQ(static_cast<int>(quorl::future_errc::no_state), 4);
}

TEST(ErrorValue, AccessorsAndComparison) {
  const error_code code(EPERM, generic_category());
  EXPECT_EQ(code.value(), EPERM);
  EXPECT_EQ(&code.category(), &generic_category());
  EXPECT_EQ(code.message(), std::strerror(EPERM));
  EXPECT_TRUE(code);

  // A default-made code is number 0 of the generic category, which means success.
  const error_code none;
  EXPECT_EQ(none.value(), 0);
  EXPECT_EQ(&none.category(), &generic_category());
  EXPECT_FALSE(none);
  const error_condition no_condition;
  EXPECT_EQ(no_condition.value(), 0);
  EXPECT_FALSE(no_condition);

  const error_code future_code = quorl::make_error_code(quorl::future_errc::no_state);
  EXPECT_EQ(future_code.value(), 4);
  EXPECT_EQ(&future_code.category(), &future_category());
  EXPECT_EQ(future_code.message(), future_category().message(4));

  struct row {
    const char* what;
    error_code a;
    error_code b;
    bool equal;
  };
  // Two codes need both parts to match: 1 in generic and 1 in future differ, and so do equal
  // numbers under two id-0 categories.
  const row rows[] = {
      {"same number and category", code, {EPERM, generic_category()}, true},
      {"category equal by id", code, {EPERM, second_generic}, true},
      {"other number", code, {EINVAL, generic_category()}, false},
      {"other category", {1, generic_category()}, {1, future_category()}, false},
      {"id-0 categories by address", {1, address_only_a}, {1, address_only_b}, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(r.a == r.b, r.equal);
    EXPECT_EQ(r.a != r.b, !r.equal);
  }
  EXPECT_TRUE(error_condition(2, future_category()) ==
              quorl::make_error_condition(quorl::future_errc::future_already_retrieved));
  EXPECT_TRUE(error_condition(2, future_category()) != error_condition(2, generic_category()));
}

// A generic code and a std::error_code are equal exactly when the number
// matches and the std one is of std::generic_category(); both operand orders.
TEST(ErrorValue, ComparesWithStandardErrorCodes) {
  struct row {
    const char* what;
    error_code ours;
    std::error_code standard;
    bool equal;
  };
  // The system category row uses the same number as its generic partner, so only the category can
  // make it unequal. The {} row is a default-made code, equal to the standard generic zero.
  const row rows[] = {
      {"same generic number", {EINVAL, generic_category()}, {EINVAL, std::generic_category()}, true},
      {"generic by id", {EINVAL, second_generic}, {EINVAL, std::generic_category()}, true},
      {"zero", {}, {0, std::generic_category()}, true},
      {"other number", {EINVAL, generic_category()}, {EPERM, std::generic_category()}, false},
      {"std system category", {EINVAL, generic_category()}, {EINVAL, std::system_category()}, false},
      {"our future category", {EINVAL, future_category()}, {EINVAL, std::generic_category()}, false},
      {"std future category",
       {1, generic_category()},
       std::make_error_code(std::future_errc::broken_promise),
       false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    expect_equal_both_ways(r.ours, r.standard, r.equal);
  }
}

// An enumeration marked as an error-code enum converts implicitly, through
// its own make_error_code, in construction, assignment and comparison.
TEST(ErrorValue, ErrorCodeEnumsConvertImplicitly) {
  static_assert(quorl::system::is_error_code_enum<quorl::future_errc>::value);
  static_assert(!quorl::system::is_error_condition_enum<quorl::future_errc>::value);
  // A bare int must not convert, because a number without a category doesn't say which error it
  // is.
  static_assert(!std::is_convertible<int, error_code>::value);

  // Copy-initialisation compiles only if the converting constructor is not explicit.
  error_code code = quorl::future_errc::broken_promise;
  EXPECT_EQ(code.value(), 1);
  EXPECT_EQ(&code.category(), &future_category());
  code = quorl::future_errc::no_state;
  EXPECT_TRUE(code == quorl::future_errc::no_state);
  EXPECT_TRUE(quorl::future_errc::no_state == code);
  EXPECT_TRUE(code != quorl::future_errc::broken_promise);
  // The number agrees, as no_state is 4, but the generic category does not match the enumerator's
  // future category.
  EXPECT_FALSE(error_code(4, generic_category()) == quorl::future_errc::no_state);
}

// A code matches a condition when either category's equivalent() says so.
TEST(ErrorValue, CodeMatchesConditionThroughEitherCategory) {
  // Its codes stand for generic conditions with the number doubled.
  class doubling_category final : public error_category {
   public:
    const char* name() const noexcept override { return "doubling"; }
    std::string message(int) const override { return "doubled"; }
    // Only the mapping is overridden; the inherited equivalent() is left to pick it up, which the
    // mapping rows below depend on.
    error_condition default_error_condition(int number) const noexcept override {
      return error_condition(2 * number, generic_category());
    }
  };
  const doubling_category doubling;
  const error_code future_code = quorl::future_errc::no_state;
  struct row {
    const char* what;
    error_code code;
    error_condition condition;
    bool equal;
  };
  // Code 3 of the doubling category maps to generic 6, so it matches condition 6 and not condition
  // 3. The last row pairs two distinct generic objects, which count as one category by id.
  const row rows[] = {
      {"same number and category", future_code, quorl::make_error_condition(quorl::future_errc::no_state),
       true},
      {"other number", future_code, quorl::make_error_condition(quorl::future_errc::broken_promise), false},
      {"code category maps it", {3, doubling}, {6, generic_category()}, true},
      {"code category maps it elsewhere", {3, doubling}, {3, generic_category()}, false},
      {"condition category takes the same code",
       {EINVAL, generic_category()},
       {EINVAL, second_generic},
       true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    expect_equal_both_ways(r.code, r.condition, r.equal);
  }
}

}  // namespace
