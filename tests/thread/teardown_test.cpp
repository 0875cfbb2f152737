// SPDX-License-Identifier: Apache-2.0
// The thread-exit teardown: exit functions newest first, then storage
// cleanups by ascending key, in passes until nothing is left, including work
// registered while it runs. Each case runs on a thread the library did not
// start (torn down by the platform through the registry key) and on a
// library thread (torn down by its start routine).
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quorl/future/detail/shared_state_base.hpp"
#include "quorl/smart_ptr/shared_ptr.hpp"
#include "quorl/thread/detail/thread_data.hpp"
#include "quorl/thread/thread.hpp"
#include "quorl/tss/exit_hooks.hpp"
#include "quorl/tss/tss_data.hpp"

namespace {

using quorl::detail::get_current_thread_data;

// Storage keys in ascending address order.
char keys[4];

// One piece of exit work: records its name, then does `then` (which may
// register more work). Owned by the fixture, so that exit functions and
// storage values only point to it.
struct step {
  std::vector<std::string>* log;
  std::string name;
  std::function<void()> then;

  void run() {
    log->push_back(name);
    if (then) then();
  }
};

class step_exit_function : public quorl::detail::thread_exit_function_base {
 public:
  explicit step_exit_function(step& s) : work(s) {}
  void operator()() override { work.run(); }

 private:
  step& work;
};

void run_step(void* s) { static_cast<step*>(s)->run(); }
void call_cleanup(quorl::detail::tss_data_node::cleanup_func_t f, void* value) { f(value); }

// Registers work on the calling thread; the log is read after the thread
// has been joined.
class work_registry {
 public:
  void exit(const char* name, std::function<void()> then = {}) {
    quorl::detail::add_thread_exit_function(new step_exit_function(make(name, std::move(then))));
  }
  void store(int key, const char* name, std::function<void()> then = {}) {
    quorl::detail::set_tss_data(&keys[key], &call_cleanup, &run_step, &make(name, std::move(then)), true);
  }
  // Entries whose cleanup must not be called. The caller is null as well:
  // it is never reached when the function is null.
  void store_without_cleanup(int key) {
    quorl::detail::set_tss_data(&keys[key], nullptr, nullptr, &keys[key], true);
  }
  void store_without_value(int key) {
    quorl::detail::set_tss_data(&keys[key], &call_cleanup, &run_step, nullptr, true);
  }

  std::vector<std::string> log;

