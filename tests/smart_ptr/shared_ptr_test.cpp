// SPDX-License-Identifier: Apache-2.0
// quorl::shared_ptr and enable_shared_from_this: the two counts of a block,
// the order in which object and block die, shared_from_this and its failures,
// a control block that cannot be allocated, and concurrent copies.
#include "quorl/smart_ptr/shared_ptr.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "quorl/exception/clone_impl.hpp"

namespace {

// Counts its live instances.
struct node : quorl::enable_shared_from_this<node> {
  node() { ++live; }
  virtual ~node() { --live; }
  static inline int live = 0;
};

// Its block is the logging one below. Its destructor runs while its block's
// use_count is zero, and tries to get a strong reference to itself then.
struct logged : quorl::enable_shared_from_this<logged> {
  ~logged();
};

// Its block's allocation fails while `fail_allocation` is set.
struct fragile {
  fragile() { ++live; }
  ~fragile() { --live; }
  static inline int live = 0;
  static inline bool fail_allocation = false;
};

struct block_log {
  std::vector<std::string> events;
  const quorl::detail::sp_counted_base* block = nullptr;
  bool shared_from_this_threw = false;
  int uses_after_failed_shared_from_this = -1;
};
block_log events;

}  // namespace

// Test-only control blocks, specialised for the test types above; the
// counting protocol of sp_counted_base is the one under test.
namespace quorl {
namespace detail {

template <>
class sp_counted_impl_p<logged> final : public sp_counted_base {
 public:
  explicit sp_counted_impl_p(logged* p) noexcept : owned(p) { events.block = this; }
  ~sp_counted_impl_p() override { events.events.push_back("block destroyed"); }
  void dispose() noexcept override {
    events.events.push_back("dispose");
    delete owned;
  }
  void* get_deleter(const std::type_info&) noexcept override { return nullptr; }
  void* get_local_deleter(const std::type_info&) noexcept override { return nullptr; }
  void* get_untyped_deleter() noexcept override { return nullptr; }

 private:
  logged* owned;
};

template <>
class sp_counted_impl_p<fragile> final : public sp_counted_base {
 public:
  explicit sp_counted_impl_p(fragile* p) noexcept : owned(p) {}
  static void* operator new(std::size_t size) {
    if (fragile::fail_allocation) throw std::bad_alloc();
    return ::operator new(size);
  }
  static void operator delete(void* p) noexcept { ::operator delete(p); }
  void dispose() noexcept override { delete owned; }
  void* get_deleter(const std::type_info&) noexcept override { return nullptr; }
  void* get_local_deleter(const std::type_info&) noexcept override { return nullptr; }
  void* get_untyped_deleter() noexcept override { return nullptr; }

 private:
  fragile* owned;
};

}  // namespace detail
}  // namespace quorl

