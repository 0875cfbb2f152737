// SPDX-License-Identifier: Apache-2.0
// Locking that the thread-safety analysis must accept without a warning:
// every access to a guarded field happens under its mutex, through each of
// the library's lock types and waits. Compiled, never run.
#include <quorl/quorl.hpp>

namespace {

class account {
 public:
  void deposit(int amount) {
    quorl::lock_guard<quorl::mutex> hold(m);
    balance += amount;
    changed.notify_all();
  }

  // Relocking one unique_lock: the analysis follows unlock() and lock().
  int relock_and_read() {
    quorl::unique_lock<quorl::mutex> lock(m);
    const int before = balance;
    lock.unlock();
    lock.lock();
    return balance - before;
  }

  bool try_withdraw(int amount) {
    quorl::unique_lock<quorl::mutex> lock(m, quorl::defer_lock);
    if (!lock.try_lock()) return false;
    balance -= amount;
    return true;
  }

  void adopt_and_reset() {
    m.lock();
    quorl::lock_guard<quorl::mutex> hold(m, quorl::adopt_lock);
    balance = 0;
  }

  void raw_lock() {
    if (m.try_lock()) {
      ++balance;
      m.unlock();
    }
  }

  // The waits require the lock and hand it back held.
  int wait_for_positive() {
    quorl::unique_lock<quorl::mutex> lock(m);
    // The analysis checks a lambda on its own, not under the wait's lock:
    // the predicate says that it runs under it.
    changed.wait(lock, [this] {
      m.assert_held();
      return balance > 0;
    });
    changed.wait_for(lock, std::chrono::milliseconds(1));
    changed.wait_until(lock, std::chrono::steady_clock::now());
    while (balance == 0) changed.wait(lock);
    return balance;
  }

 private:
  quorl::mutex m;
  quorl::condition_variable changed;
  int balance QUORL_GUARDED_BY(m) = 0;
};

// The other lock types: readers under a shared hold, writers under an
// exclusive one, timed and recursive mutexes through their holders.
class catalogue {
 public:
  int read() {
    quorl::shared_lock<quorl::shared_mutex> hold(entries_mutex);
    return entries;
  }
  // Helpers called under a hold the analysis cannot see assert it.
  int read_held_shared() const {
    entries_mutex.assert_shared_held();
    return entries;
  }
  void write_held() {
    timed_entries_mutex.assert_held();
    counter_mutex.assert_held();
    nested_mutex.assert_held();
    ++timed_entries;
    ++counter;
    ++nested;
  }
  bool read_within(int& out) {
    quorl::shared_lock<quorl::shared_timed_mutex> hold(timed_entries_mutex, quorl::defer_lock);
    if (!hold.try_lock_for(std::chrono::milliseconds(1))) return false;
    out = timed_entries;
    return true;
  }
  void write() {
    quorl::lock_guard<quorl::shared_mutex> hold(entries_mutex);
    ++entries;
  }
  void write_timed() {
    if (!timed_entries_mutex.try_lock_until(std::chrono::steady_clock::now())) return;
    ++timed_entries;
    timed_entries_mutex.unlock();
  }
  void count() {
    quorl::unique_lock<quorl::timed_mutex> lock(counter_mutex, quorl::defer_lock);
    if (lock.try_lock_for(std::chrono::milliseconds(1))) ++counter;
  }
  void count_recursively() {
    quorl::lock_guard<quorl::recursive_mutex> hold(nested_mutex);
    ++nested;
  }

