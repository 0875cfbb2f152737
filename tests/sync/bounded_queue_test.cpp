// SPDX-License-Identifier: Apache-2.0
// bounded_queue: FIFO order across the wrap of its storage, blocking at the
// bounds, the status-returning forms, close (drain, then closed; blocked
// callers woken), arguments left unmoved, items whose copy throws, and the
// refused capacity.
#include "quorl/sync/bounded_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorl/thread/thread.hpp"
#include "support/handshake.hpp"

namespace {

using namespace std::chrono_literals;
using quorl::queue_op_status;
using item_queue = quorl::bounded_queue<std::unique_ptr<int>>;

// Items are move-only, so the queue cannot copy them unnoticed, and an emptied pointer shows that
// an item was really taken.
std::unique_ptr<int> item(int v) { return std::make_unique<int>(v); }

TEST(BoundedQueue, KeepsFifoOrderThroughAProducerBlockedAtTheBound) {
  constexpr int count = 1000;
  // 1000 items through 3 places reuse the storage over 300 times, and the producer has to wait
  // whenever it is three items ahead.
  item_queue q(3);
  EXPECT_EQ(q.capacity(), 3u);
  quorl::thread producer([&] {
    for (int i = 0; i < count; ++i) q.push(item(i));
  });
  // The pop blocks in turn when the producer is behind, so the two loops need no other
  // synchronization.
  for (int i = 0; i < count; ++i) ASSERT_EQ(*q.pop(), i);
  test_support::join_or_abort(producer);
  EXPECT_EQ(q.size(), 0u);
}

TEST(BoundedQueue, CopiesLvaluesAndHoldsMoveOnlyItems) {
  quorl::bounded_queue<std::string> q(2);
  const std::string first = "first";
  // A const lvalue can only be copied, so the queue holds a string of its own.
  q.push(first);
  EXPECT_EQ(first, "first");
  std::string second = "second";
  EXPECT_EQ(q.try_push(std::move(second)), queue_op_status::success);
  EXPECT_EQ(q.size(), 2u);
  std::string out;
  EXPECT_EQ(q.try_pop(out), queue_op_status::success);
  EXPECT_EQ(out, "first");
  EXPECT_EQ(q.pop(), "second");
}

TEST(BoundedQueue, StatusesOfTheNonBlockingAndTimedForms) {
  // With a single place, one item is enough to go from empty to full.
  item_queue q(1);
  std::unique_ptr<int> out;
  EXPECT_EQ(q.try_pop(out), queue_op_status::empty);
  EXPECT_EQ(q.pop_for(out, 0s), queue_op_status::empty);
  EXPECT_EQ(q.pop_for(out, 1ms), queue_op_status::empty);
  // The deadline comes from a clock outside the standard library, so the call has to accept such a
  // clock type too.
  EXPECT_EQ(q.pop_until(out, test_support::half_speed_clock::now() + 1ms), queue_op_status::empty);
  EXPECT_FALSE(out);

  auto a = item(1);
  EXPECT_EQ(q.try_push(std::move(a)), queue_op_status::success);
  EXPECT_FALSE(a);
  // Full: the argument stays where it was.
  auto b = item(2);
  // The same item is offered three times. Each std::move is only a cast, so it must survive all
  // three refusals for the value check below to hold.
  EXPECT_EQ(q.try_push(std::move(b)), queue_op_status::full);
  EXPECT_EQ(q.push_for(std::move(b), 1ms), queue_op_status::full);
  EXPECT_EQ(q.push_until(std::move(b), std::chrono::system_clock::now() + 1ms), queue_op_status::full);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, 2);

  // The deadline passed a second ago, yet the pop succeeds: an item that is ready wins over an
  // expired deadline. The zero timeouts below show the same for a free place and for a pop.
  EXPECT_EQ(q.pop_until(out, std::chrono::steady_clock::now() - 1s), queue_op_status::success);
  EXPECT_EQ(*out, 1);
  EXPECT_EQ(q.push_for(std::move(b), 0s), queue_op_status::success);
  EXPECT_EQ(q.pop_for(out, 0s), queue_op_status::success);
  EXPECT_EQ(*out, 2);
}

// The optional form: nothing when empty, the oldest item, and nothing again
// once the queue is closed and drained (is_closed() telling it apart).
TEST(BoundedQueue, TryPopWithoutAnArgumentReturnsTheItemOrNothing) {
  item_queue q(2);
  // Asks the optional and not the pointer in it; a null pointer that was queued would still count
  // as an item.
  EXPECT_FALSE(q.try_pop().has_value());
  q.push(item(1));
  q.push(item(2));
  std::optional<std::unique_ptr<int>> first = q.try_pop();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(**first, 1);
  q.close();
  std::optional<std::unique_ptr<int>> second = q.try_pop();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(**second, 2);
  EXPECT_FALSE(q.try_pop().has_value());
  EXPECT_TRUE(q.is_closed());
  EXPECT_EQ(q.size(), 0u);
}

// `call` throws queue_closed (a std::runtime_error) naming `op` and `text`.
template <class F>
void expect_closed(F call, quorl::queue_operation op, const char* text) {
  // The handler names the wrapped type, so an exception of another type, even a bare queue_closed,
  // passes it by and fails the test.
  try {
    call();
    ADD_FAILURE() << "no throw";
  } catch (const quorl::wrapexcept<quorl::queue_closed>& e) {
    EXPECT_EQ(e.operation(), op);
    // Binding to the base checks that queue_closed can be handled as a std::runtime_error and
    // gives the same text that way.
    const std::runtime_error& as_runtime_error = e;
    EXPECT_STREQ(as_runtime_error.what(), text);
  }
}

