// SPDX-License-Identifier: Apache-2.0
// The current-thread registry on threads the library did not start: which
// operations leave such a thread without a record, which adopt one, and
// what the adopted record is and does until its thread ends.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <thread>
#include <typeinfo>
#include <utility>

#include "quorl/future/detail/shared_state_base.hpp"
#include "quorl/interruption/interruption.hpp"
#include "quorl/smart_ptr/shared_ptr.hpp"
#include "quorl/sync/condition_variable.hpp"
#include "quorl/sync/mutex.hpp"
#include "quorl/sync/unique_lock.hpp"
#include "quorl/thread/detail/thread_data.hpp"
#include "quorl/tss/exit_hooks.hpp"
#include "quorl/tss/tss_data.hpp"

namespace {

using quorl::detail::get_current_thread_data;
using quorl::detail::thread_data_base;
using lock_t = quorl::unique_lock<quorl::mutex>;

void on_foreign_thread(const std::function<void()>& body) {
  std::thread t(body);
  t.join();
}

bool is_locked(quorl::mutex& m) {
  if (!m.try_lock()) return true;
  m.unlock();
  return false;
}

// An asynchronous state that counts how often it was marked finished. Handed
// to a record as a ready-at-exit state, its use count tells whether the
// record still exists: the record holds one reference until it dies.
class probe_state : public quorl::detail::shared_state_base {
 public:
  int finished_marks = 0;

 protected:
  void after_finished(quorl::unique_lock<quorl::mutex>&) override { ++finished_marks; }
};

// An exit function that counts its runs.
class counting_exit_function : public quorl::detail::thread_exit_function_base {
 public:
  explicit counting_exit_function(int& runs) : runs(runs) {}
  void operator()() override { ++runs; }

