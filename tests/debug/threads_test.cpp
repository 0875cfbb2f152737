// SPDX-License-Identifier: Apache-2.0
// The snapshot of threads: every blocking wait of the library shows its
// kind, object and (where the primitive knows it) holder while it blocks,
// and nothing once it returned; the thread's other fields; the dumps.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <sstream>

#include "debug/debug_support.hpp"
#include "quorl/quorl.hpp"
#include "support/handshake.hpp"

namespace {

using quorl::debug::thread_info;
using quorl::debug::wait_kind;
using test_support::gate;

// One blocking wait: `wait` blocks on the waiting thread until `release`
// (called once the wait is seen) lets it go. `object` is what the entry
// must name (not checked when null); `holder`, when it runs, is the thread
// the entry must name as holder.
struct scenario {
  const void* object = nullptr;
  std::function<void()> wait;
  std::function<void()> release;
  quorl::thread holder;
};

// Starts `holder` running lock(), then blocking until `release` runs unlock().
template <class Lock, class Unlock>
void hold_on_a_thread(scenario& s, Lock lock, Unlock unlock) {
  auto held = std::make_shared<gate>();
  auto done = std::make_shared<gate>();
  s.holder = quorl::thread([=] {
    lock();
    held->open();
    (void)done->wait();
    unlock();
  });
  ASSERT_TRUE(held->wait());
  s.release = [done] { done->open(); };
}

template <class Mutex>
std::shared_ptr<void> held_mutex(scenario& s, std::function<void(Mutex&)> take) {
  auto m = std::make_shared<Mutex>();
  s.object = m.get();
  hold_on_a_thread(
      s, [m] { m->lock(); }, [m] { m->unlock(); });
  s.wait = [m, take] {
    take(*m);
    m->unlock();
  };
  return m;
}

struct wait_case {
  const char* name;
  wait_kind kind;
  bool names_holder;
  std::function<std::shared_ptr<void>(scenario&)> make;
};

// By name: the bytes of a case (its padding among them) mean nothing.
void PrintTo(const wait_case& c, std::ostream* out) { *out << c.name; }

const wait_case wait_cases[] = {
    {"mutex", wait_kind::mutex, true,
     [](scenario& s) { return held_mutex<quorl::mutex>(s, [](quorl::mutex& m) { m.lock(); }); }},
    {"timed_mutex", wait_kind::mutex, true,
     [](scenario& s) { return held_mutex<quorl::timed_mutex>(s, [](quorl::timed_mutex& m) { m.lock(); }); }},
    {"timed_mutex_try_lock_for", wait_kind::mutex, true,
     [](scenario& s) {
       return held_mutex<quorl::timed_mutex>(
           s, [](quorl::timed_mutex& m) { ASSERT_TRUE(m.try_lock_for(test_support::guard_timeout)); });
     }},
    {"recursive_mutex", wait_kind::mutex, true,
     [](scenario& s) {
       return held_mutex<quorl::recursive_mutex>(s, [](quorl::recursive_mutex& m) { m.lock(); });
     }},
    {"shared_mutex_exclusive", wait_kind::shared_mutex_exclusive, true,
     [](scenario& s) {
       return held_mutex<quorl::shared_mutex>(s, [](quorl::shared_mutex& m) { m.lock(); });
     }},
    {"shared_mutex_shared", wait_kind::shared_mutex_shared, true,
     [](scenario& s) {
       auto m = std::make_shared<quorl::shared_mutex>();
       s.object = m.get();
       hold_on_a_thread(
           s, [m] { m->lock(); }, [m] { m->unlock(); });
       s.wait = [m] {
         m->lock_shared();
         m->unlock_shared();
       };
       return m;
     }},
    {"condition", wait_kind::condition, false,
     [](scenario& s) {
       struct parts {
         quorl::mutex m;
         quorl::condition_variable cv;
         bool ready = false;
       };
       auto p = std::make_shared<parts>();
       s.object = &p->cv;
       s.wait = [p] {
         quorl::unique_lock<quorl::mutex> lock(p->m);
         while (!p->ready) p->cv.wait(lock);
       };
       s.release = [p] {
         quorl::lock_guard<quorl::mutex> hold(p->m);
         p->ready = true;
         p->cv.notify_all();
       };
       return p;
     }},
    {"latch", wait_kind::latch, false,
     [](scenario& s) {
       auto l = std::make_shared<quorl::latch>(1);
       s.object = l.get();
       s.wait = [l] { l->wait(); };
       s.release = [l] { l->count_down(); };
       return l;
     }},
    {"barrier", wait_kind::barrier, false,
     [](scenario& s) {
       auto b = std::make_shared<quorl::barrier<>>(2);
       s.object = b.get();
       s.wait = [b] { b->arrive_and_wait(); };
       s.release = [b] { b->arrive_and_drop(); };
       return b;
     }},
    {"semaphore", wait_kind::semaphore, false,
     [](scenario& s) {
       auto sem = std::make_shared<quorl::counting_semaphore<>>(0);
       s.object = sem.get();
       s.wait = [sem] { sem->acquire(); };
       s.release = [sem] { sem->release(); };
       return sem;
     }},
    {"queue_pop", wait_kind::queue_pop, false,
     [](scenario& s) {
       auto q = std::make_shared<quorl::bounded_queue<int>>(1);
       s.object = q.get();
       s.wait = [q] { EXPECT_EQ(q->pop(), 7); };
       s.release = [q] { q->push(7); };
       return q;
     }},
    {"queue_push", wait_kind::queue_push, false,
     [](scenario& s) {
       auto q = std::make_shared<quorl::bounded_queue<int>>(1);
       q->push(1);
       s.object = q.get();
       s.wait = [q] { q->push(2); };
       s.release = [q] { EXPECT_EQ(q->pop(), 1); };
       return q;
     }},
    {"future", wait_kind::future, false,
     [](scenario& s) {
       auto p = std::make_shared<quorl::promise<int>>();
       auto f = std::make_shared<quorl::future<int>>(p->get_future());
       s.wait = [f] { f->wait(); };
       s.release = [p] { p->set_value(1); };
       return f;
     }},
    {"join", wait_kind::join, true,
     [](scenario& s) {
       auto done = std::make_shared<gate>();
       auto joined = std::make_shared<quorl::thread>([done] { (void)done->wait(); });
       s.holder = quorl::thread();  // joined by the waiter; named below
       s.wait = [joined] { joined->join(); };
       s.release = [done] { done->open(); };
       return joined;
     }},
    {"sleep", wait_kind::sleep, false,
     [](scenario& s) {
       s.wait = [] {
         try {
           quorl::this_thread::sleep_for(test_support::guard_timeout);
         } catch (const quorl::thread_interrupted&) {
         }
       };
       return std::shared_ptr<void>();
     }},
    {"pool_wait_for_idle", wait_kind::pool, false,
     [](scenario& s) {
       auto done = std::make_shared<gate>();
       auto pool = std::make_shared<quorl::thread_pool>(1);
       pool->post([done] { (void)done->wait(); });
       s.object = pool.get();
       s.wait = [pool] { EXPECT_TRUE(pool->wait_for_idle(test_support::guard_timeout)); };
       s.release = [done] { done->open(); };
       return pool;
     }},
};

class blocking_wait : public ::testing::TestWithParam<wait_case> {};

TEST_P(blocking_wait, ShowsWhileItBlocksAndNotAfter) {
  const wait_case& c = GetParam();
  scenario s;
  const std::shared_ptr<void> keep = c.make(s);
  if (::testing::Test::HasFatalFailure()) return;
  const auto before = std::chrono::steady_clock::now() - std::chrono::milliseconds(20);
  gate returned;
  gate finish;
  quorl::thread waiter([&] {
    s.wait();
    returned.open();
    (void)finish.wait();
  });
  const auto entry = debug_support::await_entry(waiter.get_id(), [&](const thread_info& t) {
    return t.blocked && t.wait.kind == c.kind && (s.object == nullptr || t.wait.object == s.object);
  });
  ASSERT_TRUE(entry.has_value()) << "no " << quorl::debug::to_string(c.kind) << " wait seen";
  EXPECT_GE(entry->wait.since, before);  // the clock's tick is coarser than the test
  EXPECT_LE(entry->wait.since, std::chrono::steady_clock::now());
  if (c.names_holder) {
    EXPECT_NE(entry->wait.holder, quorl::thread_id());
    if (s.holder.joinable()) {
      EXPECT_EQ(entry->wait.holder, s.holder.get_id());
    }
  } else {
    EXPECT_EQ(entry->wait.holder, quorl::thread_id());
  }
  if (s.release) {
    s.release();
  } else {
    waiter.interrupt();
  }
  ASSERT_TRUE(returned.wait());
  bool listed = false;
  for (const thread_info& t : quorl::debug::threads()) {
    if (t.id != waiter.get_id()) continue;
    listed = true;
    EXPECT_FALSE(t.blocked) << quorl::debug::to_string(t.wait.kind);
  }
  EXPECT_TRUE(listed);
  finish.open();
  const quorl::thread_id ended = waiter.get_id();
  waiter.join();
  if (s.holder.joinable()) s.holder.join();
  for (const thread_info& t : quorl::debug::threads()) EXPECT_NE(t.id, ended);
}

INSTANTIATE_TEST_SUITE_P(All, blocking_wait, ::testing::ValuesIn(wait_cases),
                         [](const ::testing::TestParamInfo<wait_case>& info) { return info.param.name; });

// The fields beside the wait: name, platform id, interruption state, the
// pool or scope a thread works for, an object's label.
TEST(ThreadSnapshot, ReportsTheThreadsOwnFields) {
  gate started;
  gate done;
  quorl::thread_attributes attributes;
  attributes.set_name("snapshot-me");
  quorl::mutex m;
  quorl::debug::label(&m, "the test's mutex");
  quorl::unique_lock<quorl::mutex> held(m);
  quorl::thread t(attributes, [&] {
    quorl::this_thread::disable_interruption masked;
    started.open();
    m.lock();
    m.unlock();
  });
  ASSERT_TRUE(started.wait());
  const auto entry = debug_support::await_blocked(t.get_id(), wait_kind::mutex, &m);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->name, "snapshot-me");
  EXPECT_GT(entry->platform_id, 0);
  EXPECT_EQ(entry->wait.label, "the test's mutex");
  EXPECT_FALSE(entry->interruption_enabled);
  t.interrupt();
  EXPECT_TRUE(debug_support::await_entry(t.get_id(), [](const thread_info& i) {
                return i.interruption_pending;
              }).has_value());
  held.unlock();
  t.join();
  quorl::debug::label(&m, "");
  EXPECT_EQ(quorl::debug::label_of(&m), "");
}

