// SPDX-License-Identifier: Apache-2.0
// interruption_callback: interrupt() calls the registered functions after
// recording the request (waking a read() on a pipe the library does not
// own), also while delivery is masked; a request pending at registration
// runs the function at once; the destructor waits for a running call but
// not for a call that destroys its own callback; nothing is called once the
// callback is gone; a request already pending calls nothing again, so
// callbacks that interrupt each other end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>

#include "quorl/quorl.hpp"
#include "support/handshake.hpp"

namespace {

using test_support::gate;
using test_support::join_or_abort;

// A pipe whose ends are closed at the end of the test.
struct pipe_pair {
  int read_end = -1;
  int write_end = -1;
  pipe_pair() {
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    read_end = ends[0];
    write_end = ends[1];
  }
  ~pipe_pair() {
    close(read_end);
    close(write_end);
  }
};

TEST(InterruptionCallback, WakesAThreadBlockedInReadOnAPipe) {
  pipe_pair p;
  gate registered;
  bool saw_request_when_woken = false;
  bool interrupted = false;
  quorl::thread reader([&] {
    quorl::this_thread::interruption_callback wake([&p] {
      const char byte = 1;
      EXPECT_EQ(write(p.write_end, &byte, 1), 1);
    });
    registered.open();
    char byte = 0;
    EXPECT_EQ(read(p.read_end, &byte, 1), 1);  // blocks until the callback writes
    saw_request_when_woken = quorl::this_thread::interruption_requested();
    try {
      quorl::this_thread::interruption_point();
    } catch (const quorl::thread_interrupted&) {
      interrupted = true;
    }
  });
  ASSERT_TRUE(registered.wait());
  reader.interrupt();
  join_or_abort(reader);
  EXPECT_TRUE(saw_request_when_woken);
  EXPECT_TRUE(interrupted);
}

TEST(InterruptionCallback, RunsWhenMaskedAndAtOnceForAPendingRequest) {
  struct timing_case {
    const char* name;
    bool pending_before_registration;
  };
  const timing_case cases[] = {{"interrupt while registered", false}, {"request already pending", true}};
  for (const timing_case& c : cases) {
    SCOPED_TRACE(c.name);
    gate ready;
    gate interrupted_once;
    gate done;
    std::atomic<int> calls{0};
    std::atomic<bool> called_in_constructor{false};
    quorl::thread target([&] {
      quorl::this_thread::disable_interruption masked;
      if (c.pending_before_registration) {
        ASSERT_TRUE(interrupted_once.wait());
      }
      {
        quorl::this_thread::interruption_callback count([&calls] { ++calls; });
        called_in_constructor = calls == 1;
        ready.open();
        ASSERT_TRUE(done.wait());
      }
      EXPECT_TRUE(quorl::this_thread::interruption_requested());  // masked: still pending
    });
    if (c.pending_before_registration) {
      target.interrupt();
      interrupted_once.open();
      ASSERT_TRUE(ready.wait());
    } else {
      ASSERT_TRUE(ready.wait());
      target.interrupt();
    }
    EXPECT_EQ(calls, 1);
    done.open();
    join_or_abort(target);
    EXPECT_EQ(called_in_constructor, c.pending_before_registration);
  }
}

TEST(InterruptionCallback, DestructorWaitsForARunningCall) {
  gate registered;
  gate call_started;
  gate release_call;
  std::atomic<bool> call_returned{false};
  bool returned_before_destructor_ended = false;
  quorl::thread target([&] {
    {
      quorl::this_thread::interruption_callback slow([&] {
        call_started.open();
        release_call.wait();
        call_returned = true;
      });
      registered.open();
      ASSERT_TRUE(call_started.wait());
      release_call.open();
    }  // must not return before the call has
    returned_before_destructor_ended = call_returned;
  });
  ASSERT_TRUE(registered.wait());
  target.interrupt();  // runs the slow call here
  join_or_abort(target);
  EXPECT_TRUE(returned_before_destructor_ended);
}

TEST(InterruptionCallback, ACallMayDestroyItsOwnCallbackAndNothingRunsAfterDestruction) {
  std::optional<quorl::this_thread::interruption_callback<std::function<void()>>> callback;
  gate registered;
  gate finish;
  std::atomic<int> calls{0};
  quorl::thread target([&] {
    callback.emplace([&] {
      ++calls;
      callback.reset();  // from inside the call: must not wait for itself
    });
    registered.open();
    ASSERT_TRUE(finish.wait());
  });
  ASSERT_TRUE(registered.wait());
  target.interrupt();
  target.interrupt();  // the callback is gone
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(callback.has_value());
  finish.open();
  join_or_abort(target);
}

// "If either of us is interrupted, stop both": each thread's callback
// interrupts the other. The callbacks run once per request, so one
// interrupt() runs each once and returns (instead of recursing until the
// stack overflows); a further interrupt() of a thread whose request is still
// pending calls nothing.
TEST(InterruptionCallback, CallbacksThatInterruptEachOtherRunOncePerRequest) {
  gate handles_ready;
  gate registered[2];
  gate finish;
  std::atomic<int> calls[2] = {{0}, {0}};
  bool saw_request[2] = {false, false};
  std::optional<quorl::thread> threads[2];
  auto body = [&](int self) {
    return [&, self] {
      quorl::this_thread::disable_interruption masked;  // keeps the request pending
      ASSERT_TRUE(handles_ready.wait());
      quorl::thread& peer = *threads[1 - self];
      quorl::this_thread::interruption_callback stop_peer([&calls, &peer, self] {
        ++calls[self];
        peer.interrupt();
      });
      registered[self].open();
      ASSERT_TRUE(finish.wait());
      saw_request[self] = quorl::this_thread::interruption_requested();
    };
  };
  threads[0].emplace(body(0));
  threads[1].emplace(body(1));
  handles_ready.open();
  ASSERT_TRUE(registered[0].wait());
  ASSERT_TRUE(registered[1].wait());
  threads[0]->interrupt();
  EXPECT_EQ(calls[0], 1);
  EXPECT_EQ(calls[1], 1);
  threads[1]->interrupt();  // pending already: no callback runs
  EXPECT_EQ(calls[0], 1);
  EXPECT_EQ(calls[1], 1);
  finish.open();
  join_or_abort(*threads[0]);
  join_or_abort(*threads[1]);
  EXPECT_TRUE(saw_request[0]);
  EXPECT_TRUE(saw_request[1]);
}

}  // namespace