 private:
  int& runs;
};

int cleanups = 0;
void count_cleanup(void*) { ++cleanups; }
void call_cleanup(quorl::detail::tss_data_node::cleanup_func_t f, void* value) { f(value); }
char storage_key;
char other_key;
int stored_value;

// ---------------------------------------------------------------------------
// Operations that only read or change an existing record.

struct query_case {
  const char* name;
  std::function<void()> run;
};

const query_case query_cases[] = {
    {"interruption_enabled", [] { EXPECT_FALSE(quorl::this_thread::interruption_enabled()); }},
    {"interruption_requested", [] { EXPECT_FALSE(quorl::this_thread::interruption_requested()); }},
    {"interruption_point", [] { EXPECT_NO_THROW(quorl::this_thread::interruption_point()); }},
    {"get_tss_data", [] { EXPECT_EQ(quorl::detail::get_tss_data(&storage_key), nullptr); }},
    {"set_tss_data_removing",
     [] { quorl::detail::set_tss_data(&storage_key, nullptr, nullptr, nullptr, true); }},
    {"disable_and_restore_interruption",
     [] {
       quorl::this_thread::disable_interruption masked;
       EXPECT_FALSE(masked.was_enabled);
       quorl::this_thread::restore_interruption unmasked(masked);
       EXPECT_FALSE(quorl::this_thread::interruption_enabled());
     }},
    {"condition_wait",
     [] {
       quorl::mutex m;
       quorl::condition_variable cv;
       lock_t lock(m);
       EXPECT_FALSE(cv.do_wait_until(lock, quorl::detail::real_platform_timepoint{timespec{0, 0}}));
     }},
    {"notify_all_at_thread_exit",
     [] {
       quorl::mutex m;
       quorl::condition_variable cv;
       quorl::notify_all_at_thread_exit(cv, lock_t(m));
       EXPECT_FALSE(is_locked(m));  // released with the lock object, nothing kept
     }},
    {"make_ready_at_thread_exit",
     [] {
       const quorl::shared_ptr<probe_state> state(new probe_state);
       quorl::detail::make_ready_at_thread_exit(state);
       EXPECT_EQ(state.use_count(), 1);  // not recorded anywhere
     }},
};

void PrintTo(const query_case& c, std::ostream* os) { *os << c.name; }

class record_less_thread : public ::testing::TestWithParam<query_case> {};

using RecordLessThread = record_less_thread;  // the suite name of its tests

TEST_P(RecordLessThread, StaysWithoutARecord) {
  on_foreign_thread([] {
    EXPECT_EQ(get_current_thread_data(), nullptr);
    GetParam().run();
    EXPECT_EQ(get_current_thread_data(), nullptr);
    GetParam().run();  // a second time, in case the first made something
    EXPECT_EQ(get_current_thread_data(), nullptr);
  });
}

INSTANTIATE_TEST_SUITE_P(All, RecordLessThread, ::testing::ValuesIn(query_cases),
                         [](const ::testing::TestParamInfo<query_case>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Operations that must store something adopt a record.

struct adopter_case {
  const char* name;
  std::function<void(int& exit_runs)> adopt;
  int expected_exit_runs;
  int expected_cleanups;
};

const adopter_case adopter_cases[] = {
    {"null_exit_function", [](int&) { quorl::detail::add_thread_exit_function(nullptr); }, 0, 0},
    {"exit_function",
     [](int& runs) { quorl::detail::add_thread_exit_function(new counting_exit_function(runs)); }, 1, 0},
    {"at_thread_exit", [](int& runs) { quorl::this_thread::at_thread_exit([&runs] { ++runs; }); }, 1, 0},
    {"tss_value_with_cleanup",
     [](int&) {
       quorl::detail::set_tss_data(&storage_key, &call_cleanup, &count_cleanup, &stored_value, true);
     },
     0, 1},
    {"tss_value_without_cleanup",
     [](int&) { quorl::detail::set_tss_data(&storage_key, nullptr, nullptr, &stored_value, true); }, 0, 0},
};

void PrintTo(const adopter_case& c, std::ostream* os) { *os << c.name; }

class adopting_operation : public ::testing::TestWithParam<adopter_case> {};

// The adopted record: an externally_launched_thread with interruption
// disabled, its own only owner, reused by later calls, and torn down and
// destroyed when the thread ends (the probe state loses the record's
// reference without being marked finished).
using AdoptingOperation = adopting_operation;  // the suite name of its tests

TEST_P(AdoptingOperation, AdoptsARecordThatLivesAsLongAsTheThread) {
  const adopter_case& c = GetParam();
  int exit_runs = 0;
  cleanups = 0;
  const quorl::shared_ptr<probe_state> probe(new probe_state);
  on_foreign_thread([&] {
    ASSERT_EQ(get_current_thread_data(), nullptr);
    c.adopt(exit_runs);
    thread_data_base* const record = get_current_thread_data();
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(typeid(*record) == typeid(quorl::detail::externally_launched_thread));
    EXPECT_FALSE(record->interruption_on);
    EXPECT_FALSE(quorl::this_thread::interruption_enabled());
    EXPECT_EQ(record->keep_alive.get(), record);
    EXPECT_EQ(record->keep_alive.use_count(), 1);

    // Later storing operations find it.
    quorl::detail::add_thread_exit_function(nullptr);
    EXPECT_EQ(get_current_thread_data(), record);
    quorl::detail::set_tss_data(&other_key, nullptr, nullptr, &stored_value, true);
    EXPECT_EQ(get_current_thread_data(), record);

    // Interruption stays disabled: a pending request is never delivered.
    {
      quorl::lock_guard<quorl::mutex> hold(record->state_mutex);
      record->interruption_pending = true;
    }
    EXPECT_NO_THROW(quorl::this_thread::interruption_point());
    EXPECT_TRUE(quorl::this_thread::interruption_requested());

    quorl::detail::make_ready_at_thread_exit(probe);
    EXPECT_EQ(probe.use_count(), 2);
    EXPECT_EQ(exit_runs, 0);
    EXPECT_EQ(cleanups, 0);
  });
  EXPECT_EQ(exit_runs, c.expected_exit_runs);
  EXPECT_EQ(cleanups, c.expected_cleanups);
  EXPECT_EQ(probe.use_count(), 1) << "the adopted record was not destroyed";
  EXPECT_EQ(probe->finished_marks, 0);
  EXPECT_FALSE(probe->completed);
}

INSTANTIATE_TEST_SUITE_P(All, AdoptingOperation, ::testing::ValuesIn(adopter_cases),
                         [](const ::testing::TestParamInfo<adopter_case>& info) { return info.param.name; });

// Nobody would ever unlock the mutex for an adopted thread, so it is
// unlocked at once and the pair is not stored (a stored pair would point to
// objects that are gone when the record dies).
TEST(AdoptedRecord, NotifyAllAtThreadExitStoresNothingAndUnlocksAtOnce) {
  on_foreign_thread([] {
    quorl::detail::add_thread_exit_function(nullptr);
    thread_data_base* const record = get_current_thread_data();
    ASSERT_NE(record, nullptr);
    quorl::mutex m;
    quorl::condition_variable cv;

    quorl::notify_all_at_thread_exit(cv, lock_t(m));
    EXPECT_FALSE(is_locked(m));
    EXPECT_TRUE(record->exit_notifications.empty());

    m.lock();
    record->notify_all_at_thread_exit(&cv, &m);
    EXPECT_FALSE(is_locked(m));
    EXPECT_TRUE(record->exit_notifications.empty());
  });
}

// A record still referenced elsewhere when its thread ends survives the
// teardown (its lists emptied, keep_alive cleared) and dies with the last
// reference, on that holder's thread, still without marking its states.
TEST(AdoptedRecord, OutlivesItsThreadWhileReferenced) {
  const quorl::shared_ptr<probe_state> probe(new probe_state);
  int exit_runs = 0;
  quorl::shared_ptr<thread_data_base> held;
  on_foreign_thread([&] {
    quorl::detail::add_thread_exit_function(new counting_exit_function(exit_runs));
    held = get_current_thread_data()->keep_alive;
    quorl::detail::make_ready_at_thread_exit(probe);
  });
  ASSERT_TRUE(held);
  EXPECT_EQ(exit_runs, 1);
  EXPECT_EQ(held->exit_callbacks, nullptr);
  EXPECT_FALSE(held->keep_alive);
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(probe.use_count(), 2);
  held.reset();
  EXPECT_EQ(probe.use_count(), 1);
  EXPECT_EQ(probe->finished_marks, 0);
}

}  // namespace
