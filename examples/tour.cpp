// SPDX-License-Identifier: Apache-2.0
// A tour of quorl in one short program: a pool of workers sharing a queue,
// interrupting one of them while it waits, shutting the others down,
// timed joins, a scope that masks interruption, call_once, per-thread
// values cleaned up at thread end, and a thread-exit hook.
//
// Every hand-over between threads is a condition wait on shared state;
// the only sleep is the "long work" that the timed join gives up on.
#include <chrono>
#include <deque>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "quorl/quorl.hpp"

namespace {

using namespace std::chrono_literals;
using lock_type = quorl::unique_lock<quorl::mutex>;

// One line at a time, from any thread.
quorl::mutex print_mutex;
template <class... Parts>
void say(const Parts&... parts) {
  quorl::lock_guard<quorl::mutex> hold(print_mutex);
  (std::cout << ... << parts) << '\n';
}

// ---------------------------------------------------------------------------
// A queue of jobs shared by a pool of workers.
class job_queue {
 public:
  void push(int job) {
    {
      quorl::lock_guard<quorl::mutex> hold(m);
      jobs.push_back(job);
    }
    changed.notify_all();
  }

  // Takes the next job, waiting while there is none; false once the queue
  // is closed and empty. Interruption point: an interrupted worker leaves
  // with thread_interrupted, its lock released on the way out.
  bool pop(int& job) {
    lock_type lock(m);
    ++idle;
    changed.notify_all();
    changed.wait(lock, [this] { return !jobs.empty() || closed; });
    --idle;
    if (jobs.empty()) return false;
    job = jobs.front();
    jobs.pop_front();
    return true;
  }

  // Waits until every job has been taken and `workers` workers are idle,
  // that is, waiting in pop() for more.
  void wait_until_idle(int workers) {
    lock_type lock(m);
    changed.wait(lock, [&] { return jobs.empty() && idle == workers; });
  }

  void close() {
    {
      quorl::lock_guard<quorl::mutex> hold(m);
      closed = true;
    }
    changed.notify_all();
  }