TEST(ThreadSnapshot, NamesThePoolAndTheScopeOfTheirThreads) {
  gate in_task;
  gate done;  // outlives the pool, whose destructor waits for the task
  quorl::thread_pool pool(1);
  pool.post([&] {
    in_task.open();
    (void)done.wait();
  });
  ASSERT_TRUE(in_task.wait());
  bool pool_seen = false;
  bool scope_seen = false;
  for (const thread_info& t : quorl::debug::threads()) {
    pool_seen |= t.group == quorl::debug::group_kind::pool && t.group_object == &pool;
  }
  gate member;
  gate leave;  // outlives the scope, which joins its member after the body
  quorl::scope([&](quorl::thread_scope& s) {
    s.spawn([&] {
      member.open();
      (void)leave.wait();
    });
    ASSERT_TRUE(member.wait());
    for (const thread_info& t : quorl::debug::threads()) {
      scope_seen |= t.group == quorl::debug::group_kind::scope && t.group_object == &s;
    }
    leave.open();
  });
  done.open();
  EXPECT_TRUE(pool_seen);
  EXPECT_TRUE(scope_seen);
}

// A wait inside another (a join's or a future's condition wait, a relock
// of the caller's mutex) keeps the outer, more telling description.
TEST(ThreadSnapshot, AnInnerWaitKeepsTheOuterDescription) {
  quorl::promise<void> p;
  quorl::shared_future<void> f = p.get_future().share();
  quorl::thread waiter([f] { f.wait(); });
  const auto entry =
      debug_support::await_entry(waiter.get_id(), [](const thread_info& t) { return t.blocked; });
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->wait.kind, wait_kind::future);
  p.set_value();
  waiter.join();
}

