// SPDX-License-Identifier: Apache-2.0
// throw_exception and its wrapper: which handlers receive the thrown object,
// its empty diagnostic part, clone() and rethrow(), and how a diagnostic
// store attached by a caller is shared by copies and deep-copied by clones.
#include "quorl/exception/throw_exception.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "quorl/exception/clone_impl.hpp"
#include "quorl/exception/exception.hpp"
#include "quorl/system/exceptions.hpp"
#include "quorl/system/system_error.hpp"

namespace {

using quorl::lock_error;
using quorl::wrapexcept;
using quorl::exception_detail::clone_base;
using quorl::exception_detail::diagnostic_info_store;
using quorl::exception_detail::error_info_injector;
using quorl::exception_detail::info_store_ptr;

constexpr const char* no_mutex = "quorl unique_lock has no mutex";

[[noreturn]] void throw_lock_error() { quorl::throw_exception(lock_error(EPERM, no_mutex)); }

// Catches whatever `raise` throws with a handler for H.
template <class H>
bool caught_as(void (*raise)()) {
  try {
    raise();
  } catch (const H&) {
    return true;
  } catch (...) {
    return false;
  }
  return false;
}

// Throws a copy of the lock error thrown through throw_exception, made with
// clone() and then rethrow().
void rethrow_clone_of_lock_error() {
  std::unique_ptr<const clone_base> copy;
  try {
    throw_lock_error();
  } catch (const clone_base& e) {
    copy.reset(e.clone());
  }
  copy->rethrow();
}

TEST(ThrowException, HandlersThatReceiveTheWrapperAndItsRethrownCopy) {
  struct row {
    const char* handler;
    bool (*caught)(void (*)());
    bool receives_thrown;
    bool receives_rethrown_copy;
  };
  const row rows[] = {
      {"wrapexcept<lock_error>", caught_as<wrapexcept<lock_error>>, true, false},
      {"clone_impl<error_info_injector<lock_error>>",
       caught_as<quorl::exception_detail::clone_impl<error_info_injector<lock_error>>>, true, true},
      {"lock_error", caught_as<lock_error>, true, true},
      {"thread_exception", caught_as<quorl::thread_exception>, true, true},
      {"system_error", caught_as<quorl::system::system_error>, true, true},
      {"std::runtime_error", caught_as<std::runtime_error>, true, true},
      {"std::exception", caught_as<std::exception>, true, true},
      {"quorl::exception", caught_as<quorl::exception>, true, true},
      {"clone_base", caught_as<clone_base>, true, true},
      {"condition_error, not a base", caught_as<quorl::condition_error>, false, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.handler);
    EXPECT_EQ(r.caught(throw_lock_error), r.receives_thrown);
    EXPECT_EQ(r.caught(rethrow_clone_of_lock_error), r.receives_rethrown_copy);
  }
}

TEST(ThrowException, ThrownObjectHasComposedTextAndEmptyDiagnostics) {
  try {
    throw_lock_error();
  } catch (const lock_error& e) {
    EXPECT_EQ(std::string(e.what()), std::string(no_mutex) + ": " + std::strerror(EPERM));
    EXPECT_EQ(e.code().value(), EPERM);
    const auto& diagnostics = dynamic_cast<const quorl::exception&>(e);
    EXPECT_EQ(diagnostics.info_store.get(), nullptr);
    EXPECT_EQ(diagnostics.thrown_in_function, nullptr);
    EXPECT_EQ(diagnostics.thrown_in_file, nullptr);
    EXPECT_EQ(diagnostics.thrown_at_line, -1);
    return;
  }
  FAIL() << "nothing thrown";
}

TEST(ThrowException, CloneOutlivesTheOriginalAndRethrowsAnEqualObject) {
  struct row {
    const char* what;
    bool call_what_before_clone;
  };
  for (const row& r : {row{"text not yet composed", false}, row{"text composed", true}}) {
    SCOPED_TRACE(r.what);
    std::unique_ptr<const clone_base> copy;
    std::string original_what;
    quorl::system::error_code original_code;
    try {
      throw_lock_error();
    } catch (const lock_error& e) {
      if (r.call_what_before_clone) e.what();
      copy.reset(dynamic_cast<const clone_base&>(e).clone());
      const auto* copied_error = dynamic_cast<const lock_error*>(copy.get());
      ASSERT_NE(copied_error, nullptr);
      EXPECT_NE(static_cast<const void*>(copied_error), static_cast<const void*>(&e));
      // The clone carries what the original had composed, and nothing more.
      EXPECT_EQ(copied_error->composed_text, e.composed_text);
      EXPECT_EQ(copied_error->composed_text.empty(), !r.call_what_before_clone);
      original_what = e.what();
      original_code = e.code();
    }
    // The original is gone now; the clone is independent of it.
    try {
      copy->rethrow();
    } catch (const lock_error& e) {
      EXPECT_EQ(std::string(e.what()), original_what);
      EXPECT_TRUE(e.code() == original_code);
      continue;
    }
    ADD_FAILURE() << "rethrow threw nothing";
  }
}

TEST(ThrowException, BadWeakPtr) {
  try {
    quorl::throw_exception(quorl::bad_weak_ptr());
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "tr1::bad_weak_ptr");
    EXPECT_NE(dynamic_cast<const quorl::bad_weak_ptr*>(&e), nullptr);
    EXPECT_NE(dynamic_cast<const clone_base*>(&e), nullptr);
    return;
  }
  FAIL() << "nothing thrown";
}

