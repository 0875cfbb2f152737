// SPDX-License-Identifier: Apache-2.0
// Allocation failures: every allocation of each operation below is made to
// fail in turn. Each attempt either completes or throws std::bad_alloc, and
// a failed attempt leaves nothing registered and nothing leaked (the asan
// preset's leak check sees what a failed attempt left behind).
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "fault_support.hpp"
#include "quorl/quorl.hpp"
#include "support/interpose.hpp"

namespace {

using record_t = quorl::detail::thread_data_base;
using quorl::exception_detail::clone_base;

[[maybe_unused]] const ::testing::Environment* const summary =
    ::testing::AddGlobalTestEnvironment(new faults::summary("faults_allocation_test"));

void report(const char* sweep, long allocations) {
  std::printf("[ sweep  ] %s: %ld allocations, each failed once\n", sweep, allocations);
}

// A cleanup that counts its runs and frees the int it is given.
std::atomic<int> cleanups{0};
void free_int(void* value) {
  ++cleanups;
  delete static_cast<int*>(value);
}
void call_cleanup(quorl::detail::tss_data_node::cleanup_func_t f, void* value) { f(value); }

TEST(AllocationFaults, StartingAndJoiningAThread) {
  auto alive = std::make_shared<int>(0);
  std::atomic<int> runs{0};
  int successes = 0;
  const long n = faults::sweep_allocations(
      [&] {
        quorl::thread t([alive, &runs] { ++runs; });
        t.join();
        ++successes;
      },
      [&](bool failed) {
        EXPECT_EQ(alive.use_count(), 1) << "the function object leaked";
        EXPECT_EQ(runs, successes) << (failed ? "a failed start ran its function" : "");
      });
  EXPECT_GT(n, 0);
  report("start and join a thread", n);
}

// On a thread the library did not start, each attempt on a fresh thread:
// adoption plus the registration, or std::bad_alloc with the record either
// never registered or registered but empty.
TEST(AllocationFaults, AdoptingAThread) {
  enum class op { exit_function, storage };
  static int key;
  for (const op o : {op::exit_function, op::storage}) {
    long total = -1;
    for (long n = 1; total < 0; ++n) {
      bool failed = false;
      bool injected = false;
      bool half_registered = false;
      std::atomic<int> exit_runs{0};
      const int cleanups_before = cleanups;
      faults::run_on_foreign_thread([&] {
        int* const value = new int(7);
        faults::fail_allocation(n);
        try {
          if (o == op::exit_function) {
            quorl::this_thread::at_thread_exit([&exit_runs] { ++exit_runs; });
          } else {
            quorl::detail::set_tss_data(&key, &call_cleanup, &free_int, value, true);
          }
        } catch (const std::bad_alloc&) {
          failed = true;
        }
        injected = faults::disarm_allocation();
        if (failed || o == op::exit_function) delete value;
        if (failed) {
          const record_t* const r = quorl::detail::get_current_thread_data();
          half_registered = r != nullptr && (r->exit_callbacks != nullptr || !r->storage_slots.empty());
        }
      });
      EXPECT_EQ(failed, injected) << "attempt " << n;
      EXPECT_FALSE(half_registered) << "attempt " << n;
      const int ran = o == op::exit_function ? exit_runs.load() : cleanups - cleanups_before;
      EXPECT_EQ(ran, failed ? 0 : 1) << "attempt " << n;
      if (!injected) total = n - 1;
    }
    EXPECT_GT(total, 0);
    report(o == op::exit_function ? "adopt a thread: exit function" : "adopt a thread: storage value", total);
  }
}

// On a library-started thread (its record exists): storage values, exit
// functions, exit notifications and ready states. A failed registration
// leaves the record's list as it was.
TEST(AllocationFaults, RegisteringOnALibraryThread) {
  static int other_key;
  static int key;
  std::atomic<int> exit_runs{0};
  quorl::mutex notified_mutex;
  quorl::condition_variable notified_cv;
  quorl::shared_ptr<quorl::detail::shared_state_base> state(new quorl::detail::shared_state_base());
  long storage = 0;
  long exit_functions = 0;
  long notifications = 0;
  long ready_states = 0;
  quorl::thread t([&] {
    record_t* const self = quorl::detail::get_current_thread_data();
    quorl::detail::set_tss_data(&other_key, nullptr, nullptr, &other_key, false);

    storage = faults::sweep_allocations(
        [&] { quorl::detail::set_tss_data(&key, &call_cleanup, &free_int, &key, false); },
        [&](bool failed) {
          EXPECT_EQ(quorl::detail::get_tss_data(&key), failed ? nullptr : &key);
          EXPECT_EQ(self->storage_slots.size(), failed ? 1u : 2u);
          quorl::detail::set_tss_data(&key, nullptr, nullptr, nullptr, false);
        });

    const quorl::detail::exit_callback_node* const head = self->exit_callbacks;
    exit_functions =
        faults::sweep_allocations([&] { quorl::this_thread::at_thread_exit([&exit_runs] { ++exit_runs; }); },
                                  [&](bool failed) { EXPECT_EQ(self->exit_callbacks == head, failed); });

    notifications = faults::sweep_allocations(
        [&] {
          quorl::notify_all_at_thread_exit(notified_cv, quorl::unique_lock<quorl::mutex>(notified_mutex));
        },
        [&](bool failed) {
          EXPECT_EQ(self->exit_notifications.size(), failed ? 0u : 1u);
          if (failed) {
            // Nothing will unlock it at the thread's end, so it must be free.
            ASSERT_TRUE(notified_mutex.try_lock());
            notified_mutex.unlock();
          }
        });

    const long owners = state.use_count();
    ready_states = faults::sweep_allocations([&] { quorl::detail::make_ready_at_thread_exit(state); },
                                             [&](bool failed) {
                                               EXPECT_EQ(state.use_count(), failed ? owners : owners + 1);
                                               EXPECT_EQ(self->exit_ready_states.size(), failed ? 0u : 1u);
                                             });
  });
  t.join();
  EXPECT_EQ(exit_runs, 1);
  EXPECT_TRUE(state->completed);
  ASSERT_TRUE(notified_mutex.try_lock()) << "the exit notification did not unlock its mutex";
  notified_mutex.unlock();
  report("set a thread-specific value", storage);
  report("add an exit function", exit_functions);
  report("register an exit notification", notifications);
  report("register a ready state", ready_states);
}

// Cloning, rethrowing and throwing through the wrapper: the copy of the
// composed text is what allocates.
TEST(AllocationFaults, CloningAndRethrowingAnException) {
  const clone_base* original = nullptr;
  try {
    quorl::throw_exception(quorl::lock_error(EDEADLK, "quorl unique_lock owns already the mutex"));
  } catch (const clone_base& e) {
    original = e.clone();
  }
  ASSERT_NE(original, nullptr);
  const auto* const as_error = dynamic_cast<const quorl::lock_error*>(original);
  ASSERT_NE(as_error, nullptr);
  const std::string text = as_error->what();  // composed once, copied by every clone

  const long clones = faults::sweep_allocations(
      [&] {
        std::unique_ptr<const clone_base> copy(original->clone());
        const auto* const error = dynamic_cast<const quorl::lock_error*>(copy.get());
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->what(), text);
      },
      [](bool) {});
  const long rethrows = faults::sweep_allocations(
      [&] {
        try {
          original->rethrow();
        } catch (const quorl::lock_error& e) {
          EXPECT_EQ(e.what(), text);
          EXPECT_EQ(e.code().value(), EDEADLK);
        }
      },
      [](bool) {});
  const long throws = faults::sweep_allocations(
      [&] {
        try {
          quorl::throw_exception(quorl::lock_error(EPERM, "quorl unique_lock has no mutex"));
        } catch (const quorl::lock_error& e) {
          EXPECT_EQ(e.code().value(), EPERM);
        }
      },
      [](bool) {});
  delete original;
  EXPECT_GT(clones, 0);
  EXPECT_GT(rethrows, 0);
  report("clone an exception", clones);
  report("rethrow a clone", rethrows);
  report("throw through the wrapper", throws);
}