 private:
  quorl::mutex m;
  quorl::condition_variable changed;  // any change of the fields below
  std::deque<int> jobs;               // guarded by m
  int idle = 0;                       // guarded by m
  bool closed = false;                // guarded by m
};

struct worker_report {
  std::vector<int> handled;
  std::string ending;
};

void worker(job_queue& queue, worker_report& report) {
  try {
    int job = 0;
    while (queue.pop(job)) report.handled.push_back(job);
    report.ending = "found the queue closed and stopped";
  } catch (const quorl::thread_interrupted&) {
    report.ending = "was interrupted while waiting for work";
    throw;  // ends the thread like a return: the library catches it
  }
}

bool pool_demo() {
  say("== A pool of 3 workers shares a queue under a mutex and a condition variable");
  constexpr int workers = 3;
  job_queue queue;
  std::vector<worker_report> reports(workers);
  std::vector<quorl::thread> pool;
  for (int i = 0; i < workers; ++i) pool.emplace_back(worker, std::ref(queue), std::ref(reports[i]));

  for (int job = 1; job <= 9; ++job) queue.push(job);
  queue.wait_until_idle(workers);
  say("  all 9 jobs are done; every worker now waits for more");

  // What worker i did, printed once it has been joined.
  std::size_t total = 0;
  const auto report = [&](int i) {
    std::string jobs;
    for (int job : reports[i].handled) jobs += " " + std::to_string(job);
    say("  worker ", i, " handled ", reports[i].handled.size(), " job(s)", (jobs.empty() ? "" : ":"), jobs,
        ", then ", reports[i].ending);
    total += reports[i].handled.size();
  };

  say("== Interrupting worker 2 in the middle of its wait");
  pool[2].interrupt();
  pool[2].join();
  report(2);

  say("== Closing the queue: the other workers finish cleanly");
  queue.close();
  pool[0].join();
  pool[1].join();
  report(0);
  report(1);
  return total == 9 && reports[2].ending == "was interrupted while waiting for work";
}

// ---------------------------------------------------------------------------
bool timed_join_demo() {
  say("== Timed joins");
  // The long work: an interruptible sleep of ten seconds.
  quorl::thread slow([] { quorl::this_thread::sleep_for(10s); });
  const bool first = slow.try_join_for(20ms);
  say("  try_join_for(20ms) on a thread still at work: ", first ? "joined" : "timed out, still joinable");
  slow.interrupt();  // its sleep is an interruption point: it ends at once
  const bool second = slow.try_join_for(5s);
  say("  after interrupt(), try_join_for(5s): ", second ? "joined" : "timed out");
  if (slow.joinable()) slow.join();
  return !first && second;
}

// ---------------------------------------------------------------------------
bool masking_demo() {
  say("== A disable_interruption scope holds a request back");
  quorl::mutex m;
  quorl::condition_variable cv;
  bool inside = false;   // guarded by m
  bool proceed = false;  // guarded by m
  bool delivered = false;
  quorl::thread t([&] {
    {
      quorl::this_thread::disable_interruption masked;
      lock_type lock(m);
      inside = true;
      cv.notify_all();
      cv.wait(lock, [&] { return proceed; });  // masked: the request cannot end it
      say("  inside the scope the wait ended normally; request pending: ",
          quorl::this_thread::interruption_requested() ? "yes" : "no");
    }
    try {
      quorl::this_thread::interruption_point();
    } catch (const quorl::thread_interrupted&) {
      delivered = true;
      say("  after the scope the next interruption point delivers it");
    }
  });
  {
    lock_type lock(m);
    cv.wait(lock, [&] { return inside; });
  }
  t.interrupt();
  {
    quorl::lock_guard<quorl::mutex> hold(m);
    proceed = true;
  }
  cv.notify_all();
  t.join();
  return delivered;
}

// ---------------------------------------------------------------------------
bool call_once_demo() {
  say("== call_once: four threads, one initialisation");
  quorl::once_flag loaded;
  int setting = 0;
  int loads = 0;
  std::vector<int> seen(4);
  std::vector<quorl::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&, i] {
      quorl::call_once(loaded, [&] {
        ++loads;
        setting = 42;
      });
      seen[i] = setting;
    });
  }
  for (quorl::thread& t : readers) t.join();
  const bool all_saw_it = seen == std::vector<int>(4, 42);
  say("  the setting was loaded ", loads, " time(s); ",
      all_saw_it ? "every thread read 42" : "a thread missed it");
  return loads == 1 && all_saw_it;
}

// ---------------------------------------------------------------------------
struct connection {
  std::string owner;
};

void close_connection(connection* c) {
  say("  cleanup: closing the connection of ", c->owner);
  delete c;
}

bool thread_specific_demo() {
  say("== thread_specific_ptr: one connection per thread, closed when its thread ends");
  quorl::thread_specific_ptr<connection> current(&close_connection);
  current.reset(new connection{"main"});
  for (const char* name : {"reader", "writer"}) {
    quorl::thread t([&current, name] {
      current.reset(new connection{name});
      say("  ", name, " works with its own connection (", current->owner, ")");
    });
    t.join();
  }
  const bool own_kept = current->owner == "main";
  say("  main still has its own: ", current->owner);
  current.reset();  // cleans up main's connection now
  return own_kept;
}

// ---------------------------------------------------------------------------
bool exit_hook_demo() {
  say("== at_thread_exit: work left for a thread's end");
  bool hook_ran = false;
  quorl::thread t([&] {
    quorl::this_thread::at_thread_exit([&] {
      hook_ran = true;
      say("  exit hook: the worker flushes its log as it ends");
    });
    say("  the worker registers its exit hook and returns");
  });
  t.join();
  say("  join returned; the hook ", hook_ran ? "had already run" : "did not run");
  return hook_ran;
}

}  // namespace

int main() {
  bool ok = pool_demo();
  ok = timed_join_demo() && ok;
  ok = masking_demo() && ok;
  ok = call_once_demo() && ok;
  ok = thread_specific_demo() && ok;
  ok = exit_hook_demo() && ok;
  say(ok ? "== Tour complete" : "== Tour FAILED: an outcome differed from the text above");
  return ok ? 0 : 1;
}
