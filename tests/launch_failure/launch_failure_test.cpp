// Starting a thread when the platform refuses. This executable replaces
// pthread_create and pthread_attr_getdetachstate; unless a failure is armed
// they forward to the real functions (or to a sanitizer's interceptor of
// them, when one is linked in, so that the sanitizer still sees the thread).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <ostream>

#include "quorl/quorl.hpp"

extern "C" {
int __interceptor_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)
    __attribute__((weak));
int __interceptor_pthread_attr_getdetachstate(const pthread_attr_t*, int*) __attribute__((weak));
}

namespace {

std::atomic<bool> refuse_creation{false};
std::atomic<int> creations_asked{0};
std::atomic<const pthread_attr_t*> unreadable_attributes{nullptr};

using create_fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
using get_detach_state_fn = int (*)(const pthread_attr_t*, int*);

template <class Function>
Function next_definition(Function interceptor, const char* name) {
  if (interceptor != nullptr) return interceptor;
  void* const found = dlsym(RTLD_NEXT, name);
  if (found == nullptr) std::abort();
  return reinterpret_cast<Function>(found);
}

}  // namespace

extern "C" {

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                   void* argument) __THROWNL {
  creations_asked.fetch_add(1);
  if (refuse_creation.load()) return EAGAIN;
  static const create_fn real = next_definition<create_fn>(&__interceptor_pthread_create, "pthread_create");
  return real(thread, attributes, start, argument);
}

int pthread_attr_getdetachstate(const pthread_attr_t* attributes, int* state) __THROW {
  if (attributes == unreadable_attributes.load()) return EINVAL;
  static const get_detach_state_fn real = next_definition<get_detach_state_fn>(
      &__interceptor_pthread_attr_getdetachstate, "pthread_attr_getdetachstate");
  return real(attributes, state);
}

}  // extern "C"

namespace {

using record_ptr = quorl::shared_ptr<quorl::detail::thread_data_base>;

// Refuses every pthread_create while it lives.
struct creation_refused {
  creation_refused() { refuse_creation.store(true); }
  ~creation_refused() { refuse_creation.store(false); }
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
  const int creations_before = creations_asked.load();
  unreadable_attributes.store(&attributes.native_attributes);
  EXPECT_FALSE(t.start_thread_noexcept(attributes));
  unreadable_attributes.store(nullptr);
  EXPECT_EQ(creations_asked.load(), creations_before);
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
