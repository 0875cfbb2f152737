// SPDX-License-Identifier: Apache-2.0
// Every interruption point of the public API in one table, each row run
// through the same rules:
//   a pending request is delivered before the call blocks;
//   a request arriving while it blocks wakes it;
//   a masked call ignores requests: it ends when the state it waits for
//     arrives, and the request is still pending afterwards;
//   a timed form whose deadline has passed delivers a pending request;
//   an interrupted call leaves its object as it was (nothing taken, nothing
//     lost).
// Each row names its operation with the README's text, and the last test
// checks that the rows and the README's † marks are the same set.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quorl/quorl.hpp"
#include "support/handshake.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::gate;
using test_support::half_speed_clock;
using test_support::on_library_thread;

// The deadline a timed form is called with: far away (the call ends by a
// release or a request), already passed, or near (a masked sleep, which
// only time ends).
enum class deadline { far, passed, near };

// The duration for the relative timed forms: 1h is long enough that the call ends by a release or
// a request first, 0ns has run out as the call begins, and 1ms lets a masked sleep finish by
// itself. The near case breaks out to the final return, so the function ends in a return whatever
// value it gets.
std::chrono::nanoseconds length(deadline d) {
  switch (d) {
    case deadline::far:
      return 1h;
    case deadline::passed:
      return 0ns;
    case deadline::near:
      break;
  }
  return 1ms;
}
// The absolute counterpart of length(). A passed deadline lies one full second before now, while
// far and near add length(d), so far is now + 1h. The sum has at least nanosecond resolution and a
// time_point converts implicitly only without loss, so a Clock with a coarser integer tick would
// not compile here.
template <class Clock>
typename Clock::time_point point(deadline d) {
  return Clock::now() + (d == deadline::passed ? -1s : length(d));
}
// The _until forms outside the condition rows take their deadline on one of
// the three kinds of clock: the real-time one, the monotonic one, and a
// clock of the user's, which is re-read.
auto system_point(deadline d) { return point<std::chrono::system_clock>(d); }
auto steady_point(deadline d) { return point<std::chrono::steady_clock>(d); }
auto user_point(deadline d) { return point<half_speed_clock>(d); }

// One fresh object and a call on it that blocks until release() is called.
struct blocking_call {
  // The call, on the thread under test; true when it got what it waited
  // for (a timed form returns false when it timed out).
  std::function<bool(deadline)> call;
  // Makes the state the call waits for arrive (from the test's thread).
  std::function<void()> release;
  // After an interrupted call: expects the object as it was. May release.
  std::function<void()> expect_as_it_was;
};

// Decides which suites a row joins and which deadline it gets. A point row is left out of
// BlockingPointsThatBlock, timed and sleep rows also run in TimedBlockingPoints, and a sleep row
// gets the near deadline when masked because its release does nothing.
enum class kind {
  point,    // never blocks
  untimed,  // blocks until released
  timed,    // blocks until released or its deadline
  sleep,    // blocks until its deadline only
};

// The type and operation strings form the key that is compared with the README's marks, so they
// must match its text exactly. Several rows may share one key, but type and form together must
// give a unique test name. make builds a new object for every run, since a release or an
// interrupted call uses the old one up.
struct row {
  const char* type;       // the README's name of the type or function
  const char* operation;  // the README's text of the operation marked †
  std::string form;       // which form of it, for the test's name
  kind what;
  std::function<std::shared_ptr<blocking_call>()> make;
};
// GoogleTest finds this by argument-dependent lookup and prints the row by name in its messages;
// without it the parameter would be shown as raw bytes.
void PrintTo(const row& r, std::ostream* os) { *os << r.type << ' ' << r.form; }

// The three functions usually capture the same shared_ptr to the object under test, so that object
// lives exactly as long as the blocking_call that holds them. The test must therefore keep the
// blocking_call until the thread running call() has been joined.
std::shared_ptr<blocking_call> make_call(std::function<bool(deadline)> call, std::function<void()> release,
                                         std::function<void()> expect_as_it_was) {
  return std::make_shared<blocking_call>(
      blocking_call{std::move(call), std::move(release), std::move(expect_as_it_was)});
}
// For calls with nothing to release and nothing to check. As release does nothing, such a call has
// to end by itself, by its deadline or by a request.
std::shared_ptr<blocking_call> no_object(std::function<bool(deadline)> call) {
  return make_call(
      std::move(call), [] {}, [] {});
}

// --- joins: a thread that ends once released --------------------------------

template <class Thread>
struct joinee {
  // The gate is declared before the thread, so it exists when the thread starts waiting on it and
  // is destroyed after the thread object. The destructor opens it before joining; the other order
  // would wait for a thread that cannot end. The joinable() test covers a call that has already
  // joined.
  gate go;
  Thread t{[this] { go.wait(); }};
  ~joinee() {
    go.open();
    if (t.joinable()) t.join();
  }
};

// Wraps a join of a thread that is still waiting at its gate, so the join blocks until release()
// opens it. After an interruption the thread must still be joinable, and a second join, now with
// the gate open, must succeed.
template <class Thread>
std::shared_ptr<blocking_call> join_call(std::function<bool(Thread&, deadline)> join) {
  auto j = std::make_shared<joinee<Thread>>();
  return make_call([j, join](deadline d) { return join(j->t, d); }, [j] { j->go.open(); },
                   [j] {
                     // A failed ASSERT leaves just this lambda; the gate and the thread are then
                     // dealt with by the joinee's destructor.
                     ASSERT_TRUE(j->t.joinable());
                     j->go.open();
                     j->t.join();  // the join was not claimed
                   });
}
std::shared_ptr<blocking_call> thread_join(std::function<bool(quorl::thread&, deadline)> join) {
  return join_call<quorl::thread>(std::move(join));
}

// --- condition waits: a flag set under the mutex ------------------------------

template <class Condition, class Mutex>
struct condition_object {
  // Shared by the waiting thread and the test's thread. The probe writes held_when_it_ended on the
  // waiting thread, and the test reads it after joining that thread.
  Mutex m;
  Condition cv;
  bool ready = false;               // guarded by m
  bool held_when_it_ended = false;  // whether the call's lock owned m on its way out
};