 private:
  step& make(const char* name, std::function<void()> then) {
    steps.push_back(step{&log, name, std::move(then)});
    return steps.back();
  }
  std::deque<step> steps;  // stable addresses
};

enum class thread_kind { foreign, library };

template <class F>
void run_and_join(thread_kind kind, F body) {
  if (kind == thread_kind::foreign) {
    std::thread t(body);
    t.join();
  } else {
    quorl::thread t(body);
    t.join();
  }
}

using strings = std::vector<std::string>;

struct teardown_case {
  const char* name;
  std::function<void(work_registry&)> setup;
  // Work registered during the teardown of a foreign thread lands on a fresh
  // adopted record, torn down in the platform's next round of key
  // destructors. Empty where more rounds would be needed than every build
  // leaves to the library's key (ThreadSanitizer ends its own per-thread
  // state in the third).
  std::optional<strings> on_foreign;
  strings on_library;  // on the same record, in the same teardown
};

void PrintTo(const teardown_case& c, std::ostream* os) { *os << c.name; }

const teardown_case teardown_cases[] = {
    {"nothing_registered", [](work_registry& w) { w.store_without_cleanup(0); }, strings{}, {}},
    {"exit_functions_newest_first_then_storage_by_key",
     [](work_registry& w) {
       w.exit("A");
       w.exit("B");
       w.exit("C");
       w.store(2, "k2");
       w.store(1, "k1");
     },
     strings{"C", "B", "A", "k1", "k2"},
     {"C", "B", "A", "k1", "k2"}},
    {"null_exit_function_is_skipped",
     [](work_registry& w) {
       w.exit("A");
       quorl::detail::add_thread_exit_function(nullptr);
       w.exit("B");
     },
     strings{"B", "A"},
     {"B", "A"}},
    {"entries_without_cleanup_or_value_are_erased_without_a_call",
     [](work_registry& w) {
       w.store_without_cleanup(0);
       w.store_without_value(1);
       w.store(2, "k2");
     },
     strings{"k2"},
     {"k2"}},
    {"exit_function_registering_an_exit_function",
     [](work_registry& w) {
       w.exit("A", [&w] { w.exit("A2"); });
       w.exit("B");
       w.store(1, "k1");
     },
     strings{"B", "A", "k1", "A2"},
     {"B", "A", "A2", "k1"}},
    {"cleanup_registering_an_exit_function",
     [](work_registry& w) {
       w.store(1, "k1", [&w] { w.exit("X"); });
       w.store(2, "k2");
     },
     strings{"k1", "k2", "X"},
     {"k1", "k2", "X"}},
    {"cleanup_storing_a_higher_key",
     [](work_registry& w) {
       w.store(1, "k1", [&w] { w.store(3, "k3"); });
       w.store(2, "k2");
     },
     strings{"k1", "k2", "k3"},
     {"k1", "k2", "k3"}},
    {"cleanup_storing_a_lower_key",
     [](work_registry& w) {
       w.store(1, "k1");
       w.store(2, "k2", [&w] { w.store(0, "k0"); });
     },
     strings{"k1", "k2", "k0"},
     {"k1", "k2", "k0"}},
    {"cleanup_registering_both_kinds",
     [](work_registry& w) {
       w.exit("A");
       w.store(1, "k1", [&w] {
         w.exit("X");
         w.store(3, "k3");
       });
     },
     strings{"A", "k1", "X", "k3"},
     {"A", "k1", "k3", "X"}},
    {"work_chained_over_several_passes",
     [](work_registry& w) {
       w.store(1, "k1", [&w] { w.exit("X", [&w] { w.store(0, "k0", [&w] { w.exit("Y"); }); }); });
       w.exit("A");
     },
     std::nullopt,
     {"A", "k1", "X", "k0", "Y"}},
};

class teardown : public ::testing::TestWithParam<teardown_case> {};

using Teardown = teardown;  // the suite name of its tests

TEST_P(Teardown, RunsAllWorkInOrder) {
  const teardown_case& c = GetParam();
  for (const thread_kind kind : {thread_kind::foreign, thread_kind::library}) {
    if (kind == thread_kind::foreign && !c.on_foreign) continue;
    SCOPED_TRACE(kind == thread_kind::foreign ? "foreign thread" : "library thread");
    work_registry work;
    run_and_join(kind, [&] { c.setup(work); });
    EXPECT_EQ(work.log, kind == thread_kind::foreign ? *c.on_foreign : c.on_library);
  }
}

INSTANTIATE_TEST_SUITE_P(All, Teardown, ::testing::ValuesIn(teardown_cases),
                         [](const ::testing::TestParamInfo<teardown_case>& info) { return info.param.name; });

// During the platform's teardown of an adopted record the thread has no
// entry, so new work adopts a fresh record; that one is torn down in turn
// and destroyed (it drops its reference to the probe state). A library
// thread keeps its record registered through its teardown.
TEST(TeardownRegistration, WorkRegisteredDuringItReachesAFreshRecordOnAForeignThread) {
  for (const thread_kind kind : {thread_kind::foreign, thread_kind::library}) {
    SCOPED_TRACE(kind == thread_kind::foreign ? "foreign thread" : "library thread");
    const quorl::shared_ptr<quorl::detail::shared_state_base> probe(new quorl::detail::shared_state_base);
    work_registry work;
    const quorl::detail::thread_data_base* original = nullptr;
    const quorl::detail::thread_data_base* current_at_exit = nullptr;
    const quorl::detail::thread_data_base* after_registering = nullptr;
    run_and_join(kind, [&] {
      work.exit("A", [&] {
        current_at_exit = get_current_thread_data();
        work.exit("A2");
        after_registering = get_current_thread_data();
        quorl::detail::make_ready_at_thread_exit(probe);
      });
      original = get_current_thread_data();
    });
    EXPECT_EQ(work.log, (strings{"A", "A2"}));
    if (kind == thread_kind::foreign) {
      EXPECT_EQ(current_at_exit, nullptr);
      EXPECT_NE(after_registering, nullptr);
      EXPECT_NE(after_registering, original);
      EXPECT_EQ(probe.use_count(), 1) << "the fresh record was not destroyed";
    } else {
      EXPECT_EQ(current_at_exit, original);
      EXPECT_EQ(after_registering, original);
    }
  }
}

}  // namespace