TEST(BoundedQueue, AClosedQueueRefusesPushesAndDrainsBeforeItRefusesPops) {
  item_queue q(2);
  q.push(item(1));
  EXPECT_FALSE(q.is_closed());
  q.close();
  q.close();  // idempotent
  EXPECT_TRUE(q.is_closed());
  auto b = item(2);
  // One of the two places is still free, so these refusals come from the close and not from a lack
  // of room.
  EXPECT_EQ(q.try_push(std::move(b)), queue_op_status::closed);
  // The hour must not be waited out: the close has already settled the result, so the timed forms
  // return at once.
  EXPECT_EQ(q.push_for(std::move(b), 1h), queue_op_status::closed);
  EXPECT_EQ(q.push_until(std::move(b), std::chrono::steady_clock::now() + 1h), queue_op_status::closed);
  expect_closed([&] { q.push(std::move(b)); }, quorl::queue_operation::push,
                "quorl::bounded_queue::push: the queue is closed");
  ASSERT_TRUE(b);
  EXPECT_EQ(q.size(), 1u);
  // Takes the last item. From here on the pops report closed instead of empty, since nothing more
  // can arrive.
  EXPECT_EQ(*q.pop(), 1);
  std::unique_ptr<int> out;
  EXPECT_EQ(q.try_pop(out), queue_op_status::closed);
  EXPECT_EQ(q.pop_for(out, 1h), queue_op_status::closed);
  EXPECT_EQ(q.pop_until(out, std::chrono::steady_clock::now() + 1h), queue_op_status::closed);
  expect_closed([&] { q.pop(); }, quorl::queue_operation::pop,
                "quorl::bounded_queue::pop: the queue is closed and drained");
}

TEST(BoundedQueue, CloseWakesEveryBlockedCaller) {
  // Two queues, because a pop blocks only on an empty one and a push only on a full one.
  item_queue empty(1);
  item_queue full(1);
  full.push(item(0));
  int closed_seen = 0;
  std::vector<quorl::thread> callers;
  callers.emplace_back([&] { EXPECT_THROW(empty.pop(), quorl::queue_closed); });
  callers.emplace_back([&] {
    std::unique_ptr<int> out;
    EXPECT_EQ(empty.pop_for(out, 1h), queue_op_status::closed);
  });
  callers.emplace_back([&] {
    auto mine = item(1);
    EXPECT_THROW(full.push(std::move(mine)), quorl::queue_closed);
    EXPECT_TRUE(mine);
  });
  callers.emplace_back([&] { EXPECT_EQ(full.push_for(item(2), 1h), queue_op_status::closed); });
  // All four must be asleep before the close; a later caller would meet a closed queue and be
  // refused without ever being woken.
  for (auto& t : callers) ASSERT_TRUE(test_support::wait_until_blocked(t));
  empty.close();
  full.close();
  for (auto& t : callers) {
    test_support::join_or_abort(t);
    // Counts joined threads only; what each caller saw is checked in its own lambda.
    ++closed_seen;
  }
  EXPECT_EQ(closed_seen, 4);
  // The item stored before the close can still be popped, and neither refused push took its place.
  EXPECT_EQ(*full.pop(), 0);
}

// Copies fail on demand; live copies are counted.
struct fragile {
  static inline int live = 0;
  static inline bool fail_copy = false;
  int value;
  explicit fragile(int v) : value(v) { ++live; }
  // Declaring this leaves the type without a move constructor, so even an rvalue is copied and can
  // fail.
  fragile(const fragile& other) : value(other.value) {
    // Thrown before the count goes up: an object whose constructor throws never runs its
    // destructor, so counting it first would leave one too many.
    if (fail_copy) throw std::runtime_error("copy refused");
    ++live;
  }
  fragile& operator=(const fragile&) = default;
  ~fragile() { --live; }
};

TEST(BoundedQueue, AThrowingCopyStoresNothingAndItemsLeftAreDestroyed) {
  {
    quorl::bounded_queue<fragile> q(4);
    const fragile a(1);
    q.push(a);
    fragile::fail_copy = true;
    EXPECT_THROW(q.push(a), std::runtime_error);
    // Switched off again before the next push, which has to copy as well.
    fragile::fail_copy = false;
    EXPECT_EQ(q.size(), 1u);
    // The temporary is gone at the end of the statement, so only its queued copy adds to the
    // count.
    q.push(fragile(2));
    EXPECT_EQ(fragile::live, 3);  // a and two queued copies
  }
  // Two items were never popped. An item left undestroyed would keep this above 0, and one
  // destroyed twice would take it below.
  EXPECT_EQ(fragile::live, 0);
}

TEST(BoundedQueue, CapacityZeroIsRefused) {
  try {
    // The exception has to come from the constructor itself, as nothing else is called on the
    // queue.
    item_queue q(0);
    ADD_FAILURE() << "no throw";
  } catch (const quorl::wrapexcept<std::invalid_argument>& e) {
    EXPECT_STREQ(e.what(), "quorl::bounded_queue::bounded_queue: capacity 0");
  }
}

}  // namespace