// Records whether the lock owns its mutex as the call ends (also by an
// exception): declared after the lock, it is destroyed before it.
template <class Lock>
struct ownership_probe {
  // Holds references to the call's local lock and to the flag in the condition_object. Being
  // destroyed while the lock still exists, it sees whether the wait took the mutex back before it
  // returned or threw, which could not be told once the lock's own destructor has run.
  const Lock& lock;
  bool& held;
  ~ownership_probe() { held = lock.owns_lock(); }
};

// One form of a wait: condition, lock already held, predicate reading the flag, and deadline. It
// returns whether the predicate held at the end, so false means a time-out.
template <class Condition, class Lock>
using condition_wait = std::function<bool(Condition&, Lock&, const std::function<bool()>&, deadline)>;

// Builds the object and call around one wait form. The mutex type comes from Lock, so a
// shared_lock waits holding its mutex shared while release() takes the same mutex exclusively.
template <class Condition, class Lock>
std::shared_ptr<blocking_call> condition_call(condition_wait<Condition, Lock> wait) {
  using mutex_type = typename Lock::mutex_type;
  auto c = std::make_shared<condition_object<Condition, mutex_type>>();
  return make_call(
      [c, wait](deadline d) {
        Lock lock(c->m);
        const ownership_probe<Lock> probe{lock, c->held_when_it_ended};
        return wait(
            c->cv, lock, [c] { return c->ready; }, d);
      },
      [c] {
        {
          // The flag has to be set under the mutex. Otherwise it could change between the waiter's
          // look at the predicate and its going to sleep, the notification would find no one
          // waiting, and the waiter would sleep on.
          std::lock_guard<mutex_type> hold(c->m);
          c->ready = true;
        }
        c->cv.notify_all();
      },
      [c] {
        EXPECT_TRUE(c->held_when_it_ended) << "the interrupted wait did not relock";
        // Complements the check above: the wait must have taken the mutex back, and the lock's
        // destructor must then have given it up during unwinding. A mutex left locked makes this
        // try_lock fail.
        EXPECT_TRUE(c->m.try_lock());
        c->m.unlock();
      });
}

// The condition waits in every form, for either condition type and the
// lock kinds it takes; `lock_name` prefixes the forms' names.
template <class Condition, class Lock>
void add_condition_rows(std::vector<row>& rows, const char* type, const char* wait_op,
                        const char* wait_for_op, const char* wait_until_op,
                        const std::string& lock_name = "") {
  using ready_fn = const std::function<bool()>&;
  // One line of the table below: the README text, the form's name, its kind and the wait itself.
  struct form {
    const char* op;
    const char* name;
    kind what;
    condition_wait<Condition, Lock> wait;
  };
  // A wait without a predicate loops as its callers do: it may wake spuriously.
  auto until_without = [](auto clock) {
    // The clock argument of the outer lambda supplies its type alone; its value is not used. What
    // is returned captures nothing, so it can be stored as a condition_wait.
    return [](Condition& cv, Lock& lock, ready_fn ready, deadline d) {
      // Computed once before the loop, so a spurious wake-up does not push the deadline back.
      const auto t = point<decltype(clock)>(d);
      while (!ready()) {
        // On a time-out the flag is read again, because it may have been set just as the time ran
        // out; the call then still counts as successful.
        if (cv.wait_until(lock, t) == quorl::cv_status::timeout) return ready();
      }
      return true;
    };
  };
  auto until_with = [](auto clock) {
    return [](Condition& cv, Lock& lock, ready_fn ready, deadline d) {
      return cv.wait_until(lock, point<decltype(clock)>(d), ready);
    };
  };
  // Ten forms: two of wait, two of wait_for, and six of wait_until, which is three clocks with and
  // without a predicate. make_rows() adds them for four pairs of condition and lock, which gives
  // 40 rows.
  const form forms[] = {
      {wait_op, "wait", kind::untimed,
       [](Condition& cv, Lock& lock, ready_fn ready, deadline) {
         while (!ready()) cv.wait(lock);
         return true;
       }},
      {wait_op, "wait_pred", kind::untimed,
       [](Condition& cv, Lock& lock, ready_fn ready, deadline) {
         cv.wait(lock, ready);
         return true;
       }},
      {wait_for_op, "wait_for", kind::timed,
       [](Condition& cv, Lock& lock, ready_fn ready, deadline d) {
         while (!ready()) {
           // Every pass waits for the whole length again, so a spurious wake-up extends the total
           // time. That does no harm here: with 1h the flag or a request comes first, and with 0ns
           // the wait times out at once.
           if (cv.wait_for(lock, length(d)) == quorl::cv_status::timeout) return ready();
         }
         return true;
       }},
      {wait_for_op, "wait_for_pred", kind::timed,
       [](Condition& cv, Lock& lock, ready_fn ready, deadline d) {
         return cv.wait_for(lock, length(d), ready);
       }},
      {wait_until_op, "wait_until_system_clock", kind::timed, until_without(std::chrono::system_clock{})},
      {wait_until_op, "wait_until_steady_clock", kind::timed, until_without(std::chrono::steady_clock{})},
      {wait_until_op, "wait_until_user_clock", kind::timed, until_without(half_speed_clock{})},
      {wait_until_op, "wait_until_pred_system_clock", kind::timed, until_with(std::chrono::system_clock{})},
      {wait_until_op, "wait_until_pred_steady_clock", kind::timed, until_with(std::chrono::steady_clock{})},
      {wait_until_op, "wait_until_pred_user_clock", kind::timed, until_with(half_speed_clock{})},
  };
  for (const form& f : forms) {
    // Copied because the row outlives this function: the forms array, and f with it, is gone by
    // the time make is called.
    auto wait = f.wait;
    rows.push_back(
        {type, f.op, lock_name + f.name, f.what, [wait] { return condition_call<Condition, Lock>(wait); }});
  }
}

// --- shared mutexes: held by the test's thread --------------------------------