// what() composes its text on first use, which allocates; it never throws.
// A failed composition returns the construction message, and a later call
// returns what the failed attempt kept (a prefix of the full text) or
// composes the full text.
TEST(AllocationFaults, ComposingWhatNeverThrows) {
  const std::string message = "quorl: mutex lock failed in pthread_mutex_lock";
  const std::string full = message + ": " + std::strerror(EAGAIN);
  long n = 1;
  for (bool injected = true; injected; ++n) {
    const quorl::lock_error error(EAGAIN, message.c_str());
    faults::fail_allocation(n);
    const char* const first = error.what();  // noexcept: a throw would end the process
    injected = faults::disarm_allocation();
    EXPECT_EQ(std::string(first), injected ? message : full) << "allocation " << n;
    const std::string later = error.what();
    EXPECT_EQ(later.compare(0, message.size(), message), 0) << "allocation " << n;
    EXPECT_EQ(full.compare(0, later.size(), later), 0) << "allocation " << n << ": " << later;
  }
  EXPECT_GT(n - 2, 0);
  report("compose what()", n - 2);
}

// A failed reset() keeps the task's function: the task still runs it.
TEST(AllocationFaults, ResettingAPackagedTaskKeepsItsFunction) {
  const std::string payload(100, 'x');  // too long to live inside the string object
  quorl::packaged_task<std::size_t()> task([payload] { return payload.size(); });
  const long n = faults::sweep_allocations([&] { task.reset(); },
                                           [&](bool) {
                                             quorl::future<std::size_t> f = task.get_future();
                                             task();
                                             EXPECT_EQ(f.get(), payload.size());
                                             task.reset();
                                           });
  EXPECT_GT(n, 0);
  report("reset a packaged task", n);
}

}  // namespace

