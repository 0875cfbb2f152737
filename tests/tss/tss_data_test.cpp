// SPDX-License-Identifier: Apache-2.0
// Thread-specific storage by key: every row of set_tss_data's decision
// (entry present or not, cleanup of the old contents asked or not, old
// contents complete or not, new contents empty or not), lookups on threads
// without a record, entries that are never cleaned up, independence of keys
// and threads, and a cleanup that throws.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "quorl/quorl.hpp"

namespace {

using quorl::detail::get_current_thread_data;
using quorl::detail::get_tss_data;
using quorl::detail::set_tss_data;
using caller_t = quorl::detail::tss_data_node::cleanup_caller_t;
using function_t = quorl::detail::tss_data_node::cleanup_func_t;

struct logged_call {
  caller_t caller;
  function_t function;
  void* value;
};

// Where the cleanup callers below log; set by the test before it starts the
// thread that uses them, read after that thread has been joined.
std::vector<logged_call>* active_log = nullptr;

// Distinct bodies, so that the two functions keep distinct addresses.
void old_cleanup(void* v) { ++*static_cast<int*>(v); }
void new_cleanup(void* v) { --*static_cast<int*>(v); }
void old_caller(function_t f, void* v);
void new_caller(function_t f, void* v);
void old_caller(function_t f, void* v) {
  active_log->push_back({&old_caller, f, v});
  f(v);
}
void new_caller(function_t f, void* v) {
  active_log->push_back({&new_caller, f, v});
  f(v);
}

int old_value = 0;
int new_value = 0;
char key;
char other_key;

struct contents {
  caller_t caller;
  function_t function;
  void* value;
};

enum class before {
  no_record,             // the thread has never used the library
  record_without_entry,  // it holds another key only
  entry,                 // it holds `old_contents` for the key
};

enum class cleanup_asked { no, yes, either };

struct set_case {
  const char* name;
  before start;
  contents old_contents;  // for before::entry
  cleanup_asked cleanup_existing;
  contents set;
  // Effect:
  bool entry_after;  // holding exactly `set`
  int cleanups;      // runs of the old cleanup, with the old contents
  bool record_after;
};

const contents none{nullptr, nullptr, nullptr};
const contents full_old{&old_caller, &old_cleanup, &old_value};
const contents full_new{&new_caller, &new_cleanup, &new_value};

const set_case set_cases[] = {
    // Absent entry: added when the new function or value is non-null (the
    // caller is never tested), and only then is a record made.
    {"NoRecordAddsEntryAndRecord", before::no_record, none, cleanup_asked::either, full_new, true, 0, true},
    {"NoRecordAddsValueOnly",
     before::no_record,
     none,
     cleanup_asked::either,
     {nullptr, nullptr, &new_value},
     true,
     0,
     true},
    {"NoRecordAddsFunctionOnly",
     before::no_record,
     none,
     cleanup_asked::either,
     {&new_caller, &new_cleanup, nullptr},
     true,
     0,
     true},
    {"NoRecordIgnoresCallerOnly",
     before::no_record,
     none,
     cleanup_asked::either,
     {&new_caller, nullptr, nullptr},
     false,
     0,
     false},
    {"OtherKeyOnlyAddsEntry", before::record_without_entry, none, cleanup_asked::either, full_new, true, 0,
     true},
    {"OtherKeyOnlyIgnoresNulls", before::record_without_entry, none, cleanup_asked::either, none, false, 0,
     true},
    // Present entry, cleanup asked: the old cleanup runs only when the old
    // function and value are both non-null.
    {"CompleteEntryCleanedThenOverwritten", before::entry, full_old, cleanup_asked::yes, full_new, true, 1,
     true},
    {"CompleteEntryCleanedThenErased",
     before::entry,
     full_old,
     cleanup_asked::yes,
     {&new_caller, nullptr, nullptr},
     false,
     1,
     true},
    {"EntryWithoutValueOverwrittenUncleaned",
     before::entry,
     {&old_caller, &old_cleanup, nullptr},
     cleanup_asked::yes,
     {nullptr, nullptr, &new_value},
     true,
     0,
     true},
    {"EntryWithoutFunctionErasedUncleaned",
     before::entry,
     {nullptr, nullptr, &old_value},
     cleanup_asked::yes,
     none,
     false,
     0,
     true},
    // Present entry, cleanup not asked: never cleaned.
    {"CompleteEntryOverwrittenUncleaned", before::entry, full_old, cleanup_asked::no, full_new, true, 0,
     true},
    {"CompleteEntryErasedUncleaned", before::entry, full_old, cleanup_asked::no, none, false, 0, true},
};

// What one set_tss_data did, observed on its own thread.
struct observed {
  bool entry_after = false;
  contents entry{};
  void* got = nullptr;
  std::vector<logged_call> cleanups;
  bool record_after = false;
};

observed run_case(const set_case& c, bool cleanup_existing) {
  observed seen;
  std::vector<logged_call> log;
  active_log = &log;
  std::thread worker([&] {
    if (c.start == before::record_without_entry)
      set_tss_data(&other_key, nullptr, nullptr, &old_value, false);
    if (c.start == before::entry) {
      set_tss_data(&key, c.old_contents.caller, c.old_contents.function, c.old_contents.value, false);
    }
    set_tss_data(&key, c.set.caller, c.set.function, c.set.value, cleanup_existing);
    seen.cleanups = log;  // before the thread's end cleans up what is left
    seen.got = get_tss_data(&key);
    quorl::detail::thread_data_base* const record = get_current_thread_data();
    seen.record_after = record != nullptr;
    if (record != nullptr) {
      const auto found = record->storage_slots.find(&key);
      seen.entry_after = found != record->storage_slots.end();
      if (seen.entry_after) {
        const quorl::detail::tss_data_node& node = found->second;
        seen.entry = {node.cleanup_caller, node.cleanup_function, node.stored_value};
      }
    }
  });
  worker.join();
  active_log = nullptr;
  return seen;
}

TEST(TssData, SetFollowsTheDecisionTable) {
  for (const set_case& c : set_cases) {
    std::vector<bool> flags;
    if (c.cleanup_existing != cleanup_asked::yes) flags.push_back(false);
    if (c.cleanup_existing != cleanup_asked::no) flags.push_back(true);
    for (const bool cleanup_existing : flags) {
      SCOPED_TRACE(testing::Message() << c.name << ", cleanup_existing " << cleanup_existing);
      const observed seen = run_case(c, cleanup_existing);
      EXPECT_EQ(seen.record_after, c.record_after);
      EXPECT_EQ(seen.entry_after, c.entry_after);
      if (c.entry_after && seen.entry_after) {
        EXPECT_EQ(seen.entry.caller, c.set.caller);
        EXPECT_EQ(seen.entry.function, c.set.function);
        EXPECT_EQ(seen.entry.value, c.set.value);
      }
      EXPECT_EQ(seen.got, c.entry_after ? c.set.value : nullptr);
      ASSERT_EQ(seen.cleanups.size(), static_cast<std::size_t>(c.cleanups));
      for (const logged_call& call : seen.cleanups) {
        EXPECT_EQ(call.caller, c.old_contents.caller);
        EXPECT_EQ(call.function, c.old_contents.function);
        EXPECT_EQ(call.value, c.old_contents.value);
      }
    }
  }
}

TEST(TssData, GetOnAThreadWithoutRecordMakesNone) {
  void* got = &old_value;
  bool record_made = true;
  std::thread plain([&] {
    got = get_tss_data(&key);
    record_made = get_current_thread_data() != nullptr;
  });
  plain.join();
  EXPECT_EQ(got, nullptr);
  EXPECT_FALSE(record_made);
}

// A null value with a cleanup is an entry all the same, but there is never
// anything to clean up: not on replacement, not at the thread's end.
TEST(TssData, NullValueWithCleanupIsNeverCleanedUp) {
  std::vector<logged_call> log;
  active_log = &log;
  bool entry_made = false;
  void* got = &old_value;
  quorl::thread t([&] {
    set_tss_data(&key, &old_caller, &old_cleanup, nullptr, false);
    entry_made = get_current_thread_data()->storage_slots.count(&key) == 1;
    got = get_tss_data(&key);
    set_tss_data(&key, &old_caller, &old_cleanup, nullptr, true);
  });
  t.join();
  active_log = nullptr;
  EXPECT_TRUE(entry_made);
  EXPECT_EQ(got, nullptr);
  EXPECT_TRUE(log.empty());
}

// Two keys on one thread, and one key on two threads, hold separate values.
TEST(TssData, KeysAndThreadsAreIndependent) {
  int a1 = 0, a2 = 0, b1 = 0;
  void* seen_a[2] = {};
  void* seen_b = nullptr;
  std::thread first([&] {
    set_tss_data(&key, nullptr, nullptr, &a1, false);
    set_tss_data(&other_key, nullptr, nullptr, &a2, false);
    std::thread second([&] {
      set_tss_data(&key, nullptr, nullptr, &b1, false);
      seen_b = get_tss_data(&key);
      set_tss_data(&key, nullptr, nullptr, nullptr, false);
    });
    second.join();
    set_tss_data(&other_key, nullptr, nullptr, nullptr, false);
    seen_a[0] = get_tss_data(&key);
    seen_a[1] = get_tss_data(&other_key);
  });
  first.join();
  EXPECT_EQ(seen_a[0], &a1);  // untouched by the other thread and the other key
  EXPECT_EQ(seen_a[1], nullptr);
  EXPECT_EQ(seen_b, &b1);
}

void throwing_caller(function_t, void*) { throw std::runtime_error("cleanup failed"); }

// A cleanup that throws from set_tss_data propagates; the entry already
// holds the new contents.
TEST(TssData, ThrowingCleanupPropagatesAfterTheEntryChanged) {
  bool threw = false;
  contents after{};
  std::thread worker([&] {
    set_tss_data(&key, &throwing_caller, &old_cleanup, &old_value, false);
    try {
      set_tss_data(&key, &new_caller, &new_cleanup, &new_value, true);
    } catch (const std::runtime_error&) {
      threw = true;
    }
    const quorl::detail::tss_data_node& node = get_current_thread_data()->storage_slots.at(&key);
    after = {node.cleanup_caller, node.cleanup_function, node.stored_value};
    set_tss_data(&key, nullptr, nullptr, nullptr, false);  // the thread's end must not throw
  });
  worker.join();
  EXPECT_TRUE(threw);
  EXPECT_EQ(after.caller, &new_caller);
  EXPECT_EQ(after.function, &new_cleanup);
  EXPECT_EQ(after.value, &new_value);
}

}  // namespace