// The call takes the lock in the other mode than the holder's; when it gets
// it, it gives it back at once.
template <class Mutex>
struct held_mutex {
  // A mutex locked by the thread that constructs it, in shared or exclusive mode. The
  // construction, release() and the destructor all run on the test's thread, which matters because
  // a mutex must be unlocked by the thread that locked it.
  Mutex m;
  bool holder_shared;
  bool held = true;
  explicit held_mutex(bool shared) : holder_shared(shared) {
    if (shared) {
      m.lock_shared();
    } else {
      m.lock();
    }
  }
  void release() {
    // Makes release() repeatable: the tests or expect_as_it_was may already have released the
    // mutex when the destructor calls it again.
    if (!held) return;
    held = false;
    if (holder_shared) {
      m.unlock_shared();
    } else {
      m.unlock();
    }
  }
  ~held_mutex() { release(); }
};

// The test's thread holds the mutex shared, so an exclusive lock has to wait. A timed form that
// gives up returns false without unlocking, as it owns nothing.
template <class Mutex>
std::shared_ptr<blocking_call> writer_call(std::function<bool(Mutex&, deadline)> lock) {
  auto h = std::make_shared<held_mutex<Mutex>>(true);
  return make_call(
      [h, lock](deadline d) {
        if (!lock(h->m, d)) return false;
        h->m.unlock();
        return true;
      },
      [h] { h->release(); },
      [h] {
        // No writer is left waiting: new readers get in.
        bool reader_in = false;
        // The reader has to be another thread, since the test's thread already holds the mutex
        // shared and must not lock it a second time. A successful try is undone at once, so the
        // exclusive try_lock further down finds no reader left over.
        on_library_thread([&] {
          reader_in = h->m.try_lock_shared();
          if (reader_in) h->m.unlock_shared();
        });
        EXPECT_TRUE(reader_in);
        h->release();
        EXPECT_TRUE(h->m.try_lock());
        h->m.unlock();
      });
}

// The mirror of writer_call: the test's thread holds the mutex exclusively and the call asks for
// shared access. The check releases the holder first, because try_lock could not succeed while the
// mutex is held.
template <class Mutex>
std::shared_ptr<blocking_call> reader_call(std::function<bool(Mutex&, deadline)> lock_shared) {
  auto h = std::make_shared<held_mutex<Mutex>>(false);
  return make_call(
      [h, lock_shared](deadline d) {
        if (!lock_shared(h->m, d)) return false;
        h->m.unlock_shared();
        return true;
      },
      [h] { h->release(); },
      [h] {
        h->release();
        // No reader was counted in: a writer gets in.
        EXPECT_TRUE(h->m.try_lock());
        h->m.unlock();
      });
}

// Run for both mutex types under the README name shared_mutex. The rows of the two types then fall
// together into the same marks, and the form names passed in keep the test names apart.
template <class Mutex>
void add_untimed_shared_mutex_rows(std::vector<row>& rows, const char* form_lock, const char* form_shared) {
  rows.push_back({"shared_mutex", "lock()", form_lock, kind::untimed, [] {
                    return writer_call<Mutex>([](Mutex& m, deadline) {
                      m.lock();
                      return true;
                    });
                  }});
  rows.push_back({"shared_mutex", "lock_shared()", form_shared, kind::untimed, [] {
                    return reader_call<Mutex>([](Mutex& m, deadline) {
                      m.lock_shared();
                      return true;
                    });
                  }});
}

// --- latch, barrier, semaphore, queue -----------------------------------------

std::shared_ptr<blocking_call> latch_call(std::function<bool(quorl::latch&, deadline)> wait) {
  // The latch starts at 2 and one count_down(2) opens it. If an interrupted wait had counted
  // anything, the count_down(2) in the check would take more than was left.
  auto l = std::make_shared<quorl::latch>(2);
  return make_call([l, wait](deadline d) { return wait(*l, d); }, [l] { l->count_down(2); },
                   [l] {
                     EXPECT_FALSE(l->try_wait());
                     l->count_down(2);  // nothing was counted
                     EXPECT_TRUE(l->try_wait());
                   });
}

// The barrier is given its own copy of this object, so the count sits behind a shared_ptr: the
// copy kept by the test sees the phases completed by the one inside the barrier.
struct counted_completion {
  std::shared_ptr<int> phases = std::make_shared<int>(0);
  void operator()() noexcept { ++*phases; }
};

// A barrier of two; the call arrives and waits. Its arrival stands when it
// is interrupted: one more arrival completes the phase.
std::shared_ptr<blocking_call> barrier_call(std::function<void(quorl::barrier<counted_completion>&)> wait) {
  // Trace for an expected count of 2: the call's arrival leaves one to go, so phases stays 0 while
  // it blocks; the arrival made by release() completes the phase and phases becomes 1.
  counted_completion done;
  auto b = std::make_shared<quorl::barrier<counted_completion>>(2, done);
  return make_call(
      [b, wait, done](deadline) {
        wait(*b);
        return *done.phases == 1;
      },
      [b] { (void)b->arrive(); },
      [b, done] {
        EXPECT_EQ(*done.phases, 0);
        (void)b->arrive();
        EXPECT_EQ(*done.phases, 1);
      });
}

using semaphore = quorl::counting_semaphore<4>;
// Starts with 0 permits and a maximum of 4, so acquire blocks until release() adds one. After an
// interruption release(4) fills it from 0 to 4 and one more must throw; if the interrupted call
// still took a permit, that fifth one would fit.
std::shared_ptr<blocking_call> semaphore_call(std::function<bool(semaphore&, deadline)> acquire) {
  auto s = std::make_shared<semaphore>(0);
  return make_call([s, acquire](deadline d) { return acquire(*s, d); }, [s] { s->release(); },
                   [s] {
                     EXPECT_FALSE(s->try_acquire());
                     s->release(4);  // all four fit: none was taken
                     EXPECT_THROW(s->release(), std::invalid_argument);
                   });
}

