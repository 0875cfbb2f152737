// SPDX-License-Identifier: Apache-2.0
// Exit hooks: the order of exit functions and storage cleanups at a
// thread's end (also of work registered while that end runs), exit
// notifications and ready states done by a library thread as it ends (before
// its joiners wake), and what the registrations do on threads without a
// library record.
//
// The interposer's observer of futex wakes lets a test watch the order in
// which condition variables are woken (a wake on their word) and what is
// unlocked at that moment.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "quorl/quorl.hpp"
#include "support/handshake.hpp"
#include "support/interpose.hpp"

namespace {

using test_support::gate;
using test_support::guard_timeout;
using test_support::wait_until_waiting_on;

// Watches broadcasts on a few condition variables; written by the thread
// that broadcasts, read after that thread has been joined.
struct broadcast_watch {
  struct event {
    int which;      // index into `conditions`
    bool a_locked;  // `mutexes[0]` was locked at that moment
    bool b_locked;  // `mutexes[1]` was locked at that moment
  };
  std::vector<const void*> conditions;
  quorl::mutex* mutexes[2] = {nullptr, nullptr};
  std::vector<event> events;

  static bool locked(quorl::mutex& m) {
    if (!m.try_lock()) return true;
    m.unlock();
    return false;
  }
  void seen(const void* cond) {
    for (std::size_t i = 0; i < conditions.size(); ++i) {
      if (conditions[i] == cond) {
        events.push_back({static_cast<int>(i), locked(*mutexes[0]), locked(*mutexes[1])});
      }
    }
  }
};

std::atomic<broadcast_watch*> active_watch{nullptr};

// The interposer's observer of futex wakes.
void watch_wake(const void* word, const void*) {
  if (broadcast_watch* const watch = active_watch.load()) watch->seen(word);
}

}  // namespace

namespace {

using record_ptr = quorl::shared_ptr<quorl::detail::thread_data_base>;
using state_ptr = quorl::shared_ptr<quorl::detail::shared_state_base>;

// The end-of-thread log of the tests below: written only by the thread
// under test, read after it has been joined.
using log_t = std::vector<std::string>;

void log_cleanup_caller(quorl::detail::tss_data_node::cleanup_func_t f, void* v) { f(v); }

// A storage entry whose cleanup logs `name` and then, by `then`, sets
// `next` under `next_key`, or registers an exit function that logs "E" and
// sets `next` under `next_key`.
struct logged_entry {
  enum class then { nothing, sets_entry, adds_exit_function };
  log_t* log;
  std::string name;
  then after = then::nothing;
  const void* next_key = nullptr;
  logged_entry* next = nullptr;
};

void set_logged(const void* key, logged_entry& e);

void log_entry(void* v) {
  logged_entry& e = *static_cast<logged_entry*>(v);
  e.log->push_back(e.name);
  if (e.after == logged_entry::then::sets_entry) set_logged(e.next_key, *e.next);
  if (e.after == logged_entry::then::adds_exit_function) {
    quorl::this_thread::at_thread_exit([&e] {
      e.log->push_back("E");
      set_logged(e.next_key, *e.next);
    });
  }
}

void set_logged(const void* key, logged_entry& e) {
  quorl::detail::set_tss_data(key, &log_cleanup_caller, &log_entry, &e, false);
}

struct thread_kind {
  const char* name;
  bool library_thread;
};

void PrintTo(const thread_kind& k, std::ostream* os) { *os << k.name; }

template <class F>
void run_on(const thread_kind& kind, F f) {
  if (kind.library_thread) {
    quorl::thread(f).join();
  } else {
    std::thread(f).join();
  }
}

class ExitFunctions : public testing::TestWithParam<thread_kind> {};

// Newest first, a null one skipped, all before the first storage cleanup;
// the same on an adopted thread, whose end the platform tears down.
TEST_P(ExitFunctions, RunNewestFirstBeforeStorageCleanups) {
  static const char key = 0;
  log_t log;
  logged_entry entry{&log, "storage"};
  bool interruption_enabled = true;
  run_on(GetParam(), [&] {
    set_logged(&key, entry);
    quorl::this_thread::at_thread_exit([&log] { log.push_back("A"); });
    quorl::detail::add_thread_exit_function(nullptr);
    quorl::this_thread::at_thread_exit([&log] { log.push_back("B"); });
    quorl::this_thread::at_thread_exit([&log] { log.push_back("C"); });
    interruption_enabled = quorl::this_thread::interruption_enabled();
  });
  EXPECT_EQ(log, (log_t{"C", "B", "A", "storage"}));
  EXPECT_EQ(interruption_enabled, GetParam().library_thread);
}

INSTANTIATE_TEST_SUITE_P(Threads, ExitFunctions,
                         testing::Values(thread_kind{"LibraryThread", true},
                                         thread_kind{"AdoptedThread", false}),
                         [](const testing::TestParamInfo<thread_kind>& info) { return info.param.name; });

// Work registered while the teardown runs is done by the same teardown: an
// exit function added by an exit function runs next, in the same loop; an
// entry added by a cleanup while entries remain is cleaned in the same loop;
// an exit function added by a cleanup waits for the next pass, after every
// remaining entry, and the storage it sets is cleaned after it.
TEST(ExitHooks, TeardownDoesWorkRegisteredWhileItRuns) {
  static char keys[4];  // ascending addresses: keys[0] < keys[1] < ...
  log_t log;
  logged_entry k0{&log, "k0"};
  logged_entry k3{&log, "k3"};
  logged_entry k1{&log, "k1", logged_entry::then::adds_exit_function, &keys[3], &k3};
  logged_entry k2{&log, "k2", logged_entry::then::sets_entry, &keys[0], &k0};
  quorl::thread t([&] {
    quorl::this_thread::at_thread_exit([&log] { log.push_back("X1"); });
    quorl::this_thread::at_thread_exit([&log] {
      log.push_back("X2");
      quorl::this_thread::at_thread_exit([&log] { log.push_back("X3"); });
    });
    set_logged(&keys[2], k2);
    set_logged(&keys[1], k1);
  });
  const record_ptr record = t.get_thread_info();
  t.join();
  EXPECT_EQ(log, (log_t{"X2", "X3", "X1", "k1", "k2", "k0", "E", "k3"}));
  EXPECT_EQ(record->exit_callbacks, nullptr);
  EXPECT_TRUE(record->storage_slots.empty());
}

// A ready state whose after_finished reports that it ran.
class probe_state final : public quorl::detail::shared_state_base {
 public:
  bool after_finished_ran = false;  // guarded by guard_mutex