// A caller's diagnostic store: counts its references, knows where its deep
// copies went, and throws from clone_store() on request. Every store made in
// a test must be gone at its end.
class test_store final : public diagnostic_info_store {
 public:
  explicit test_store(int value) : value(value) { ++live; }
  ~test_store() { --live; }

  void add_reference() const override { ++references; }
  bool release_reference() const override {
    if (--references > 0) return false;
    delete this;
    return true;
  }
  diagnostic_info_store* clone_store() const override {
    if (throw_on_clone) throw std::runtime_error("clone_store");
    return new test_store(value);
  }

  const int value;
  mutable int references = 1;
  bool throw_on_clone = false;
  static inline int live = 0;
};

const test_store* store_of(const quorl::exception& e) {
  return static_cast<const test_store*>(e.info_store.get());
}

class DiagnosticStore : public ::testing::Test {
 protected:
  void SetUp() override { test_store::live = 0; }
  void TearDown() override { EXPECT_EQ(test_store::live, 0) << "a store leaked or was freed twice"; }

  // A wrapped lock error holding the only reference to a new store.
  static wrapexcept<lock_error> with_store(test_store* store) {
    wrapexcept<lock_error> w(error_info_injector<lock_error>(lock_error(EPERM, no_mutex)));
    w.info_store = info_store_ptr(store);
    return w;
  }
};

TEST_F(DiagnosticStore, CopiesShareTheStoreAndClonesCopyIt) {
  auto* store = new test_store(42);
  const wrapexcept<lock_error> original = with_store(store);
  ASSERT_EQ(store->references, 1);
  {
    const wrapexcept<lock_error> copy = original;
    EXPECT_EQ(store_of(copy), store);
    EXPECT_EQ(store->references, 2);
  }
  EXPECT_EQ(store->references, 1);

  {
    const std::unique_ptr<const clone_base> clone(original.clone());
    const auto& cloned = dynamic_cast<const quorl::exception&>(*clone);
    ASSERT_NE(store_of(cloned), nullptr);
    EXPECT_NE(store_of(cloned), store);
    EXPECT_EQ(store_of(cloned)->value, 42);
    EXPECT_EQ(store_of(cloned)->references, 1);
    EXPECT_EQ(store->references, 1);
    EXPECT_EQ(test_store::live, 2);
  }
  EXPECT_EQ(test_store::live, 1);

  // rethrow() throws a plain copy: the store is shared while it is in flight.
  try {
    original.rethrow();
  } catch (const quorl::exception& e) {
    EXPECT_EQ(store_of(e), store);
    EXPECT_EQ(store->references, 2);
  }
  EXPECT_EQ(store->references, 1);
}

TEST_F(DiagnosticStore, ConstructingTheWrapperDeepCopiesTheStore) {
  // The clone_impl constructor from X copies X with the store shared, then
  // replaces it with a deep copy: the source keeps its count.
  auto* store = new test_store(7);
  error_info_injector<lock_error> plain(lock_error(EPERM, no_mutex));
  plain.info_store = info_store_ptr(store);
  plain.thrown_at_line = 12;
  const wrapexcept<lock_error> wrapped(plain);
  EXPECT_EQ(store->references, 1);
  ASSERT_NE(store_of(wrapped), nullptr);
  EXPECT_NE(store_of(wrapped), store);
  EXPECT_EQ(store_of(wrapped)->references, 1);
  EXPECT_EQ(wrapped.thrown_at_line, 12);
}

TEST_F(DiagnosticStore, FailedCloneLeavesTargetAndSourceUnchanged) {
  auto* target_store = new test_store(1);
  wrapexcept<lock_error> target = with_store(target_store);
  target.thrown_in_function = "f";
  target.thrown_in_file = "file";
  target.thrown_at_line = 5;

  auto* source_store = new test_store(2);
  source_store->throw_on_clone = true;
  wrapexcept<lock_error> source = with_store(source_store);
  source.thrown_in_function = "g";
  source.thrown_in_file = "other";
  source.thrown_at_line = 9;

  EXPECT_THROW(quorl::exception_detail::copy_quorl_exception(&target, &source), std::runtime_error);
  EXPECT_EQ(store_of(target), target_store);
  EXPECT_EQ(target_store->references, 1);
  EXPECT_STREQ(target.thrown_in_function, "f");
  EXPECT_STREQ(target.thrown_in_file, "file");
  EXPECT_EQ(target.thrown_at_line, 5);
  EXPECT_EQ(source_store->references, 1);

  // clone() lets the failure out and frees what it had built.
  EXPECT_THROW(static_cast<void>(source.clone()), std::runtime_error);
  EXPECT_EQ(source_store->references, 1);
  EXPECT_EQ(test_store::live, 2);

  // A successful copy replaces the target's store and fields.
  source_store->throw_on_clone = false;
  quorl::exception_detail::copy_quorl_exception(&target, &source);
  EXPECT_EQ(test_store::live, 2) << "the target's old store is released";
  ASSERT_NE(store_of(target), nullptr);
  EXPECT_EQ(store_of(target)->value, 2);
  EXPECT_STREQ(target.thrown_in_function, "g");
  EXPECT_STREQ(target.thrown_in_file, "other");
  EXPECT_EQ(target.thrown_at_line, 9);
  EXPECT_EQ(source_store->references, 1);
}

}  // namespace
