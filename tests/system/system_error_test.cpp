// SPDX-License-Identifier: Apache-2.0
// system_error's composed and cached what(), and the base classes of the
// library's exception types as handlers see them.
#include "quorl/system/system_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "quorl/system/exceptions.hpp"
#include "quorl/system/future_category.hpp"

namespace {

using quorl::system::error_category;
using quorl::system::error_code;
using quorl::system::generic_category;
using quorl::system::system_error;

// Counts the one-argument message calls, and throws from them on request.
class counting_category final : public error_category {
 public:
  const char* name() const noexcept override { return "counting"; }
  std::string message(int number) const override {
    // Counted before the throw, so a call that fails still shows up in the count.
    ++message_calls;
    if (throw_from_message) throw std::runtime_error("no text");
    return "text " + std::to_string(number);
  }
  // Mutable because message() is const, and the tests read the count through a const category.
  mutable int message_calls = 0;
  bool throw_from_message = false;
};

// Carries a type as an ordinary argument, so a generic lambda can name it in a catch clause
// without constructing an exception of that type.
template <class T>
struct handler_tag {
  using type = T;
};

// Gives every exception type the same signature, so that a table row can hold its constructor call
// as a plain function pointer.
template <class E>
std::unique_ptr<system_error> make(int number, const char* message) {
  return std::make_unique<E>(number, message);
}

TEST(SystemError, WhatComposesMessageAndCodeText) {
  struct row {
    const char* what;
    std::unique_ptr<system_error> (*make)(int, const char*);
    int number;
    const char* message;
    // Owns a copy of the text, because a later strerror call may overwrite the buffer that an
    // earlier one returned.
    std::string expected;
  };
  // The last two rows are the edges: number 0 is not treated as "no error" and still adds its
  // text, while an empty message drops the ": " separator as well.
  const row rows[] = {
      {"lock_error", make<quorl::lock_error>, EPERM, "quorl unique_lock has no mutex",
       std::string("quorl unique_lock has no mutex: ") + std::strerror(EPERM)},
      {"thread_resource_error", make<quorl::thread_resource_error>, EAGAIN,
       "quorl:: mutex constructor failed in pthread_mutex_init",
       std::string("quorl:: mutex constructor failed in pthread_mutex_init: ") + std::strerror(EAGAIN)},
      {"condition_error", make<quorl::condition_error>, EINVAL,
       "quorl::condition_variable::wait failed in pthread_cond_wait",
       std::string("quorl::condition_variable::wait failed in pthread_cond_wait: ") + std::strerror(EINVAL)},
      {"number 0 still appends its text", make<quorl::lock_error>, 0, "m",
       std::string("m: ") + std::strerror(0)},
      {"empty message: the code text alone", make<quorl::condition_error>, EDEADLK, "",
       std::strerror(EDEADLK)},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::unique_ptr<system_error> e = r.make(r.number, r.message);
    EXPECT_EQ(e->code().value(), r.number);
    EXPECT_TRUE(e->code().category() == generic_category());
    EXPECT_EQ(e->code().category().category_id, generic_category().category_id);
    // Has to be checked before what() is called below, since that first call fills composed_text.
    EXPECT_TRUE(e->composed_text.empty());
    EXPECT_EQ(std::string(e->what()), r.expected);
  }

  // A code from another category takes its text from that category rather than from strerror,
  // behind the same "f: " prefix.
  const system_error future_error(quorl::make_error_code(quorl::future_errc::no_state), "f");
  EXPECT_EQ(std::string(future_error.what()),
            "f: Operation not permitted on an object without an associated state.");
}

TEST(SystemError, WhatIsComposedOnceAndCopiedWithTheException) {
  // Declared before the exceptions because their codes refer to this very object, as the counts
  // below show, so it must outlive them.
  const counting_category category;
  const system_error e(error_code(3, category), "m");
  EXPECT_EQ(category.message_calls, 0) << "constructing must not build the text";
  const char* first = e.what();
  EXPECT_STREQ(first, "m: text 3");
  // Both sides are const char*, so this compares addresses: the second call returns the same
  // buffer instead of building a new one.
  EXPECT_EQ(e.what(), first);
  EXPECT_EQ(category.message_calls, 1);

  // Copied after what() has run, so the copy brings the finished text along and the count stays at
  // 1. The order matters: a copy taken earlier would have had no text to bring.
  const system_error copy = e;
  EXPECT_STREQ(copy.what(), "m: text 3");
  EXPECT_EQ(category.message_calls, 1);
}

// Composition goes in steps: "m" is stored, ": " is added, then message() throws and what()
// returns the construction message "m". The exception from the category never leaves what(), which
// is noexcept.
TEST(SystemError, WhatFallsBackToTheConstructionMessage) {
  counting_category category;
  category.throw_from_message = true;
  const system_error e(error_code(3, category), "m");
  EXPECT_STREQ(e.what(), "m");
  // The part composed before the failure is kept and returned from then on.
  EXPECT_STREQ(e.what(), "m: ");
  // Still 1 after two calls to what(): the failed call was counted, and the second found text
  // already stored and did not ask the category again.
  EXPECT_EQ(category.message_calls, 1);

  // With an empty message nothing, not even a separator, is stored before message() throws, so the
  // fallback is the empty construction message.
  const system_error unnamed(error_code(3, category), "");
  EXPECT_STREQ(unnamed.what(), "");
}

// Which handler receives which library exception, each thrown directly.
TEST(ExceptionTypes, HandlersReceiveTheirDerivedTypes) {
  struct row {
    const char* what;
    // A plain function pointer is enough because the lambdas in the rows capture nothing.
    void (*raise)();
    bool thread_exception;
    bool system_error;
    bool runtime_error;
    bool std_exception;
  };
  // Two rows stand apart: condition_error is a system_error but not a thread_exception, and
  // thread_interrupted gets past even a std::exception handler, so only its own type or catch
  // (...) stops it.
  const row rows[] = {
      {"lock_error", [] { throw quorl::lock_error(EPERM, "m"); }, true, true, true, true},
      {"thread_resource_error", [] { throw quorl::thread_resource_error(EAGAIN, "m"); }, true, true, true,
       true},
      {"condition_error", [] { throw quorl::condition_error(EINVAL, "m"); }, false, true, true, true},
      {"bad_weak_ptr", [] { throw quorl::bad_weak_ptr(); }, false, false, false, true},
      {"thread_interrupted", [] { throw quorl::thread_interrupted(); }, false, false, false, false},
  };
  // Reports whether a handler for the tag's type receives what `raise` throws. Only the type of
  // `tag` is used, never its value.
  auto caught = [](void (*raise)(), auto tag) {
    using handler = typename decltype(tag)::type;
    try {
      raise();
    } catch (const handler&) {
      return true;
    } catch (...) {
      // Needed for the rows that expect false: without it a mismatched exception would leave the
      // lambda and end the test early.
      return false;
    }
    return false;
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // Each check throws a fresh exception, so the four handler types are tried independently and
    // not as one ordered chain of catch clauses.
    EXPECT_EQ(caught(r.raise, handler_tag<quorl::thread_exception>()), r.thread_exception);
    EXPECT_EQ(caught(r.raise, handler_tag<system_error>()), r.system_error);
    EXPECT_EQ(caught(r.raise, handler_tag<std::runtime_error>()), r.runtime_error);
    EXPECT_EQ(caught(r.raise, handler_tag<std::exception>()), r.std_exception);
  }
}

TEST(ExceptionTypes, BadWeakPtrAndThreadInterrupted) {
  EXPECT_STREQ(quorl::bad_weak_ptr().what(), "tr1::bad_weak_ptr");
  // These three hold at compile time, so giving the type a member, a virtual function or a
  // nontrivial destructor stops the build instead of failing a run.
  static_assert(std::is_empty<quorl::thread_interrupted>::value, "carries nothing");
  static_assert(!std::is_polymorphic<quorl::thread_interrupted>::value, "no virtual operations");
  static_assert(std::is_trivially_destructible<quorl::thread_interrupted>::value, "trivial destructor");
}

}  // namespace
