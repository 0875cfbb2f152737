// SPDX-License-Identifier: Apache-2.0
// Failures while making the latch, the barrier, the semaphore and the
// bounded queue: a refused mutex comes out as thread_resource_error; a failed
// allocation of the queue's room is std::bad_alloc and undoes the mutex made
// before it; a failed copy of an item leaves no half-pushed item behind.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <new>
#include <string>
#include <type_traits>

#include "fault_support.hpp"
#include "quorl/quorl.hpp"
#include "support/interpose.hpp"

namespace {

using faults::call;

[[maybe_unused]] const ::testing::Environment* const summary =
    ::testing::AddGlobalTestEnvironment(new faults::summary("faults_waitables_test"));

constexpr const char* mutex_init_message = "quorl:: mutex constructor failed in pthread_mutex_init";
// Builds one T in `storage`, whose first member is its own mutex (each type
// is standard-layout, so that mutex sits at the object's address).
template <class T, class... Args>
std::function<void(void*)> maker(Args... args) {
  static_assert(std::is_standard_layout<T>::value, "the object's mutex must sit at its address");
  return [args...](void* storage) { new (storage) T(args...); };
}

struct type_case {
  const char* name;
  std::function<void(void*)> make;
  void (*destroy)(void*);
};

template <class T>
void destroy(void* p) {
  static_cast<T*>(p)->~T();
}

using queue_t = quorl::bounded_queue<int>;
const type_case types[] = {
    {"latch", maker<quorl::latch>(2), destroy<quorl::latch>},
    {"barrier", maker<quorl::barrier<>>(2), destroy<quorl::barrier<>>},
    {"semaphore", maker<quorl::counting_semaphore<>>(0), destroy<quorl::counting_semaphore<>>},
    {"bounded_queue", maker<queue_t>(4), destroy<queue_t>},
};

class WaitableFaults : public ::testing::Test {
 protected:
  void TearDown() override {
    faults::disarm_all();
    faults::watch_mutex_destroy(nullptr);
  }
};

TEST_F(WaitableFaults, RefusedMutexIsAResourceError) {
  for (const type_case& t : types) {
    SCOPED_TRACE(t.name);
    alignas(64) unsigned char storage[512] = {};
    faults::watch_mutex_destroy(storage);
    faults::arm(call::pthread_mutex_init, {1, ENOMEM});
    faults::expect_error<quorl::thread_resource_error>([&] { t.make(storage); }, ENOMEM, mutex_init_message);
    EXPECT_EQ(faults::mutex_destroy_calls(), 0);
    faults::disarm_all();
    // Unarmed, it is made and works.
    t.make(storage);
    t.destroy(storage);
  }
}

TEST_F(WaitableFaults, QueueWhoseRoomCannotBeAllocatedDestroysItsMutex) {
  alignas(64) unsigned char storage[512] = {};
  faults::watch_mutex_destroy(storage);
  faults::fail_allocation(1);
  EXPECT_THROW(maker<queue_t>(4)(storage), std::bad_alloc);
  EXPECT_TRUE(faults::disarm_allocation());
  EXPECT_EQ(faults::mutex_destroy_calls(), 1);
}

TEST(WaitableAllocationFaults, QueueAndPushesEitherCompleteOrLeaveNothing) {
  const std::string long_text(200, 'x');  // its copies allocate
  int pushed = 0;
  const long n = faults::sweep_allocations(
      [&] {
        pushed = 0;
        quorl::bounded_queue<std::string> q(3);
        for (int i = 0; i < 3; ++i) {
          try {
            q.push(long_text);
          } catch (const std::bad_alloc&) {
            EXPECT_EQ(q.size(), static_cast<std::size_t>(pushed)) << "a failed copy left an item";
            throw;
          }
          ++pushed;
        }
        EXPECT_EQ(q.pop(), long_text);
      },
      [](bool) {});  // what a failed attempt left behind, the asan preset's leak check sees
  EXPECT_GE(n, 4);   // the queue's room and three copies
  std::printf("[ sweep  ] bounded_queue: %ld allocations, each failed once\n", n);
}

TEST(WaitableAllocationFaults, AQueueTooLargeToAllocateIsRefused) {
  const std::size_t too_many = static_cast<std::size_t>(-1) / sizeof(std::string);
  EXPECT_THROW(quorl::bounded_queue<std::string> q(too_many), std::bad_alloc);
}

}  // namespace
