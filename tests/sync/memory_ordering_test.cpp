// SPDX-License-Identifier: Apache-2.0
// The "Memory ordering:" claims of the headers, each as message passing: a
// plain variable written on one thread before the releasing call and read on
// another after the acquiring call that synchronises with it. Nothing else
// orders the two accesses (the threads are joined only after the read), so
// ThreadSanitizer reports a race where a claim does not hold; the value read
// is checked in every build.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>

#include "quorl/quorl.hpp"
#include "support/handshake.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::guard_timeout;

// Runs a table of small scenarios, one per releasing and acquiring pair, and checks that each
// hands back the value of `sent`. The function templates hold the shapes that several rows share,
// and those rows supply the acquiring call as a lambda; the other rows are written out in full.
// State lives in locals, so a scenario can be run again from scratch. A writer thread is joined
// after the message is read, unless the join is itself the call under test. The parameterised test
// at the end turns the rows into named tests and repeats them.
constexpr int sent = 42;

// One claim: `pass` writes a message before the releasing call and returns
// what was read after the acquiring one.
struct claim {
  const char* header;
  const char* name;
  // Returns `sent` when the message came through. Some scenarios return -1 when the
  // synchronisation did not happen, which the test reports as a mismatch.
  std::function<int()> pass;
};
void PrintTo(const claim& c, std::ostream* os) { *os << c.header << ": " << c.name; }

// --- mutexes: the message is written under the lock, after the flag --------

// The writer sets the flag and writes the message while it holds the mutex;
// the reader locks until it finds the flag set, then reads the message.
template <class Mutex, class Lock>
int through_mutex(Lock lock) {
  Mutex m;
  bool flag = false;  // guarded by m
  int message = 0;
  quorl::thread writer([&] {
    lock(m);
    flag = true;
    // A lock that failed to exclude could let the reader see the flag before this write. With
    // exclusion intact, the one unlock below publishes both.
    message = sent;
    m.unlock();
  });
  // Bounds the polling, so a flag that never shows up ends in -1 and not in an endless loop.
  const auto give_up = std::chrono::steady_clock::now() + guard_timeout;
  bool seen = false;
  while (!seen && std::chrono::steady_clock::now() < give_up) {
    // `lock` must come back holding m, because the flag is read and m unlocked without a check.
    lock(m);
    seen = flag;
    m.unlock();
    // Lets the writer get at the mutex between two polls.
    if (!seen) quorl::this_thread::yield();
  }
  // Read after m was released: the order comes from the lock that found the flag set. If the flag
  // was never seen, the message is left alone, since the writer may still be writing it.
  const int read = seen ? message : -1;
  writer.join();
  return read;
}

// A recursive owner publishes at its last unlock: the message is written
// between the inner and the outer unlock.
template <class Mutex>
int through_recursive_mutex() {
  Mutex m;
  bool flag = false;  // guarded by m
  int message = 0;
  quorl::thread writer([&] {
    m.lock();
    m.lock();
    flag = true;
    // Leaves the mutex held once. If the reader got in here, it would see the flag set and read
    // the message while the next line writes it.
    m.unlock();
    message = sent;
    m.unlock();
  });
  const auto give_up = std::chrono::steady_clock::now() + guard_timeout;
  bool seen = false;
  while (!seen && std::chrono::steady_clock::now() < give_up) {
    // A failed try holds nothing, so this pass ends without reading the flag or unlocking.
    if (!m.try_lock()) {
      quorl::this_thread::yield();
      continue;
    }
    seen = flag;
    m.unlock();
  }
  const int read = seen ? message : -1;
  writer.join();
  return read;
}

// --- conditions: the message is written before the state is changed ---------

template <class Condition, class Mutex, class Lock, class Wait>
int through_condition(Wait wait) {
  Mutex m;
  Condition cv;
  bool ready = false;  // guarded by m
  int message = 0;
  quorl::thread writer([&] {
    // Written before m is taken, so it is carried over by the unlock that ends the block below,
    // paired with the waiter's own locking of m.
    message = sent;
    {
      std::lock_guard<Mutex> hold(m);
      ready = true;
    }
    // The waiter may have seen `ready` already and be past its wait, so cv has to outlive this
    // call; the join before the return sees to that.
    cv.notify_one();
  });
  {
    Lock lock(m);
    // The predicate covers a writer that finishes first: its notification finds nobody waiting,
    // but `ready` is already true and the wait returns without blocking.
    wait(cv, lock, [&] { return ready; });
  }
  const int read = message;
  writer.join();
  return read;
}