using queue = quorl::bounded_queue<std::unique_ptr<int>>;
// An empty queue with room for 2, so pop blocks until release() pushes a 1. After an interruption
// a pushed 7 must come straight back out; a pop that had left a claim behind would have swallowed
// it.
std::shared_ptr<blocking_call> pop_call(std::function<bool(queue&, deadline)> pop) {
  auto q = std::make_shared<queue>(2);
  return make_call([q, pop](deadline d) { return pop(*q, d); }, [q] { q->push(std::make_unique<int>(1)); },
                   [q] {
                     EXPECT_EQ(q->size(), 0u);
                     q->push(std::make_unique<int>(7));
                     EXPECT_EQ(*q->pop(), 7);
                   });
}
// Folds the queue's status into the bool a blocking_call returns; a status other than success is
// reported as a time-out by run_call.
bool succeeded(quorl::queue_op_status status) { return status == quorl::queue_op_status::success; }

// A full queue of one holding 1; the call pushes 2, whose argument must be
// left unmoved when the push is interrupted.
std::shared_ptr<blocking_call> push_call(std::function<bool(queue&, std::unique_ptr<int>&, deadline)> push) {
  auto q = std::make_shared<queue>(1);
  q->push(std::make_unique<int>(1));
  // Kept outside the call, so that the argument can still be inspected after the thread that
  // pushed it has ended.
  auto item = std::make_shared<std::unique_ptr<int>>();
  return make_call(
      [q, push, item](deadline d) {
        *item = std::make_unique<int>(2);
        return push(*q, *item, d);
      },
      [q] { EXPECT_EQ(*q->pop(), 1); },
      [q, item] {
        ASSERT_TRUE(*item) << "the interrupted push moved from its argument";
        EXPECT_EQ(**item, 2);
        EXPECT_EQ(q->size(), 1u);
        // The queue has to hold exactly the original 1: it comes out first, and the try_pop that
        // follows must report empty, which shows that the 2 did not slip in.
        EXPECT_EQ(*q->pop(), 1);
        EXPECT_EQ(q->try_pop(*item), quorl::queue_op_status::empty);
      });
}

// --- futures --------------------------------------------------------------------

struct pending_result {
  // The flag lets set_value run once however often release() is called. several_futures_call
  // relies on this: it releases a first result before the call and releases it again in its check.
  quorl::promise<int> p;
  bool set = false;
  void release() {
    if (!set) p.set_value(7);
    set = true;
  }
};

// Works for both kinds of future: a future<int> is moved from the temporary, and a
// shared_future<int> is constructed from it.
template <class Future>
Future future_of(quorl::promise<int>& p) {
  return Future(p.get_future());
}

// The interrupted call must leave the future valid and not ready, with the result still to be had:
// after the release get() returns 7. A get() that gave up its state before the wait had ended
// would fail the first check.
template <class Future>
std::shared_ptr<blocking_call> future_call(std::function<bool(Future&, deadline)> wait) {
  auto r = std::make_shared<pending_result>();
  auto f = std::make_shared<Future>(future_of<Future>(r->p));
  return make_call([f, wait](deadline d) { return wait(*f, d); }, [r] { r->release(); },
                   [r, f] {
                     ASSERT_TRUE(f->valid());
                     EXPECT_EQ(f->wait_for(0s), quorl::future_status::timeout);
                     r->release();
                     EXPECT_EQ(f->get(), 7);
                   });
}

// Adds the four waits of one future type, with the clock its wait_until uses. The row type is the
// promise's name because readme_marks() files a table line under the first name in its first
// column.
template <class Future, class Clock>
void add_future_rows(std::vector<row>& rows, const char* get, const char* wait, const char* wait_for,
                     const char* wait_until) {
  const char* const type = "promise<R>";
  rows.push_back({type, "get()", get, kind::untimed,
                  [] { return future_call<Future>([](Future& f, deadline) { return f.get() == 7; }); }});
  rows.push_back({type, "wait()", wait, kind::untimed, [] {
                    return future_call<Future>([](Future& f, deadline) {
                      f.wait();
                      // wait() returns nothing, so success is read from the state itself with a
                      // wait of zero length.
                      return f.wait_for(0s) == quorl::future_status::ready;
                    });
                  }});
  rows.push_back({type, "wait_for(d)", wait_for, kind::timed, [] {
                    return future_call<Future>([](Future& f, deadline d) {
                      return f.wait_for(length(d)) == quorl::future_status::ready;
                    });
                  }});
  rows.push_back({type, "wait_until(t)", wait_until, kind::timed, [] {
                    return future_call<Future>([](Future& f, deadline d) {
                      return f.wait_until(point<Clock>(d)) == quorl::future_status::ready;
                    });
                  }});
}

// Two futures: the first ready when `first_ready`, the second released.
std::shared_ptr<blocking_call> several_futures_call(
    bool first_ready, std::function<void(quorl::future<int>&, quorl::future<int>&)> wait) {
  // With first_ready true, a wait for all still has to block for the second result; with false, a
  // wait for one blocks until the second arrives and must report index 1. Either way release()
  // sets the second promise, so f2 being ready marks success.
  auto first = std::make_shared<pending_result>();
  auto second = std::make_shared<pending_result>();
  auto f1 = std::make_shared<quorl::future<int>>(first->p.get_future());
  auto f2 = std::make_shared<quorl::future<int>>(second->p.get_future());
  if (first_ready) first->release();
  return make_call(
      [f1, f2, wait](deadline) {
        wait(*f1, *f2);
        return f2->wait_for(0s) == quorl::future_status::ready;
      },
      [second] { second->release(); },
      [first, second, f1, f2, first_ready] {
        ASSERT_TRUE(f1->valid());
        ASSERT_TRUE(f2->valid());
        // The first future has to be in the state it started in, ready or not, and the second
        // still pending. Once both are released each yields 7, hence the sum of 14.
        EXPECT_EQ(f1->wait_for(0s) == quorl::future_status::ready, first_ready);
        EXPECT_EQ(f2->wait_for(0s), quorl::future_status::timeout);
        first->release();
        second->release();
        EXPECT_EQ(f1->get() + f2->get(), 14);
      });
}

// --- the pool: one worker busy until released, one task queued ------------------

