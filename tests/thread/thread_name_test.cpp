// SPDX-License-Identifier: Apache-2.0
// Thread names: given by the attributes before the function runs, set and
// read on the calling thread, cut at 15 bytes on a character boundary, and
// seen by the platform (pthread_getname_np).
#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <string_view>

#include "quorl/quorl.hpp"

namespace {

std::string platform_name() {
  char text[16] = {};
  EXPECT_EQ(pthread_getname_np(pthread_self(), text, sizeof text), 0);
  return text;
}

struct name_case {
  std::string_view given;
  const char* kept;
};

// "\xc3\xa9" is one two-byte character (e-acute), "\xe2\x82\xac" one of
// three bytes (the euro sign).
const name_case name_cases[] = {
    {"worker", "worker"},
    {"exactly-15-byte", "exactly-15-byte"},
    {"sixteen-bytes-xx", "sixteen-bytes-x"},
    {"fourteen-bytes\xc3\xa9", "fourteen-bytes"},    // the character would end at byte 16
    {"thirteen-byte\xe2\x82\xac", "thirteen-byte"},  // a three-byte character cut after its first byte
    {"twelve-bytes\xe2\x82\xac", "twelve-bytes\xe2\x82\xac"},  // exactly 15 bytes with it
    {std::string_view("zero\0byte", 9), "zero"},
};

TEST(ThreadName, AttributesNameTheThreadBeforeItsFunctionRuns) {
  for (const name_case& c : name_cases) {
    SCOPED_TRACE(c.kept);
    quorl::thread_attributes attributes;
    attributes.set_name(c.given);
    EXPECT_EQ(attributes.get_name(), c.kept);
    std::string seen;
    quorl::thread t(attributes, [&seen] { seen = platform_name(); });
    t.join();
    EXPECT_EQ(seen, c.kept);
  }
}

TEST(ThreadName, SetNameCutsAndGetNameReadsThePlatformsName) {
  for (const name_case& c : name_cases) {
    SCOPED_TRACE(c.kept);
    std::string seen_by_platform;
    std::string seen_by_library;
    quorl::thread t([&] {
      quorl::this_thread::set_name(c.given);
      seen_by_platform = platform_name();
      seen_by_library = quorl::this_thread::get_name();
    });
    t.join();
    EXPECT_EQ(seen_by_platform, c.kept);
    EXPECT_EQ(seen_by_library, c.kept);
  }
}

TEST(ThreadName, AnUnnamedThreadInheritsItsStartersName) {
  std::string starter;
  std::string started;
  quorl::thread outer([&] {
    quorl::this_thread::set_name("starter");
    starter = quorl::this_thread::get_name();
    quorl::thread_attributes unnamed;
    quorl::thread inner(unnamed, [&] { started = quorl::this_thread::get_name(); });
    inner.join();
  });
  outer.join();
  EXPECT_EQ(starter, "starter");
  EXPECT_EQ(started, "starter");
}

}  // namespace