 private:
  quorl::shared_mutex entries_mutex;
  int entries QUORL_GUARDED_BY(entries_mutex) = 0;
  quorl::shared_timed_mutex timed_entries_mutex;
  int timed_entries QUORL_GUARDED_BY(timed_entries_mutex) = 0;
  quorl::timed_mutex counter_mutex;
  int counter QUORL_GUARDED_BY(counter_mutex) = 0;
  quorl::recursive_mutex nested_mutex;
  int nested QUORL_GUARDED_BY(nested_mutex) = 0;
};

// Two accounts locked together, by quorl::lock and by scoped_lock, over
// mutexes and over deferred unique_locks.
class transfer {
 public:
  void move_with_scoped_lock(int amount) {
    quorl::scoped_lock hold(from_mutex, to_mutex);
    from -= amount;
    to += amount;
  }
  void move_with_three(int amount) {
    quorl::scoped_lock hold(from_mutex, to_mutex, fee_mutex);
    from -= amount + 1;
    to += amount;
    ++fee;
  }
  void move_with_lock(int amount) {
    quorl::lock(from_mutex, to_mutex);
    from -= amount;
    to += amount;
    from_mutex.unlock();
    to_mutex.unlock();
  }
  void move_with_unique_locks(int amount) {
    quorl::unique_lock<quorl::mutex> a(from_mutex, quorl::defer_lock);
    quorl::unique_lock<quorl::mutex> b(to_mutex, quorl::defer_lock);
    quorl::lock(a, b);
    from -= amount;
    to += amount;
  }
  void move_adopted(int amount) {
    from_mutex.lock();
    to_mutex.lock();
    quorl::scoped_lock hold(quorl::adopt_lock, from_mutex, to_mutex);
    from -= amount;
    to += amount;
  }
  int read_one() {
    quorl::scoped_lock hold(from_mutex);
    return from;
  }

 private:
  quorl::mutex from_mutex;
  quorl::mutex to_mutex;
  quorl::mutex fee_mutex;
  int from QUORL_GUARDED_BY(from_mutex) = 0;
  int to QUORL_GUARDED_BY(to_mutex) = 0;
  int fee QUORL_GUARDED_BY(fee_mutex) = 0;
};

}  // namespace

int use_the_multi_locks() {
  transfer t;
  t.move_with_scoped_lock(1);
  t.move_with_three(1);
  t.move_with_lock(1);
  t.move_with_unique_locks(1);
  t.move_adopted(1);
  quorl::scoped_lock<> nothing;
  (void)nothing;
  return t.read_one();
}

// Instantiates the library's templates with annotated code around them.
int use_the_library() {
  account a;
  a.deposit(1);
  quorl::promise<int> p;
  quorl::future<int> f = p.get_future();
  p.set_value(a.relock_and_read() + a.wait_for_positive());
  quorl::thread t([&a] { a.deposit(2); });
  t.join();
  quorl::once_flag flag;
  quorl::call_once(flag, [&a] { a.adopt_and_reset(); });
  a.raw_lock();
  catalogue c;
  c.write();
  c.write_timed();
  c.count();
  c.count_recursively();
  int within = 0;
  (void)c.read_within(within);
  return f.get() + (a.try_withdraw(1) ? 1 : 0) + c.read() + within;
}

// The library's own guarded templates, instantiated under the analysis.
int use_the_blocking_toolkit() {
  quorl::bounded_queue<int> queue(2);
  queue.push(1);
  (void)queue.try_push(2);
  (void)queue.push_for(3, std::chrono::milliseconds(0));
  (void)queue.push_until(3, std::chrono::steady_clock::now());
  int out = queue.pop();
  (void)queue.try_pop(out);
  (void)queue.pop_for(out, std::chrono::milliseconds(0));
  (void)queue.pop_until(out, std::chrono::steady_clock::now());
  queue.close();
  quorl::barrier<> phases(1);
  phases.arrive_and_wait();
  phases.arrive_and_drop();
  return out + static_cast<int>(queue.size());
}

// The pool, the scope and the continuations, instantiated under the analysis.
int use_the_pool_and_the_futures() {
  quorl::thread_pool pool(1);
  quorl::future<int> task = pool.submit([] { return 1; });
  pool.post([] {});
  quorl::future<int> next = task.then([](quorl::future<int> f) { return f.get() + 1; });
  int total = 0;
  quorl::scope([&](quorl::thread_scope& s) { s.spawn([&total] { total = 1; }); });
  return next.get() + total;
}
