// SPDX-License-Identifier: Apache-2.0
// The caller-facing thread handle: moves, the terminating misuses,
// identities, swapping and argument passing. Joins, their errors and the
// timed joins are tested in join_test.cpp.
#include <gtest/gtest.h>

#include <functional>
#include <iomanip>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_set>
#include <utility>

#include "quorl/quorl.hpp"
#include "support/handshake.hpp"

namespace {

using test_support::gate;

TEST(ThreadMove, MovedFromHandleIsNotJoinable) {
  // The thread blocks on this gate, so it is still running while the handles are moved and its id
  // can be compared at the end.
  gate release;
  quorl::thread source([&] { release.wait(); });
  const quorl::thread::id id = source.get_id();

  // The moved-from handles are read again on purpose: a move must leave an empty handle whose id
  // equals that of a default-constructed one.
  quorl::thread constructed(std::move(source));
  EXPECT_FALSE(source.joinable());
  EXPECT_EQ(source.get_id(), quorl::thread::id());
  ASSERT_TRUE(constructed.joinable());

  // The target starts empty because assigning onto a handle that still owns a thread terminates
  // the process.
  quorl::thread assigned;
  assigned = std::move(constructed);
  EXPECT_FALSE(constructed.joinable());
  ASSERT_TRUE(assigned.joinable());
  EXPECT_EQ(assigned.get_id(), id);

  // The gate has to open before the join, or the join would wait forever for the blocked thread.
  release.open();
  assigned.join();
  EXPECT_FALSE(assigned.joinable());
}

TEST(ThreadDeathTest, DestroyingAJoinableHandleTerminates) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The handle is destroyed at the closing brace while still joinable. The empty pattern matches
  // whatever is written to stderr, so only the death itself is checked.
  EXPECT_DEATH({ quorl::thread t([] {}); }, "");
}

TEST(ThreadDeathTest, MoveAssigningOntoAJoinableHandleTerminates) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_DEATH(
      {
        quorl::thread target([] {});
        quorl::thread source([] {});
        target = std::move(source);
      },
      "");
}

TEST(ThreadId, IdentifiesTheThreadInsideAndOutside) {
  gate release;
  quorl::thread::id inside;
  quorl::thread t([&] {
    release.wait();
    inside = quorl::this_thread::get_id();
  });
  // The id is taken before the join, since joining empties the handle. The thread writes `inside`
  // only after the gate opens, and the join makes that write visible here.
  const quorl::thread::id outside = t.get_id();
  release.open();
  t.join();
  EXPECT_EQ(inside, outside);
  EXPECT_NE(outside, quorl::this_thread::get_id());
  EXPECT_NE(outside, quorl::thread::id());
  EXPECT_EQ(t.get_id(), quorl::thread::id()) << "a joined handle refers to no thread";
  EXPECT_EQ(quorl::thread().get_id(), quorl::thread::id());
  EXPECT_NE(quorl::this_thread::get_id(), quorl::thread::id());
}

TEST(ThreadId, IsOrderedHashableAndPrintable) {
  // Both threads stay alive on one gate, so their ids must differ throughout the comparisons.
  gate release;
  quorl::thread a([&] { release.wait(); });
  quorl::thread b([&] { release.wait(); });
  const quorl::thread::id ia = a.get_id();
  const quorl::thread::id ib = b.get_id();
  EXPECT_NE(ia, ib);
  // Exactly one direction must hold. Which one is left open, as the test does not depend on how
  // ids are ordered.
  EXPECT_TRUE((ia < ib) != (ib < ia));
  EXPECT_TRUE(ia <= ia && ia >= ia);

  // Four values go in, but `ia` appears twice, so three remain.
  const std::unordered_set<quorl::thread::id> ids{ia, ib, ia, quorl::this_thread::get_id()};
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(std::hash<quorl::thread::id>()(ia), std::hash<quorl::thread::id>()(a.get_id()));

  std::ostringstream none;
  none << quorl::thread::id();
  EXPECT_EQ(none.str(), "{Not-any-thread}");
  std::ostringstream printed_a;
  std::ostringstream printed_b;
  // If hexadecimal formatting leaked out of the id's output, the 10 would appear as "a".
  printed_a << ia << ' ' << 10;  // the id leaves the stream in decimal
  printed_b << ib;
  EXPECT_NE(printed_a.str().substr(0, printed_a.str().find(' ')), printed_b.str());
  EXPECT_EQ(printed_a.str().substr(printed_a.str().find(' ')), " 10");

  release.open();
  a.join();
  b.join();
}

// The comparisons are namespace-scope functions of quorl, not only found
// through the argument, so they can be named and taken by address.
TEST(ThreadId, ComparisonsAreFunctionsOfTheNamespace) {
  using id = quorl::thread::id;
  const id self = quorl::this_thread::get_id();
  const id none;
  // The pointer type pins the signature: both ids by value, and noexcept, which a function that
  // may throw would not convert to.
  bool (*const less)(id, id) noexcept = &quorl::operator<;
  EXPECT_TRUE(quorl::operator==(self, self));
  EXPECT_TRUE(quorl::operator!=(self, none));
  EXPECT_EQ(less(none, self), quorl::operator>(self, none));
  EXPECT_EQ(quorl::operator<=(none, self), !quorl::operator>(none, self));
  EXPECT_TRUE(quorl::operator>=(self, self));
  EXPECT_EQ(std::hash<id>()(self), std::hash<id>()(quorl::this_thread::get_id()));
}

