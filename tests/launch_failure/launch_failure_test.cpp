// SPDX-License-Identifier: Apache-2.0
// Starting a thread when the platform refuses: the interposer fails
// pthread_create or pthread_attr_getdetachstate on demand.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cerrno>
#include <memory>
#include <ostream>

#include "quorl/quorl.hpp"
#include "support/interpose.hpp"

namespace {

using faults::call;

using record_ptr = quorl::shared_ptr<quorl::detail::thread_data_base>;

// Refuses every pthread_create, from any thread, while it lives.
struct creation_refused {
  creation_refused() {
    faults::plan refuse;
    refuse.error = EAGAIN;
    refuse.calling_thread_only = false;
    refuse.times = faults::until_disarmed;
    faults::arm(call::pthread_create, refuse);
  }
  ~creation_refused() { faults::disarm(call::pthread_create); }
};

// The callable of the records below: holding `token` shows whether the
// record (which owns a copy of the callable) is still alive.
struct body {
  std::shared_ptr<int> token;
  void operator()() const {}
};

struct start_form {
  const char* name;
  bool with_attributes;
};

void PrintTo(const start_form& f, std::ostream* os) { *os << f.name; }

class LaunchFailure : public testing::TestWithParam<start_form> {
 protected:
  bool start(quorl::thread& t) {
    return GetParam().with_attributes ? t.start_thread_noexcept(attributes) : t.start_thread_noexcept();
  }
  quorl::thread_attributes attributes;
  const std::shared_ptr<int> token = std::make_shared<int>(0);
};

// A refused creation: false, keep_alive cleared again, the handle still
// holding the record, which its last owner then destroys.
TEST_P(LaunchFailure, StartReportsRefusedCreation) {
  quorl::thread t;
  t.thread_record.reset(new quorl::detail::callable_record_for<body>(body{token}));
  record_ptr record = t.thread_record;
  {
    creation_refused refused;
    EXPECT_FALSE(start(t));
  }
  EXPECT_FALSE(record->keep_alive);
  EXPECT_EQ(t.thread_record, record);
  EXPECT_EQ(record.use_count(), 2);  // the handle and `record`
  EXPECT_FALSE(record->finished);
  t.thread_record.reset();
  record.reset();
  EXPECT_EQ(token.use_count(), 1);
}

TEST_P(LaunchFailure, ConstructorThrowsResourceErrorAndDropsTheRecord) {
  creation_refused refused;
  try {
    if (GetParam().with_attributes) {
      quorl::thread t(attributes, body{token});
    } else {
      quorl::thread t(body{token});
    }
    FAIL() << "the constructor returned";
  } catch (const quorl::thread_resource_error& e) {
    EXPECT_EQ(e.code().value(), EAGAIN);
  }
  EXPECT_EQ(token.use_count(), 1);
}

INSTANTIATE_TEST_SUITE_P(Forms, LaunchFailure,
                         testing::Values(start_form{"DefaultAttributes", false},
                                         start_form{"AttributeObject", true}),
                         [](const testing::TestParamInfo<start_form>& info) { return info.param.name; });

// The detach state is read before the thread is created: when it cannot be
// read, no thread is created and the start fails like a refused creation.
TEST(AttributeStart, UnreadableDetachStateCreatesNoThread) {
  quorl::thread_attributes attributes;
  quorl::thread t;
  t.thread_record.reset(new quorl::detail::callable_record_for<body>(body{}));
  const record_ptr record = t.thread_record;
  const long creations_before = faults::calls_seen(call::pthread_create);
  faults::plan unreadable;
  unreadable.error = EINVAL;
  unreadable.object = &attributes.native_attributes;
  faults::arm(call::pthread_attr_getdetachstate, unreadable);
  EXPECT_FALSE(t.start_thread_noexcept(attributes));
  EXPECT_TRUE(faults::fired(call::pthread_attr_getdetachstate));
  faults::disarm(call::pthread_attr_getdetachstate);
  EXPECT_EQ(faults::calls_seen(call::pthread_create), creations_before);
  EXPECT_FALSE(record->keep_alive);
  EXPECT_EQ(t.thread_record, record);
  t.thread_record.reset();
}

// With nothing armed the replacements are transparent.
TEST(AttributeStart, UnarmedStartRuns) {
  bool ran = false;
  quorl::thread_attributes attributes;
  quorl::thread t(attributes, [&ran] { ran = true; });
  t.join();
  EXPECT_TRUE(ran);
}

}  // namespace