struct busy_pool {
  // The order of members matters: the gate exists before the task that waits on it and outlives
  // the pool, and the pool exists before the tasks are submitted. The first task occupies the
  // single worker, so the second stays queued. The task captures this, so the object has to stay
  // where it was built.
  gate go;
  quorl::thread_pool pool{1, "table"};
  quorl::future<int> running = pool.submit([this] {
    go.wait();
    return 1;
  });
  quorl::future<int> queued = pool.submit([] { return 2; });
  ~busy_pool() { go.open(); }
  // Both tasks ran to their result.
  void expect_nothing_lost() {
    // Opened first, because both results depend on the worker getting past the gate. The values 1
    // and 2 add up to 3 only if the running and the queued task both finished.
    go.open();
    EXPECT_EQ(running.get() + queued.get(), 3);
  }
};

// --- scope: a spawned thread waits until released ------------------------------

struct scoped_member {
  // State shared between the spawned thread, the call and the test. go follows the usual rule of
  // being set under m before the notification, while ended is atomic because it is read without
  // the mutex.
  quorl::mutex m;
  quorl::condition_variable cv;
  bool go = false;  // guarded by m
  std::atomic<bool> ended{false};
  void release() {
    {
      quorl::lock_guard<quorl::mutex> hold(m);
      go = true;
    }
    cv.notify_all();
  }
};

// The spawned thread waits for go, and scope() may return only when that thread has ended. When
// scope() is interrupted go is still false, so the thread can have left its wait only by an
// exception; the check demands that this had happened before scope() let the exception out.
std::shared_ptr<blocking_call> scope_call() {
  auto s = std::make_shared<scoped_member>();
  return make_call(
      [s](deadline) {
        quorl::scope([&](quorl::thread_scope& spawned) {
          spawned.spawn([s] {
            struct on_exit {
              std::atomic<bool>& ended;
              // A destructor sets the flag, so it is set on a normal return and on unwinding
              // alike. mark is declared before the lock, so the mutex has already been given up by
              // then.
              ~on_exit() { ended = true; }
            } mark{s->ended};
            quorl::unique_lock<quorl::mutex> lock(s->m);
            s->cv.wait(lock, [&] { return s->go; });
          });
        });
        return s->ended.load();
      },
      [s] { s->release(); }, [s] { EXPECT_TRUE(s->ended) << "scope() left before its thread ended"; });
}

// --- the table ------------------------------------------------------------------