// Printing fills the stream's width as one field, with its fill and
// adjustment, resets the width, and keeps the other flags.
TEST(ThreadId, PrintingFollowsWidthFillAndAdjustment) {
  std::ostringstream plain;
  plain << quorl::this_thread::get_id();
  const std::string text = plain.str();
  ASSERT_FALSE(text.empty());
  // The id prints as lowercase hexadecimal digits without a prefix; the rows below expect this
  // same text even with showbase and uppercase set.
  ASSERT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;

  struct row {
    const char* what;
    std::ios_base::fmtflags adjust;
    std::streamsize width;
    std::string expected;
  };
  const std::size_t pad = 4;
  // With a text of 12 characters, for example, the width is 16 and four stars are added. A width
  // of 1 must not cut the text.
  const row rows[] = {
      {"right by default", std::ios_base::fmtflags(), std::streamsize(text.size() + pad),
       std::string(pad, '*') + text},
      {"left", std::ios_base::left, std::streamsize(text.size() + pad), text + std::string(pad, '*')},
      {"internal pads in front", std::ios_base::internal, std::streamsize(text.size() + pad),
       std::string(pad, '*') + text},
      {"narrower than the text", std::ios_base::left, 1, text},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    std::ostringstream out;
    // The mask clears the old adjustment first, so the row with empty flags tests the stream's
    // default.
    out.setf(r.adjust, std::ios_base::adjustfield);
    out.setf(std::ios_base::showbase | std::ios_base::uppercase);
    // The '|' would be padded as well if the id did not reset the width.
    out << std::setfill('*') << std::setw(r.width) << quorl::this_thread::get_id() << '|' << 10;
    EXPECT_EQ(out.str(), r.expected + "|10");
  }

  std::wostringstream wide;
  // The text has 16 characters, so a width of 20 leaves four fill characters in front.
  wide << std::setfill(L'-') << std::setw(20) << quorl::thread::id();
  EXPECT_EQ(wide.str(), L"----{Not-any-thread}");
}

TEST(ThreadSwap, MemberAndFreeSwapExchangeThreads) {
  gate release;
  quorl::thread a([&] { release.wait(); });
  quorl::thread b;
  const quorl::thread::id ia = a.get_id();
  a.swap(b);
  EXPECT_FALSE(a.joinable());
  EXPECT_EQ(b.get_id(), ia);
  // The unqualified call finds the free function through its argument's namespace.
  swap(a, b);
  EXPECT_EQ(a.get_id(), ia);
  EXPECT_FALSE(b.joinable());
  release.open();
  // After two swaps the thread is back in `a`, so only `a` needs joining.
  a.join();
}

struct counter {
  int total = 0;
  void add(int n) { total += n; }
};

TEST(ThreadCallable, ArgumentsAreDecayCopiedAndMovedIn) {
  // Copied: changing the caller's string after the start does not reach
  // the thread, which runs only after the change.
  gate release;
  std::string text = "before";
  std::string seen;
  quorl::thread copies(
      [&](std::string s) {
        release.wait();
        seen = std::move(s);
      },
      text);
  text = "after";
  release.open();
  copies.join();
  EXPECT_EQ(seen, "before");

  // Moved: a move-only argument and a move-only callable.
  auto value = std::make_unique<int>(7);
  int received = 0;
  // The callable takes the pointer by value, so the thread must hand over its stored argument as
  // an rvalue; a copy would not compile.
  quorl::thread moves([&](std::unique_ptr<int> p) { received = *p; }, std::move(value));
  moves.join();
  EXPECT_EQ(received, 7);
  EXPECT_EQ(value, nullptr);
  auto owned = std::make_unique<int>(8);
  quorl::thread move_only_callable([p = std::move(owned), &received] { received = *p; });
  move_only_callable.join();
  EXPECT_EQ(received, 8);

  // Member function pointers, with a pointer to the object and with a copy.
  counter c;
  quorl::thread through_pointer(&counter::add, &c, 5);
  through_pointer.join();
  EXPECT_EQ(c.total, 5);
  // The thread adds 100 to its own copy of the counter, so the total here stays at 5.
  quorl::thread through_copy(&counter::add, c, 100);
  through_copy.join();
  EXPECT_EQ(c.total, 5);
  // The reference wrapper is what gets copied, so the call reaches `c` itself and 5 becomes 6.
  quorl::thread through_reference(&counter::add, std::ref(c), 1);
  through_reference.join();
  EXPECT_EQ(c.total, 6);

  // An array argument decays to a pointer (string literals outlive the thread).
  const char* decayed = nullptr;
  quorl::thread arrays([&](const char* s) { decayed = s; }, "literal");
  arrays.join();
  EXPECT_STREQ(decayed, "literal");
}

}  // namespace