 protected:
  void after_finished(quorl::unique_lock<quorl::mutex>& lock) override {
    after_finished_ran = lock.owns_lock() && lock.mutex() == &guard_mutex;
  }
};

bool completed(quorl::detail::shared_state_base& state) {
  quorl::lock_guard<quorl::mutex> hold(state.guard_mutex);
  return state.completed;
}

// On a library thread the mutex stays locked after the registration; as the
// thread ends it is unlocked (by that thread) and the condition variable
// notified, so a waiter that waits for the notification before it joins is
// woken while the thread is still joinable.
TEST(ExitNotifications, WakeAWaiterBeforeItJoins) {
  quorl::mutex m;
  quorl::condition_variable cv;
  bool ready = false;  // guarded by m
  bool locked_after_registration = false;
  quorl::unique_lock<quorl::mutex> lock(m);
  quorl::thread t([&] {
    quorl::unique_lock<quorl::mutex> own(m);  // once the waiter below waits
    ready = true;
    quorl::notify_all_at_thread_exit(cv, std::move(own));
    locked_after_registration = !m.try_lock();
    if (!locked_after_registration) m.unlock();
  });
  bool notified = true;
  while (!ready && notified) notified = cv.wait_for(lock, guard_timeout) == quorl::cv_status::no_timeout;
  EXPECT_TRUE(notified);
  EXPECT_TRUE(ready);
  EXPECT_TRUE(t.joinable());
  lock.unlock();
  t.join();
  EXPECT_TRUE(locked_after_registration);
}

// The ending thread performs its pairs in registration order, each notified
// before it is unlocked (a waiter that takes the mutex next may destroy the
// condition), and every pair before the first ready state is marked; then
// the states in their order, each with its guard held. Each condition counts
// one waiter meanwhile, so that its notification wakes.
TEST(ExitNotifications, PairsInOrderThenReadyStates) {
#ifdef QUORL_TEST_WAITS_ON_BUCKETS
  GTEST_SKIP() << "this build makes no futex calls to watch";
#endif
  quorl::mutex ma, mb;
  quorl::condition_variable cva, cvb;
  probe_state* const s1 = new probe_state;
  const state_ptr first(s1);
  probe_state* const s2 = new probe_state;
  const state_ptr second(s2);
  broadcast_watch watch;
  watch.conditions = {cva.native_handle(), cvb.native_handle(), first->completion_cv.native_handle(),
                      second->completion_cv.native_handle()};
  watch.mutexes[0] = &ma;
  watch.mutexes[1] = &mb;
  quorl::condition_variable* const watched[] = {&cva, &cvb, &first->completion_cv, &second->completion_cv};
  for (quorl::condition_variable* cv : watched)
    quorl::detail::condition_variable_access::waiters(*cv).fetch_add(1);
  quorl::thread t([&] {
    quorl::notify_all_at_thread_exit(cva, quorl::unique_lock<quorl::mutex>(ma));
    quorl::notify_all_at_thread_exit(cvb, quorl::unique_lock<quorl::mutex>(mb));
    quorl::detail::make_ready_at_thread_exit(first);
    quorl::detail::make_ready_at_thread_exit(second);
    faults::observe(faults::call::futex_wake, &watch_wake);
    active_watch.store(&watch);
  });
  t.join();
  active_watch.store(nullptr);
  faults::observe(faults::call::futex_wake, nullptr);
  for (quorl::condition_variable* cv : watched)
    quorl::detail::condition_variable_access::waiters(*cv).fetch_sub(1);
  using event = broadcast_watch::event;
  const std::vector<event> expected = {
      {0, true, true}, {1, false, true}, {2, false, false}, {3, false, false}};
  ASSERT_EQ(watch.events.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(watch.events[i].which, expected[i].which);
    EXPECT_EQ(watch.events[i].a_locked, expected[i].a_locked);
    EXPECT_EQ(watch.events[i].b_locked, expected[i].b_locked);
  }
  for (probe_state* s : {s1, s2}) {
    quorl::lock_guard<quorl::mutex> hold(s->guard_mutex);
    EXPECT_TRUE(s->completed);
    EXPECT_TRUE(s->after_finished_ran);
  }
}

// A state that logs its destruction.
class logging_state final : public quorl::detail::shared_state_base {
 public:
  logging_state(int id, std::vector<int>& log) : id(id), log(log) {}
  ~logging_state() override { log.push_back(id); }