template <class Condition>
int quorl_lock_wait() {
  return through_condition<Condition, quorl::mutex, quorl::unique_lock<quorl::mutex>>(
      [](Condition& cv, auto& lock, auto ready) { cv.wait(lock, ready); });
}

// --- threads ---------------------------------------------------------------------

// The thread writes the message and ends; `join` joins it.
template <class Thread, class Join>
int through_join(Join join) {
  int message = 0;
  Thread t([&] { message = sent; });
  // After a failed join the thread may still be running, so the message is not touched.
  if (!join(t)) return -1;
  return message;
}

// --- futures: a thread stores the result after writing the message -------------

template <class Wait>
int through_promise(Wait wait) {
  quorl::promise<int> p;
  quorl::future<int> f = p.get_future();
  int message = 0;
  quorl::thread writer([&] {
    message = sent;
    // The 1 carries no meaning; the claim is about the plain variable written before it.
    p.set_value(1);
  });
  // Passed by reference because get() and share() use the future up; nothing below touches f
  // again.
  wait(f);
  const int read = message;
  // The wait can end while set_value is still returning on the writer, so the thread is joined
  // before p is destroyed.
  writer.join();
  return read;
}

// --- the pool --------------------------------------------------------------------

template <class Wait>
int after_pool_task(Wait wait) {
  quorl::thread_pool pool(2, "ordering");
  int message = 0;
  pool.post([&] { message = sent; });
  wait(pool);
  // Read while the pool still exists, so the order comes from `wait` and not from the pool's
  // destructor.
  return message;
}

