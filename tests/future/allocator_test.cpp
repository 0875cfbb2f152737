// SPDX-License-Identifier: Apache-2.0
// Promises and packaged tasks made with an allocator: their state (and a
// task's function) lives in memory from that allocator, which gets all of it
// back when the last owner of the state lets go.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "future_test_support.hpp"
#include "quorl/quorl.hpp"

namespace {

// What the copies of one counting_allocator share. Atomic: the last owner
// of a state, which gives its memory back, may be another thread.
struct allocation_log {
  std::atomic<int> allocations{0};
  std::atomic<std::size_t> bytes_out{0};  // allocated and not yet given back
  bool fail_next = false;                 // the next allocation throws std::bad_alloc
};

// A stateful allocator (not default-constructible) that records in its log.
template <class T>
struct counting_allocator {
  using value_type = T;

  explicit counting_allocator(allocation_log& l) noexcept : log(&l) {}
  template <class U>
  counting_allocator(const counting_allocator<U>& other) noexcept : log(other.log) {}

  T* allocate(std::size_t n) {
    if (log->fail_next) {
      log->fail_next = false;
      throw std::bad_alloc();
    }
    ++log->allocations;
    log->bytes_out += n * sizeof(T);
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    log->bytes_out -= n * sizeof(T);
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const counting_allocator<U>& other) const noexcept {
    return log == other.log;
  }
  template <class U>
  bool operator!=(const counting_allocator<U>& other) const noexcept {
    return log != other.log;
  }

  allocation_log* log;
};

static_assert(std::uses_allocator<quorl::promise<int>, counting_allocator<int>>::value);
static_assert(std::uses_allocator<quorl::promise<int&>, std::allocator<int>>::value);
static_assert(std::uses_allocator<quorl::promise<void>, std::allocator<int>>::value);
static_assert(std::uses_allocator<quorl::packaged_task<int(int)>, counting_allocator<int>>::value);

// The state outlives the promise while a future holds it, and is given back
// with the future.
TEST(AllocatorConstruction, PromiseStateComesFromTheAllocatorAndGoesBackToIt) {
  allocation_log log;
  int referent = 7;
  {
    quorl::future<int> value;
    quorl::future<int&> reference;
    quorl::future<void> done;
    {
      quorl::promise<int> p(std::allocator_arg, counting_allocator<int>(log));
      quorl::promise<int&> r(std::allocator_arg, counting_allocator<char>(log));
      quorl::promise<void> v(std::allocator_arg, counting_allocator<double>(log));
      EXPECT_EQ(log.allocations, 3);
      EXPECT_GE(log.bytes_out, 3 * sizeof(quorl::detail::shared_state<void>));
      value = p.get_future();
      reference = r.get_future();
      done = v.get_future();
      p.set_value(5);
      r.set_value(referent);
    }
    EXPECT_GT(log.bytes_out, 0u);
    EXPECT_EQ(value.get(), 5);
    EXPECT_EQ(&reference.get(), &referent);
    EXPECT_THROW(done.get(), quorl::future_error);  // broken promise
  }
  EXPECT_EQ(log.bytes_out, 0u);
}

TEST(AllocatorConstruction, ValueSetAtThreadExitReachesTheFuture) {
  allocation_log log;
  {
    quorl::promise<int> p(std::allocator_arg, counting_allocator<int>(log));
    quorl::future<int> f = p.get_future();
    quorl::thread setter([moved = std::move(p)]() mutable { moved.set_value_at_thread_exit(9); });
    EXPECT_EQ(f.get(), 9);
    setter.join();
  }
  EXPECT_EQ(log.bytes_out, 0u);
}

// The task's function lives in the state; reset() takes the fresh state from
// the same allocator.
TEST(AllocatorConstruction, PackagedTaskKeepsItsFunctionInAllocatedStateAcrossReset) {
  allocation_log log;
  {
    std::array<char, 256> payload{};
    payload[0] = 3;
    quorl::packaged_task<int(int)> task(std::allocator_arg, counting_allocator<int>(log),
                                        [payload](int v) { return v + payload[0]; });
    EXPECT_EQ(log.allocations, 1);
    EXPECT_GE(log.bytes_out, sizeof(payload));
    quorl::future<int> first = task.get_future();
    task(1);
    task.reset();
    EXPECT_EQ(log.allocations, 2);
    quorl::future<int> second = task.get_future();
    task(2);
    EXPECT_EQ(first.get(), 4);
    EXPECT_EQ(second.get(), 5);
  }
  EXPECT_EQ(log.bytes_out, 0u);
}

// An allocator that throws: the promise or task is not made, and the
// function object was not leaked.
TEST(AllocatorConstruction, FailedAllocationThrowsAndLeavesNothing) {
  allocation_log log;
  auto alive = std::make_shared<int>(0);
  log.fail_next = true;
  EXPECT_THROW(quorl::promise<int>(std::allocator_arg, counting_allocator<int>(log)), std::bad_alloc);
  log.fail_next = true;
  EXPECT_THROW(quorl::packaged_task<void()>(std::allocator_arg, counting_allocator<int>(log), [alive] {}),
               std::bad_alloc);
  EXPECT_EQ(alive.use_count(), 1);

  // A failed reset keeps the old state and its function.
  quorl::packaged_task<long()> task(std::allocator_arg, counting_allocator<int>(log),
                                    [alive] { return alive.use_count(); });
  log.fail_next = true;
  EXPECT_THROW(task.reset(), std::bad_alloc);
  quorl::future<long> f = task.get_future();
  task();
  EXPECT_EQ(f.get(), 2);
}

}  // namespace