TEST(ThreadDump, TextAndJsonDescribeABlockedThread) {
  quorl::latch l(1);
  quorl::debug::label(&l, "start \"signal\"");
  quorl::thread_attributes attributes;
  attributes.set_name("dump-me");
  quorl::thread t(attributes, [&] { l.wait(); });
  ASSERT_TRUE(debug_support::await_blocked(t.get_id(), wait_kind::latch, &l).has_value());
  std::ostringstream text;
  quorl::debug::dump(text);
  std::ostringstream json;
  quorl::debug::dump_json(json);
  l.count_down();
  t.join();
  quorl::debug::label(&l, "");
  std::ostringstream id;
  id << t.get_id();
  EXPECT_NE(text.str().find("quorl thread dump:"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("\"dump-me\" [blocked: latch, "), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("\"start \"signal\"\""), std::string::npos) << text.str();
  EXPECT_NE(json.str().find("\"name\": \"dump-me\", \"blocked\": true, \"wait\": {\"kind\": \"latch\""),
            std::string::npos)
      << json.str();
  EXPECT_NE(json.str().find("\"label\": \"start \\\"signal\\\"\""), std::string::npos) << json.str();
}

// The writer publishes while the reader copies: every entry read is one
// the writer wrote (kind and object belong together), never a mix. Bounded
// by a count of rounds.
TEST(ThreadSnapshotStress, EntriesAreNeverTorn) {
  quorl::latch never(1);
  quorl::counting_semaphore<> permits(0);
  std::atomic<bool> stop{false};
  quorl::thread writer([&] {
    while (!stop.load()) {
      // Each wait times out at once after publishing itself.
      (void)never.wait_for(std::chrono::microseconds(1));
      (void)permits.try_acquire_for(std::chrono::microseconds(1));
    }
  });
  int blocked_seen = 0;
  for (int round = 0; round < 2000; ++round) {
    for (const thread_info& t : quorl::debug::threads()) {
      if (t.id != writer.get_id() || !t.blocked) continue;
      ++blocked_seen;
      if (t.wait.kind == wait_kind::latch) {
        EXPECT_EQ(t.wait.object, &never);
      } else if (t.wait.kind == wait_kind::semaphore) {
        EXPECT_EQ(t.wait.object, &permits);
      }
    }
  }
  stop.store(true);
  writer.join();
  (void)blocked_seen;  // how often the copy met a wait depends on scheduling
}

// A wait keeps nothing of the wait before it: the writer alternates a wait
// with a holder that sleeps (stamped) and a wait without either, and no
// entry of the second shows the first one's holder or stamp. Bounded by a
// count of rounds.
namespace alternating {
std::atomic<pthread_t> writer_thread{};
quorl::detail::wait_holder held_by_the_writer(const void*) noexcept {
  return quorl::detail::wait_holder::thread(writer_thread.load());
}
}  // namespace alternating

TEST(ThreadSnapshotStress, AWaitShowsNoFieldOfTheWaitBefore) {
  using namespace alternating;
  int held = 0;
  int bare = 0;
  std::atomic<bool> stop{false};
  quorl::thread writer([&] {
    writer_thread.store(pthread_self());
    while (!stop.load()) {
      {
        const quorl::detail::wait_note note(wait_kind::mutex, &held, &held_by_the_writer);
        quorl::detail::note_wait_sleeps();
        quorl::this_thread::yield();
      }
      {
        const quorl::detail::wait_note note(wait_kind::latch, &bare);
        quorl::this_thread::yield();
      }
    }
  });
  for (int round = 0; round < 2000; ++round) {
    for (const thread_info& t : quorl::debug::threads()) {
      if (t.id != writer.get_id() || !t.blocked) continue;
      if (t.wait.kind == wait_kind::mutex) {
        EXPECT_EQ(t.wait.object, &held);
        EXPECT_EQ(t.wait.holder, writer.get_id());
      } else {
        EXPECT_EQ(t.wait.kind, wait_kind::latch);
        EXPECT_EQ(t.wait.object, &bare);
        EXPECT_EQ(t.wait.holder, quorl::thread_id());
        EXPECT_EQ(t.wait_serial, 0u);
      }
    }
  }
  stop.store(true);
  writer.join();
}

// A waiter whose holder a snapshot reads stays in its wait meanwhile. The
// holder reader below lets the waiter go, sees it start on its way out and
// gives it many chances to leave: it must still be inside when the reader
// returns.
namespace held_wait {
std::atomic<bool> go{false};
std::atomic<bool> leaving{false};
std::atomic<bool> left{false};
std::atomic<bool> stayed{false};

quorl::detail::wait_holder holder_read_slowly(const void*) noexcept {
  go.store(true);
  (void)test_support::eventually([] { return leaving.load(); });
  for (int i = 0; i < 1000 && !left.load(); ++i) quorl::this_thread::yield();
  stayed.store(!left.load());
  return {};
}
}  // namespace held_wait

TEST(ThreadSnapshot, AWaiterStaysInItsWaitWhileItsHolderIsRead) {
  using namespace held_wait;
  quorl::thread waiter([] {
    {
      const quorl::detail::wait_note note(wait_kind::latch, &go, &holder_read_slowly);
      (void)test_support::eventually([] { return go.load(); });
      leaving.store(true);
    }
    left.store(true);
  });
  ASSERT_TRUE(debug_support::await_blocked(waiter.get_id(), wait_kind::latch, &go).has_value());
  waiter.join();
  EXPECT_TRUE(stayed.load());
}

}  // namespace