 private:
  int id;
  std::vector<int>& log;
};

// After marking them in order, the ending thread releases its ready states
// last first, as the record's array itself is released.
TEST(ReadyAtThreadExit, StatesAreReleasedLastFirst) {
  std::vector<int> destroyed;  // written by the ending thread, read after the join
  quorl::thread t([&] {
    for (int id : {1, 2, 3})
      quorl::detail::make_ready_at_thread_exit(state_ptr(new logging_state(id, destroyed)));
  });
  t.join();
  EXPECT_EQ(destroyed, (std::vector<int>{3, 2, 1}));
}

// A ready state is marked finished, and its waiters woken, by the time the
// thread's joiners wake; a waiter that does not join at all is woken too.
TEST(ReadyAtThreadExit, StateIsCompletedWhenTheJoinReturns) {
  const state_ptr state(new probe_state);
  gate go;
  quorl::thread ending([&] {
    quorl::detail::make_ready_at_thread_exit(state);
    go.wait();
  });
  bool waiter_saw_completed = false;
  quorl::thread waiter([&] {
    quorl::unique_lock<quorl::mutex> lock(state->guard_mutex);
    bool notified = true;
    while (!state->completed && notified) {
      notified = state->completion_cv.wait_for(lock, guard_timeout) == quorl::cv_status::no_timeout;
    }
    waiter_saw_completed = state->completed;
  });
  EXPECT_TRUE(wait_until_waiting_on(waiter, state->completion_cv));
  go.open();
  ending.join();
  EXPECT_TRUE(completed(*state));
  waiter.join();
  EXPECT_TRUE(waiter_saw_completed);
  EXPECT_EQ(state.use_count(), 1);  // the record's reference was released
}

struct bare_kind {
  const char* name;
  bool adopted;  // the thread gets an adopted record first
};

void PrintTo(const bare_kind& k, std::ostream* os) { *os << k.name; }

class WithoutLibraryRecord : public testing::TestWithParam<bare_kind> {};

// A thread without a record (and an adopted one) keeps nothing for its end:
// the mutex is unlocked when the call returns, no pair is stored, and a
// ready state is never marked (the adopted record releases it unmarked).
TEST_P(WithoutLibraryRecord, RegistrationsLeaveNothingToDo) {
  const bool adopt = GetParam().adopted;
  const state_ptr state(new probe_state);
  bool unlocked_after_call = false;
  bool pair_stored = true;
  long state_uses_while_running = 0;
  bool has_record = !adopt;
  std::thread plain([&] {
    if (adopt) quorl::detail::add_thread_exit_function(nullptr);
    quorl::mutex m;
    quorl::condition_variable cv;
    quorl::notify_all_at_thread_exit(cv, quorl::unique_lock<quorl::mutex>(m));
    unlocked_after_call = m.try_lock();
    if (unlocked_after_call) m.unlock();
    quorl::detail::thread_data_base* const record = quorl::detail::get_current_thread_data();
    has_record = record != nullptr;
    pair_stored = record != nullptr && !record->exit_notifications.empty();
    quorl::detail::make_ready_at_thread_exit(state);
    state_uses_while_running = state.use_count();
  });
  plain.join();
  EXPECT_EQ(has_record, adopt);
  EXPECT_TRUE(unlocked_after_call);
  EXPECT_FALSE(pair_stored);
  EXPECT_EQ(state_uses_while_running, adopt ? 2 : 1);
  EXPECT_FALSE(completed(*state));
  EXPECT_EQ(state.use_count(), 1);
}

INSTANTIATE_TEST_SUITE_P(Threads, WithoutLibraryRecord,
                         testing::Values(bare_kind{"NoRecord", false}, bare_kind{"AdoptedRecord", true}),
                         [](const testing::TestParamInfo<bare_kind>& info) { return info.param.name; });

}  // namespace