// A then() or when_all() that fails to allocate leaves the futures with the
// caller, still valid and still working; one that succeeds takes them.
TEST(AllocationFaults, ChainingAndGatheringKeepTheFuturesOnFailure) {
  quorl::promise<int> p;
  quorl::future<int> f = p.get_future();
  quorl::future<int> next;
  const long chains =
      faults::sweep_allocations([&] { next = f.then([](quorl::future<int> r) { return r.get() + 1; }); },
                                [&](bool failed) {
                                  EXPECT_EQ(f.valid(), failed);
                                  p.set_value(1);
                                  EXPECT_EQ(failed ? f.get() : next.get(), failed ? 1 : 2);
                                  p = quorl::promise<int>();
                                  f = p.get_future();
                                });
  EXPECT_GT(chains, 0);
  report("chain a continuation", chains);

  std::vector<quorl::future<int>> inputs(2);
  std::vector<quorl::promise<int>> promises(2);
  const auto refill = [&] {
    for (std::size_t i = 0; i < 2; ++i) {
      promises[i] = quorl::promise<int>();
      inputs[i] = promises[i].get_future();
    }
  };
  refill();
  quorl::future<std::vector<quorl::future<int>>> all;
  const long gathers = faults::sweep_allocations([&] { all = quorl::when_all(inputs.begin(), inputs.end()); },
                                                 [&](bool failed) {
                                                   for (const auto& in : inputs)
                                                     EXPECT_EQ(in.valid(), failed);
                                                   for (int i = 0; i < 2; ++i) promises[i].set_value(i);
                                                   if (!failed) inputs = all.get();
                                                   for (int i = 0; i < 2; ++i) EXPECT_EQ(inputs[i].get(), i);
                                                   refill();
                                                 });
  EXPECT_GT(gathers, 0);
  report("gather with when_all", gathers);
}