const claim claims[] = {
    {"mutex", "unlock_then_lock",
     [] { return through_mutex<quorl::mutex>([](quorl::mutex& m) { m.lock(); }); }},
    {"mutex", "unlock_then_try_lock",
     [] {
       // A failed try_lock gives no ordering to rely on, so the loop goes on until one succeeds
       // and m is held.
       return through_mutex<quorl::mutex>([](quorl::mutex& m) {
         while (!m.try_lock()) quorl::this_thread::yield();
       });
     }},
    {"timed_mutex", "unlock_then_try_lock_for",
     [] {
       return through_mutex<quorl::timed_mutex>([](quorl::timed_mutex& m) {
         while (!m.try_lock_for(guard_timeout)) {
         }
       });
     }},
    {"timed_mutex", "unlock_then_try_lock_until",
     [] {
       return through_mutex<quorl::timed_mutex>([](quorl::timed_mutex& m) {
         // The deadline is computed afresh for each try; a fixed one, once past, would turn the
         // loop into a busy spin.
         while (!m.try_lock_until(std::chrono::system_clock::now() + guard_timeout)) {
         }
       });
     }},
    {"recursive_mutex", "last_unlock_then_try_lock", through_recursive_mutex<quorl::recursive_mutex>},
    {"recursive_timed_mutex", "last_unlock_then_try_lock",
     through_recursive_mutex<quorl::recursive_timed_mutex>},
    {"recursive_timed_mutex", "unlock_then_try_lock_for",
     [] {
       // Each thread locks once per pass here, so its single unlock is also the last one.
       return through_mutex<quorl::recursive_timed_mutex>([](quorl::recursive_timed_mutex& m) {
         while (!m.try_lock_for(guard_timeout)) {
         }
       });
     }},
    {"condition_variable", "wait", quorl_lock_wait<quorl::condition_variable>},
    {"condition_variable", "wait_for",
     [] {
       return through_condition<quorl::condition_variable, quorl::mutex, quorl::unique_lock<quorl::mutex>>(
           [](quorl::condition_variable& cv, auto& lock, auto ready) {
             cv.wait_for(lock, guard_timeout, ready);
           });
     }},
    {"condition_variable_any", "wait", quorl_lock_wait<quorl::condition_variable_any>},
    {"condition_variable_any", "wait_until_with_a_std_lock",
     [] {
       // The mutex and the lock are std types on both threads; only the condition comes from the
       // library.
       return through_condition<quorl::condition_variable_any, std::mutex, std::unique_lock<std::mutex>>(
           [](quorl::condition_variable_any& cv, auto& lock, auto ready) {
             cv.wait_until(lock, std::chrono::steady_clock::now() + guard_timeout, ready);
           });
     }},
    {"thread", "start",
     [] {
       // The direction is reversed: the starting thread writes and the new one reads. The result
       // comes back through the join, which the next row tests by itself.
       int message = sent;
       int read = 0;
       quorl::thread t([&] { read = message; });
       t.join();
       return read;
     }},
    {"thread", "join",
     [] {
       return through_join<quorl::thread>([](quorl::thread& t) {
         t.join();
         // join() has no result to pass on, so success is reported here; the timed forms return
         // their own outcome.
         return true;
       });
     }},
    {"thread", "try_join_for",
     [] {
       return through_join<quorl::thread>([](quorl::thread& t) { return t.try_join_for(guard_timeout); });
     }},
    {"thread", "try_join_until",
     [] {
       return through_join<quorl::thread>([](quorl::thread& t) {
         return t.try_join_until(std::chrono::system_clock::now() + guard_timeout);
       });
     }},
    {"thread", "joining_thread_join",
     [] {
       return through_join<quorl::joining_thread>([](quorl::joining_thread& t) {
         t.join();
         return true;
       });
     }},
    {"thread", "join_after_exit_work",
     [] {
       int message = 0;
       // The handler is registered inside t and runs after t's function has returned, so join must
       // wait for that work too, or 0 could be read.
       quorl::thread t([&] { quorl::this_thread::at_thread_exit([&] { message = sent; }); });
       t.join();
       return message;
     }},
    {"future", "get", [] { return through_promise([](quorl::future<int>& f) { (void)f.get(); }); }},
    {"future", "wait", [] { return through_promise([](quorl::future<int>& f) { f.wait(); }); }},
    {"future", "wait_for",
     [] {
       return through_promise(
           [](quorl::future<int>& f) { EXPECT_EQ(f.wait_for(guard_timeout), quorl::future_status::ready); });
     }},
    {"future", "shared_future_get",
     [] { return through_promise([](quorl::future<int>& f) { (void)f.share().get(); }); }},
    {"future", "shared_future_wait_until",
     [] {
       return through_promise([](quorl::future<int>& f) {
         const quorl::shared_future<int> s = f.share();
         EXPECT_EQ(s.wait_until(std::chrono::steady_clock::now() + guard_timeout),
                   quorl::future_status::ready);
       });
     }},
    {"promise", "set_exception",
     [] {
       quorl::promise<int> p;
       quorl::future<int> f = p.get_future();
       int message = 0;
       quorl::thread writer([&] {
         message = sent;
         p.set_exception(std::make_exception_ptr(std::runtime_error("sent")));
       });
       // get() leaves by throwing here, and that path has to order the message just as a returned
       // value does.
       EXPECT_THROW((void)f.get(), std::runtime_error);
       const int read = message;
       writer.join();
       return read;
     }},
    {"promise", "set_value_at_thread_exit",
     [] {
       quorl::promise<int> p;
       quorl::future<int> f = p.get_future();
       int message = 0;
       quorl::thread writer([&] {
         // Stores the value but holds readiness back until the thread ends. With a plain
         // set_value, get() could return before the next line and the two accesses would race.
         p.set_value_at_thread_exit(1);
         message = sent;  // after the set: still before the thread's end
       });
       (void)f.get();
       const int read = message;
       writer.join();
       return read;
     }},
    {"packaged_task", "call",
     [] {
       int message = 0;
       quorl::packaged_task<void()> task([&] { message = sent; });
       quorl::future<void> f = task.get_future();
       quorl::thread caller([&] { task(); });
       f.get();
       const int read = message;
       caller.join();
       return read;
     }},
    {"packaged_task", "write_before_the_call",
     [] {
       int message = 0;
       quorl::packaged_task<void()> task([] {});
       quorl::future<void> f = task.get_future();
       quorl::thread caller([&] {
         // The task itself is empty: the call must publish what its thread wrote earlier, not just
         // what the wrapped function writes.
         message = sent;
         task();
       });
       f.get();
       const int read = message;
       caller.join();
       return read;
     }},
    {"packaged_task", "make_ready_at_thread_exit",
     [] {
       int message = 0;
       quorl::packaged_task<void()> task([] {});
       quorl::future<void> f = task.get_future();
       quorl::thread caller([&] {
         // Runs the empty function now, but f becomes ready only at the thread's end, so the write
         // below still comes before get() returns.
         task.make_ready_at_thread_exit();
         message = sent;  // after the call: still before the thread's end
       });
       f.get();
       const int read = message;
       caller.join();
       return read;
     }},
    {"future", "async",
     [] {
       int message = 0;
       // The async policy is needed: a deferred function would run on the waiting thread and there
       // would be no second thread to order.
       quorl::future<void> f = quorl::async(quorl::launch::async, [&] { message = sent; });
       f.wait();
       return message;
     }},
    {"thread_pool", "post_start",
     [] {
       quorl::thread_pool pool(1, "ordering");
       int message = 0;
       quorl::promise<int> read;
       quorl::future<int> f = read.get_future();
       // Written after the pool was built, so starting the worker cannot be what orders it; post
       // has to.
       message = sent;
       pool.post([&] { read.set_value(message); });
       return f.get();
     }},
    {"thread_pool", "task_start",
     [] {
       quorl::thread_pool pool(1, "ordering");
       const int message = sent;  // written after the worker started
       return pool.submit([&] { return message; }).get();
     }},
    {"thread_pool", "task_end_by_its_future",
     [] {
       quorl::thread_pool pool(1, "ordering");
       int message = 0;
       pool.submit([&] { message = sent; }).get();
       return message;
     }},
    {"thread_pool", "task_end_by_wait_for_idle",
     [] {
       return after_pool_task([](quorl::thread_pool& p) { EXPECT_TRUE(p.wait_for_idle(guard_timeout)); });
     }},
    {"thread_pool", "task_end_by_shutdown",
     [] { return after_pool_task([](quorl::thread_pool& p) { p.shutdown(); }); }},
    {"thread_scope", "spawn",
     [] {
       int message = 0;
       int read = 0;
       quorl::scope([&](quorl::thread_scope& s) {
         // Inside the scope's body but before the spawn, so it is the spawn that must carry the
         // write to the new thread.
         message = sent;
         s.spawn([&] { read = message; });
       });
       return read;
     }},
    {"thread_scope", "scope_return",
     [] {
       int message = 0;
       // Nothing waits explicitly: scope has to return after the spawned thread's end, or 0 could
       // be read.
       quorl::scope([&](quorl::thread_scope& s) { s.spawn([&] { message = sent; }); });
       return message;
     }},
    {"thread_scope", "scope_throw",
     [] {
       int message = 0;
       try {
         quorl::scope([&](quorl::thread_scope& s) {
           s.spawn([&] {
             message = sent;
             throw std::runtime_error("after the message");
           });
         });
       } catch (const std::runtime_error&) {
         return message;
       }
       // Reached when scope returns normally, so a lost exception fails the claim even if the
       // message was written.
       return -1;
     }},
};

class MemoryOrdering : public ::testing::TestWithParam<claim> {};

// A few rounds: each is a fresh pair of accesses for the race detector.
TEST_P(MemoryOrdering, TheAcquiringSideSeesTheMessage) {
  // ASSERT stops at the first bad round, so a scenario that runs into its time limit is not
  // repeated 20 times.
  for (int round = 0; round < 20; ++round) ASSERT_EQ(GetParam().pass(), sent) << "round " << round;
}

INSTANTIATE_TEST_SUITE_P(Claims, MemoryOrdering, ::testing::ValuesIn(claims),
                         [](const ::testing::TestParamInfo<claim>& info) {
                           // Gives names such as mutex_unlock_then_lock. A new row needs a pair
                           // not used before, made of letters, digits and underscores.
                           return std::string(info.param.header) + "_" + info.param.name;
                         });

}  // namespace