std::vector<row> make_rows() {
  // Builds the table in several parts: literal rows, and those the helpers add for whole families
  // of waits. The _until rows are spread over the system, steady and user clocks rather than
  // repeated for all three.
  std::vector<row> rows = {
      {"thread", "join()", "join", kind::untimed,
       [] {
         return thread_join([](quorl::thread& t, deadline) {
           t.join();
           return !t.joinable();
         });
       }},
      {"thread", "try_join_for(d)", "try_join_for", kind::timed,
       [] { return thread_join([](quorl::thread& t, deadline d) { return t.try_join_for(length(d)); }); }},
      {"thread", "try_join_until(t)", "try_join_until", kind::timed,
       [] {
         return thread_join([](quorl::thread& t, deadline d) { return t.try_join_until(system_point(d)); });
       }},
      {"joining_thread", "join()", "join", kind::untimed,
       [] {
         return join_call<quorl::joining_thread>([](quorl::joining_thread& t, deadline) {
           t.join();
           return !t.joinable();
         });
       }},
      {"this_thread::", "interruption_point()", "interruption_point", kind::point,
       [] {
         return no_object([](deadline) {
           quorl::this_thread::interruption_point();
           return true;
         });
       }},
      {"this_thread::", "sleep_for(d)", "sleep_for", kind::sleep,
       [] {
         return no_object([](deadline d) {
           // A sleep that runs its full time is a success, so the lambda returns true afterwards.
           // MaskedCallIgnoresTheRequestAndEndsNormally then sees returned, not timed_out.
           quorl::this_thread::sleep_for(length(d));
           return true;
         });
       }},
      {"this_thread::", "sleep_until(t)", "sleep_until", kind::sleep,
       [] {
         return no_object([](deadline d) {
           quorl::this_thread::sleep_until(steady_point(d));
           return true;
         });
       }},
  };
  using quorl_lock = quorl::unique_lock<quorl::mutex>;
  add_condition_rows<quorl::condition_variable, quorl_lock>(rows, "condition_variable", "wait(lock[, pred])",
                                                            "wait_for(lock, d[, pred])",
                                                            "wait_until(lock, t[, pred])");
  // condition_variable_any over the three kinds of lock the README names.
  const char* const any_waits = "the same waits";
  // Here the README has one text for all the waits, so these rows share a single mark. The lock
  // prefixes in the next two calls keep the test names of the three lock kinds distinct.
  add_condition_rows<quorl::condition_variable_any, quorl_lock>(rows, "condition_variable_any", any_waits,
                                                                any_waits, any_waits);
  add_condition_rows<quorl::condition_variable_any, quorl::shared_lock<quorl::shared_mutex>>(
      rows, "condition_variable_any", any_waits, any_waits, any_waits, "shared_lock_");
  add_condition_rows<quorl::condition_variable_any, std::unique_lock<std::mutex>>(
      rows, "condition_variable_any", any_waits, any_waits, any_waits, "std_unique_lock_");
  add_untimed_shared_mutex_rows<quorl::shared_mutex>(rows, "lock", "lock_shared");
  add_untimed_shared_mutex_rows<quorl::shared_timed_mutex>(rows, "timed_lock", "timed_lock_shared");
  using timed = quorl::shared_timed_mutex;
  const std::vector<row> more = {
      {"shared_mutex", "try_lock_for(d)", "try_lock_for", kind::timed,
       [] { return writer_call<timed>([](timed& m, deadline d) { return m.try_lock_for(length(d)); }); }},
      {"shared_mutex", "try_lock_until(t)", "try_lock_until", kind::timed,
       [] {
         return writer_call<timed>([](timed& m, deadline d) { return m.try_lock_until(system_point(d)); });
       }},
      {"shared_mutex", "try_lock_shared_for(d)", "try_lock_shared_for", kind::timed,
       [] {
         return reader_call<timed>([](timed& m, deadline d) { return m.try_lock_shared_for(length(d)); });
       }},
      {"shared_mutex", "try_lock_shared_until(t)", "try_lock_shared_until", kind::timed,
       [] {
         return reader_call<timed>(
             [](timed& m, deadline d) { return m.try_lock_shared_until(user_point(d)); });
       }},
      {"latch", "wait()", "wait", kind::untimed,
       [] {
         return latch_call([](quorl::latch& l, deadline) {
           l.wait();
           return l.try_wait();
         });
       }},
      {"latch", "wait_for(d)", "wait_for", kind::timed,
       [] { return latch_call([](quorl::latch& l, deadline d) { return l.wait_for(length(d)); }); }},
      {"latch", "wait_until(t)", "wait_until", kind::timed,
       [] { return latch_call([](quorl::latch& l, deadline d) { return l.wait_until(steady_point(d)); }); }},
      {"latch", "arrive_and_wait(n)", "arrive_and_wait", kind::untimed,
       [] {
         auto l = std::make_shared<quorl::latch>(2);
         return make_call(
             [l](deadline) {
               // The call's arrival takes the latch from 2 to 1, and release() takes it to 0. An
               // interruption does not take the arrival back, so in the check, too, a single
               // count_down() is enough.
               l->arrive_and_wait();
               return l->try_wait();
             },
             [l] { l->count_down(); },
             [l] {
               EXPECT_FALSE(l->try_wait());
               l->count_down();  // the arrival stands
               EXPECT_TRUE(l->try_wait());
             });
       }},
      {"barrier<CompletionFunction>", "wait(token)", "wait", kind::untimed,
       [] { return barrier_call([](quorl::barrier<counted_completion>& b) { b.wait(b.arrive()); }); }},
      {"barrier<CompletionFunction>", "arrive_and_wait()", "arrive_and_wait", kind::untimed,
       [] { return barrier_call([](quorl::barrier<counted_completion>& b) { b.arrive_and_wait(); }); }},
      {"counting_semaphore<LeastMaxValue>", "acquire()", "acquire", kind::untimed,
       [] {
         return semaphore_call([](semaphore& s, deadline) {
           s.acquire();
           return true;
         });
       }},
      {"counting_semaphore<LeastMaxValue>", "try_acquire_for(d)", "try_acquire_for", kind::timed,
       [] { return semaphore_call([](semaphore& s, deadline d) { return s.try_acquire_for(length(d)); }); }},
      {"counting_semaphore<LeastMaxValue>", "try_acquire_until(t)", "try_acquire_until", kind::timed,
       [] {
         return semaphore_call([](semaphore& s, deadline d) { return s.try_acquire_until(user_point(d)); });
       }},
      {"bounded_queue<T>", "push(item)", "push", kind::untimed,
       [] {
         return push_call([](queue& q, std::unique_ptr<int>& item, deadline) {
           q.push(std::move(item));
           // The queue holds one item, so a push gets through only after release() has popped the
           // 1. A size of 1 afterwards is then the pushed 2; had it been dropped, the size would
           // be 0.
           return q.size() == 1u;
         });
       }},
      {"bounded_queue<T>", "push_for(item, d)", "push_for", kind::timed,
       [] {
         return push_call([](queue& q, std::unique_ptr<int>& item, deadline d) {
           return succeeded(q.push_for(std::move(item), length(d)));
         });
       }},
      {"bounded_queue<T>", "push_until(item, t)", "push_until", kind::timed,
       [] {
         return push_call([](queue& q, std::unique_ptr<int>& item, deadline d) {
           return succeeded(q.push_until(std::move(item), system_point(d)));
         });
       }},
      {"bounded_queue<T>", "pop()", "pop", kind::untimed,
       [] { return pop_call([](queue& q, deadline) { return *q.pop() == 1; }); }},
      {"bounded_queue<T>", "pop_for(out, d)", "pop_for", kind::timed,
       [] {
         return pop_call([](queue& q, deadline d) {
           std::unique_ptr<int> out;
           return succeeded(q.pop_for(out, length(d)));
         });
       }},
      {"bounded_queue<T>", "pop_until(out, t)", "pop_until", kind::timed,
       [] {
         return pop_call([](queue& q, deadline d) {
           std::unique_ptr<int> out;
           return succeeded(q.pop_until(out, user_point(d)));
         });
       }},
  };
  rows.insert(rows.end(), more.begin(), more.end());
  add_future_rows<quorl::future<int>, std::chrono::system_clock>(rows, "future_get", "future_wait",
                                                                 "future_wait_for", "future_wait_until");
  add_future_rows<quorl::shared_future<int>, half_speed_clock>(
      rows, "shared_future_get", "shared_future_wait", "shared_future_wait_for", "shared_future_wait_until");
  // The README describes both functions in one table line with one mark, so the two rows below use
  // the same type and operation and differ in form alone.
  const char* const several = "wait for every or for one result (returns its index)";
  const std::vector<row> last = {
      {"wait_for_all(futures...)", several, "wait_for_all", kind::untimed,
       [] {
         return several_futures_call(
             true, [](quorl::future<int>& a, quorl::future<int>& b) { quorl::wait_for_all(a, b); });
       }},
      {"wait_for_all(futures...)", several, "wait_for_any", kind::untimed,
       [] {
         return several_futures_call(false, [](quorl::future<int>& a, quorl::future<int>& b) {
           EXPECT_EQ(quorl::wait_for_any(a, b), 1u);
         });
       }},
      {"thread_pool", "shutdown()", "shutdown", kind::untimed,
       [] {
         auto p = std::make_shared<busy_pool>();
         return make_call(
             [p](deadline) {
               // Blocks because the worker is still at the gate. An interrupted shutdown must lose
               // neither task, and the check calls shutdown() again to see the pool to its end.
               p->pool.shutdown();
               return p->running.wait_for(0s) == quorl::future_status::ready;
             },
             [p] { p->go.open(); },
             [p] {
               p->expect_nothing_lost();
               p->pool.shutdown();  // the workers end
             });
       }},
      {"thread_pool", "wait_for_idle(d)", "wait_for_idle", kind::timed,
       [] {
         auto p = std::make_shared<busy_pool>();
         return make_call([p](deadline d) { return p->pool.wait_for_idle(length(d)); }, [p] { p->go.open(); },
                          [p] {
                            // Submitted while the worker is still blocked, so it queues behind the
                            // other two. It must be accepted, as an interrupted wait_for_idle may
                            // not close the pool, and with all three results delivered the pool
                            // has to become idle.
                            quorl::future<int> later = p->pool.submit([] { return 3; });  // still open
                            p->expect_nothing_lost();
                            EXPECT_EQ(later.get(), 3);
                            EXPECT_TRUE(p->pool.wait_for_idle(test_support::guard_timeout));
                          });
       }},
      {"scope(body)", "scope returns once every spawned thread has ended", "scope", kind::untimed,
       scope_call},
  };
  rows.insert(rows.end(), last.begin(), last.end());
  return rows;
}

