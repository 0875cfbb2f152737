// SPDX-License-Identifier: Apache-2.0
// A user's type whose template argument is incomplete (Holder<Incomplete>*)
// passes through every entry point that takes user callables or arguments.
// An unqualified call inside the library would look into Holder's namespace,
// instantiate Holder<Incomplete> and fail to compile; the library's own
// calls are qualified, so this file compiles, and the calls behave.
#include <gtest/gtest.h>

#include <memory>

#include "quorl/quorl.hpp"
#include "support/handshake.hpp"

namespace {

struct Incomplete;
template <class T>
struct Holder {
  T member;  // instantiating Holder<Incomplete> is an error
};
using holder_ptr = Holder<Incomplete>*;

// Counts the calls that received the (null) holder pointer.
struct counting_call {
  int* calls;
  void operator()(holder_ptr p) const {
    if (p == nullptr) ++*calls;
  }
};

holder_ptr returns_holder(holder_ptr p) { return p; }

TEST(IncompleteArgument, ThreadAndJoiningThreadTakeTheArgument) {
  int calls = 0;
  holder_ptr none = nullptr;
  quorl::thread t(counting_call{&calls}, none);
  t.join();
  { quorl::joining_thread j(counting_call{&calls}, none); }
  quorl::thread_attributes attributes;
  quorl::thread with_attributes(attributes, counting_call{&calls}, none);
  with_attributes.join();
  EXPECT_EQ(calls, 3);
}

TEST(IncompleteArgument, AsyncPromiseAndPackagedTaskCarryTheValue) {
  holder_ptr none = nullptr;
  EXPECT_TRUE(quorl::async(quorl::launch::async, returns_holder, none).get() == nullptr);
  EXPECT_TRUE(quorl::async(quorl::launch::deferred, returns_holder, none).get() == nullptr);
  EXPECT_TRUE(quorl::async(returns_holder, none).get() == nullptr);

  quorl::promise<holder_ptr> p;
  quorl::shared_future<holder_ptr> shared = p.get_future().share();
  p.set_value(none);
  EXPECT_TRUE(shared.get() == nullptr);
  EXPECT_EQ(quorl::wait_for_any(shared), 0u);
  quorl::wait_for_all(shared);

  quorl::packaged_task<holder_ptr(holder_ptr)> task(returns_holder);
  quorl::future<holder_ptr> f = task.get_future();
  task(none);
  EXPECT_TRUE(f.get() == nullptr);
  task.reset();
  f = task.get_future();
  quorl::thread runner([&task, none] { task.make_ready_at_thread_exit(none); });
  runner.join();
  EXPECT_TRUE(f.get() == nullptr);
}

TEST(IncompleteArgument, OnceExitHooksAndStorageTakeTheArgument) {
  int calls = 0;
  holder_ptr none = nullptr;
  quorl::once_flag flag;
  quorl::call_once(flag, counting_call{&calls}, none);
  quorl::call_once(flag, counting_call{&calls}, none);
  EXPECT_EQ(calls, 1);

  quorl::thread t([&calls, none] {
    quorl::this_thread::at_thread_exit([&calls, none] { counting_call{&calls}(none); });
  });
  t.join();
  EXPECT_EQ(calls, 2);

  quorl::thread_specific_ptr<holder_ptr> slot;
  slot.reset(new holder_ptr(none));
  EXPECT_TRUE(*slot.get() == nullptr);
  slot.reset();
}

}  // namespace