namespace {

logged::~logged() {
  try {
    shared_from_this();
  } catch (const quorl::bad_weak_ptr&) {
    events.shared_from_this_threw = true;
  }
  events.uses_after_failed_shared_from_this = events.block->uses();
  events.events.push_back("object destroyed");
}

class SharedPtr : public ::testing::Test {
 protected:
  void SetUp() override {
    node::live = 0;
    fragile::live = 0;
    fragile::fail_allocation = false;
    events = block_log();
  }
  void TearDown() override {
    EXPECT_EQ(node::live, 0);
    EXPECT_EQ(fragile::live, 0);
  }
};

TEST_F(SharedPtr, CountsOfAnObjectWithAWeakSelfReference) {
  quorl::shared_ptr<node> owner;
  node* const p = new node;
  owner.reset(p);
  EXPECT_EQ(owner.get(), p);
  EXPECT_EQ(owner.use_count(), 1);
  EXPECT_EQ(owner.weak_count(), 2) << "the strong group's unit and weak_self's";

  const quorl::shared_ptr<node> self = p->shared_from_this();
  EXPECT_EQ(self.get(), p);
  EXPECT_EQ(owner.use_count(), 2) << "shared_from_this shares the owner's block";
  EXPECT_EQ(self.use_count(), 2);
  EXPECT_EQ(self.weak_count(), 2);

  const quorl::shared_ptr<const node> const_self = static_cast<const node*>(p)->shared_from_this();
  EXPECT_EQ(owner.use_count(), 3);

  owner.reset();
  EXPECT_FALSE(owner);
  EXPECT_EQ(owner.get(), nullptr);
  EXPECT_EQ(owner.use_count(), 0);
  EXPECT_EQ(self.use_count(), 2);
  EXPECT_EQ(node::live, 1);
}

TEST_F(SharedPtr, PlainObjectBlockStartsWithOneOfEach) {
  const quorl::shared_ptr<fragile> owner(new fragile);
  EXPECT_EQ(owner.use_count(), 1);
  EXPECT_EQ(owner.weak_count(), 1);
}

TEST_F(SharedPtr, CopyMoveAndSwapKeepTheCounts) {
  quorl::shared_ptr<node> a(new node);
  node* const p = a.get();
  quorl::shared_ptr<node> b = a;
  EXPECT_EQ(a.use_count(), 2);
  quorl::shared_ptr<node> c = std::move(b);
  EXPECT_FALSE(b);
  EXPECT_EQ(b.use_count(), 0);
  EXPECT_EQ(c.use_count(), 2);
  quorl::shared_ptr<node> d(new node);
  c.swap(d);
  EXPECT_EQ(d.get(), p);
  EXPECT_EQ(c.use_count(), 1);
  EXPECT_EQ(d.use_count(), 2);
  d = c;
  EXPECT_EQ(a.use_count(), 1);
  EXPECT_EQ(c.use_count(), 2);
  EXPECT_EQ(node::live, 2);
}

TEST_F(SharedPtr, ObjectDiesBeforeItsBlockAndEachDiesOnce) {
  {
    quorl::shared_ptr<logged> owner(new logged);
    const quorl::shared_ptr<logged> copy = owner->shared_from_this();
    owner.reset();
    EXPECT_TRUE(events.events.empty()) << "a strong reference is left";
  }
  const std::vector<std::string> expected = {"dispose", "object destroyed", "block destroyed"};
  EXPECT_EQ(events.events, expected);
}

TEST_F(SharedPtr, SharedFromThisWithoutALiveOwnerThrows) {
  node never_owned;
  EXPECT_THROW(never_owned.shared_from_this(), quorl::bad_weak_ptr);
  // Thrown through throw_exception: the object also has the cloning part, so
  // an exception transport that captures it keeps a copy.
  try {
    never_owned.shared_from_this();
  } catch (const quorl::bad_weak_ptr& e) {
    EXPECT_NE(dynamic_cast<const quorl::exception_detail::clone_base*>(&e), nullptr);
  }

  // During destruction use_count is zero: the request fails and the count
  // is not raised from zero.
  quorl::shared_ptr<logged>(new logged).reset();
  EXPECT_TRUE(events.shared_from_this_threw);
  EXPECT_EQ(events.uses_after_failed_shared_from_this, 0);
}

TEST_F(SharedPtr, ResetReleasesTheOldObjectAfterTakingTheNewOne) {
  // The old object's destructor looks at the handle being reset.
  struct watcher {
    const quorl::shared_ptr<watcher>* handle;
    const watcher** seen;
    ~watcher() {
      if (handle != nullptr) *seen = handle->get();
    }
  };
  const watcher* seen = nullptr;
  quorl::shared_ptr<watcher> owner;
  owner.reset(new watcher{&owner, &seen});
  watcher* const second = new watcher{nullptr, &seen};
  owner.reset(second);
  EXPECT_EQ(seen, second);
  EXPECT_EQ(owner.get(), second);
  EXPECT_EQ(owner.use_count(), 1);
}

TEST_F(SharedPtr, ResetWhoseBlockCannotBeAllocatedDeletesTheObject) {
  quorl::shared_ptr<fragile> owner(new fragile);
  fragile* const old = owner.get();
  fragile::fail_allocation = true;
  EXPECT_THROW(owner.reset(new fragile), std::bad_alloc);
  fragile::fail_allocation = false;
  EXPECT_EQ(fragile::live, 1) << "the object handed to reset is deleted";
  EXPECT_EQ(owner.get(), old);
  EXPECT_EQ(owner.use_count(), 1);
  EXPECT_EQ(owner.weak_count(), 1);
}

TEST_F(SharedPtr, PlainBlockHasNoDeleter) {
  quorl::detail::sp_counted_impl_p<node> block(nullptr);
  for (const std::type_info* type : {&typeid(node), &typeid(int), &typeid(void (*)(node*))}) {
    SCOPED_TRACE(type->name());
    EXPECT_EQ(block.get_deleter(*type), nullptr);
    EXPECT_EQ(block.get_local_deleter(*type), nullptr);
  }
  EXPECT_EQ(block.get_untyped_deleter(), nullptr);
  block.dispose();  // owns nothing: does nothing
}

// Threads copy, release and re-derive strong references to one object at
// once; afterwards the counts are back where they were, and when each round's
// last owners race to release, the object dies exactly once.
TEST_F(SharedPtr, ConcurrentCopiesAndReleases) {
  constexpr int thread_count = 4;
  constexpr int rounds = 50;
  constexpr int copies_per_round = 200;

  for (int round = 0; round < rounds; ++round) {
    quorl::shared_ptr<node> owner(new node);
    std::mutex gate_mutex;
    std::condition_variable gate;
    int ready = 0;
    bool go = false;

    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t) {
      threads.emplace_back([&, mine = owner]() mutable {
        {
          std::unique_lock<std::mutex> lock(gate_mutex);
          ++ready;
          gate.notify_all();
          gate.wait(lock, [&] { return go; });
        }
        for (int i = 0; i < copies_per_round; ++i) {
          quorl::shared_ptr<node> copy = mine;
          quorl::shared_ptr<node> self = copy->shared_from_this();
          copy.reset();
        }
        mine.reset();  // the last of these races against the other threads'
      });
    }
    {
      std::unique_lock<std::mutex> lock(gate_mutex);
      gate.wait(lock, [&] { return ready == thread_count; });
      EXPECT_EQ(owner.use_count(), thread_count + 1);
      owner.reset();
      go = true;
    }
    gate.notify_all();
    for (std::thread& t : threads) t.join();
    ASSERT_EQ(node::live, 0) << "round " << round;
  }
}

}  // namespace