// Built on first use and kept for the whole run, so the suites and the README check work on the
// same rows.
const std::vector<row>& rows() {
  static const std::vector<row> all = make_rows();
  return all;
}

// How a call ended. none is the starting value and remains if the thread gave up before making the
// call, so it cannot be mistaken for a result.
enum class outcome { none, returned, timed_out, interrupted, other };

std::ostream& operator<<(std::ostream& os, outcome o) {
  // Indexed by the enumerator's value, so the names must stay in the order of the enum; an added
  // outcome needs its name at the same position.
  const char* const names[] = {"none", "returned", "timed_out", "interrupted", "other exception"};
  return os << names[static_cast<int>(o)];
}

// Turns the three ways a call can end into a value and keeps exceptions from leaving the thread's
// function. The request's own exception is told apart from others, so a wrong exception fails the
// comparison instead of passing as an interruption.
outcome run_call(blocking_call& c, deadline d) {
  try {
    return c.call(d) ? outcome::returned : outcome::timed_out;
  } catch (const quorl::thread_interrupted&) {
    return outcome::interrupted;
  } catch (...) {
    return outcome::other;
  }
}

// Shared by the tests that place a request at a known moment. The gates fix the order between the
// two threads: request, start of the call, release, and the look at what is still pending.
class BlockingPoints : public ::testing::TestWithParam<row> {
 protected:
  // Calls on a library thread with a request made before the call (or, for
  // a masked call, as it begins); returns how it ended, and whether a
  // request was still pending afterwards.
  std::pair<outcome, bool> call_with_request(blocking_call& c, deadline d, bool masked,
                                             bool request_first = true) {
    gate requested;
    gate calling;
    gate request_made;
    outcome how = outcome::none;
    bool still_pending = false;
    quorl::thread t([&] {
      std::unique_ptr<quorl::this_thread::disable_interruption> mask;
      // Held through a pointer because the mask is optional, yet must last until the thread's
      // function ends: the request is then still masked when interruption_requested() is read
      // after the call.
      if (masked) mask = std::make_unique<quorl::this_thread::disable_interruption>();
      if (!requested.wait()) return;
      // Opened just before the call, so release() may come before the call has really blocked.
      // Both orders are fine, since the state waited for stays arrived.
      calling.open();
      how = run_call(c, d);
      if (!request_made.wait()) return;  // also when the call ended before the request
      still_pending = quorl::this_thread::interruption_requested();
    });
    // The thread is still held at the requested gate, so the request is already pending when
    // run_call() starts.
    if (request_first) t.interrupt();
    requested.open();
    // A masked call may block: release the state it waits for.
    if (masked && calling.wait()) {
      // The request goes in before the release, so a call that blocks sees it while it is still
      // waiting. A short masked sleep may be over by then, and the thread waits at request_made
      // for that case.
      if (!request_first) t.interrupt();
      c.release();
    }
    request_made.open();
    // The thread uses the locals of this function by reference, so it must have ended before they
    // are returned or destroyed.
    test_support::join_or_abort(t);
    return {how, still_pending};
  }
};

TEST_P(BlockingPoints, PendingRequestIsDeliveredBeforeBlocking) {
  const auto c = GetParam().make();
  // The far deadline rules out a time-out as the reason for ending, and nothing is released for an
  // unmasked call, so the request alone can end it. Delivery uses the request up, hence the check
  // that none is pending.
  const auto [how, still_pending] = call_with_request(*c, deadline::far, false);
  EXPECT_EQ(how, outcome::interrupted);
  EXPECT_FALSE(still_pending);
  c->expect_as_it_was();
}

// The rows that block.
class BlockingPointsThatBlock : public BlockingPoints {};

TEST_P(BlockingPointsThatBlock, RequestArrivingWhileBlockedWakesTheCall) {
  const auto c = GetParam().make();
  outcome how = outcome::none;
  quorl::thread t([&] { how = run_call(*c, deadline::far); });
  // The request is held back until the thread is seen blocked; sent earlier it could be picked up
  // on entry, which is what PendingRequestIsDeliveredBeforeBlocking covers.
  const bool blocked = test_support::wait_until_blocked(t);
  t.interrupt();
  // If the request did not wake the call, the state is released so that the thread can end and the
  // test fails on its outcome instead of hanging.
  if (!t.try_join_for(test_support::guard_timeout)) {
    c->release();
    test_support::join_or_abort(t);
  }
  // Checked only after the join: leaving the test earlier would abandon a thread that still uses c
  // and how. The outcome below is an ASSERT because expect_as_it_was() makes sense only after an
  // interruption.
  EXPECT_TRUE(blocked);
  ASSERT_EQ(how, outcome::interrupted);
  c->expect_as_it_was();
}

TEST_P(BlockingPoints, MaskedCallIgnoresTheRequestAndEndsNormally) {
  // No release can end a sleep, so it gets the 1ms deadline. The other rows get the far one, so
  // that they end by the release and do not time out before it comes.
  const deadline d = GetParam().what == kind::sleep ? deadline::near : deadline::far;
  for (const bool request_first : {true, false}) {
    SCOPED_TRACE(request_first ? "request before the call" : "request as the call runs");
    // A new object for each pass, because the release in the first pass has used up the old one.
    const auto c = GetParam().make();
    const auto [how, still_pending] = call_with_request(*c, d, true, request_first);
    EXPECT_EQ(how, outcome::returned);
    EXPECT_TRUE(still_pending);
  }
}

// The rows with a deadline.
class TimedBlockingPoints : public BlockingPoints {};

TEST_P(TimedBlockingPoints, PassedDeadlineDeliversAPendingRequest) {
  const auto c = GetParam().make();
  // With the deadline already over, the call could report a time-out at once; it has to look for
  // the request first, so timed_out here is a failure.
  const auto [how, still_pending] = call_with_request(*c, deadline::passed, false);
  EXPECT_EQ(how, outcome::interrupted);
  EXPECT_FALSE(still_pending);
  c->expect_as_it_was();
}

// GoogleTest accepts only letters, digits and underscores in these names, and they must be unique.
// For example, counting_semaphore<LeastMaxValue> with the form acquire first becomes
// counting_semaphore_LeastMaxValue__acquire, and the doubled underscore is then reduced to one.
std::string test_name(const ::testing::TestParamInfo<row>& info) {
  std::string name = std::string(info.param.type) + "_" + info.param.form;
  std::replace_if(
      name.begin(), name.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
  // The predicate treats just two underscores as equal, so other doubled letters in a name are
  // kept.
  name.erase(std::unique(name.begin(), name.end(), [](char a, char b) { return a == '_' && b == '_'; }),
             name.end());
  while (!name.empty() && name.back() == '_') name.pop_back();
  return name;
}

std::vector<row> rows_where(std::function<bool(kind)> keep) {
  std::vector<row> kept;
  std::copy_if(rows().begin(), rows().end(), std::back_inserter(kept),
               [&](const row& r) { return keep(r.what); });
  return kept;
}

INSTANTIATE_TEST_SUITE_P(Table, BlockingPoints, ::testing::ValuesIn(rows()), test_name);
INSTANTIATE_TEST_SUITE_P(Table, BlockingPointsThatBlock,
                         ::testing::ValuesIn(rows_where([](kind k) { return k != kind::point; })), test_name);
INSTANTIATE_TEST_SUITE_P(Table, TimedBlockingPoints, ::testing::ValuesIn(rows_where([](kind k) {
                           return k == kind::timed || k == kind::sleep;
                         })),
                         test_name);

// --- the README's marks ---------------------------------------------------------

using mark = std::pair<std::string, std::string>;  // type, operation

// Drops the backticks and the spaces at both ends, so that a README cell compares equal to the
// plain text in a row. A string of nothing but spaces becomes empty, which also keeps substr()
// from being called with npos.
std::string without_backticks(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '`'), s.end());
  const auto first = s.find_first_not_of(' ');
  const auto last = s.find_last_not_of(' ');
  return first == std::string::npos ? std::string() : s.substr(first, last - first + 1);
}

// The marks of the README's API table: for each † in a row's operations,
// the row's first name and the text since the previous ", " or "; " that
// is not inside backticks.
std::set<mark> readme_marks() {
  std::ifstream readme(QUORL_SOURCE_DIR "/README.md");
  EXPECT_TRUE(readme) << "cannot read " << QUORL_SOURCE_DIR "/README.md";
  // The mark takes several bytes in UTF-8, so it is compared as a string at each position, and not
  // as one char.
  const std::string dagger = "\u2020";
  std::set<mark> marks;
  std::string line;
  while (std::getline(readme, line)) {
    // Only lines that start a table row are looked at, and the next test drops those without a
    // second column. The search starts at 2, behind the opening bar and space.
    if (line.rfind("| ", 0) != 0) continue;
    const auto column_end = line.find(" | ", 2);
    if (column_end == std::string::npos) continue;
    // The type: the first name in backticks in the first column, else all of it.
    const std::string first_column = line.substr(2, column_end - 2);
    const auto name_begin = first_column.find('`');
    const auto name_end =
        name_begin == std::string::npos ? name_begin : first_column.find('`', name_begin + 1);
    // Without a complete pair of backticks the whole column, trimmed, is the type. With several
    // names, as in `a`, `b`, the first one, a, stands for the line.
    const std::string type = name_end == std::string::npos
                                 ? without_backticks(first_column)
                                 : first_column.substr(name_begin + 1, name_end - name_begin - 1);
    std::string operation;
    bool in_code = false;
    // Starts behind the three characters of the column separator. For `lock()`†, `lock_shared()`†
    // the first mark yields lock(), the comma clears the text, and the second mark yields
    // lock_shared().
    for (std::size_t i = column_end + 3; i < line.size(); ++i) {
      if (line.compare(i, dagger.size(), dagger) == 0) {
        marks.insert({type, without_backticks(operation)});
        // Skips the rest of the mark's bytes; the loop's own increment accounts for the last one.
        i += dagger.size() - 1;
        continue;
      }
      const char ch = line[i];
      // Separators inside backticks belong to the operation: in `wait(lock[, pred])` the comma
      // must not clear what has been collected. The backtick itself is appended as well and
      // removed later by without_backticks().
      if (ch == '`') in_code = !in_code;
      if (!in_code && (ch == ',' || ch == ';')) {
        operation.clear();
        continue;
      }
      operation += ch;
    }
  }
  return marks;
}

TEST(BlockingPointsTable, RowsAreTheReadmesInterruptionPoints) {
  // A set, because many rows share one mark, such as the forms with and without a predicate.
  // Comparing in both directions finds a marked operation without a row, and a row whose text the
  // README does not mark.
  std::set<mark> table;
  for (const row& r : rows()) table.insert({r.type, r.operation});
  const std::set<mark> readme = readme_marks();
  for (const mark& m : readme) {
    EXPECT_EQ(table.count(m), 1u) << "no row for the README's " << m.first << ": " << m.second;
  }
  for (const mark& m : table) {
    EXPECT_EQ(readme.count(m), 1u) << "the README marks no " << m.first << ": " << m.second;
  }
  EXPECT_FALSE(readme.empty());
}

}  // namespace
