// SPDX-License-Identifier: Apache-2.0
// The task group's runs, its helping wait and its cancel.
//
// Algorithm. run() counts the task in `pending`, pushes its node on the
// group's list (`newest`, a stack that is only pushed to) and posts a ticket
// for it. A node is claimed once (its `runner` word), by the ticket when a
// worker runs it or by a waiter that walks the list, newest first, and runs
// it inline; the claimer runs it (unless the group is cancelled), destroys
// its function and counts it out of `pending`. The last count out is the
// finisher's last touch of the group, besides a wake by address. A waiter
// on a worker first pops the group's tickets off its own deque (the
// newest jobs there, in fork-join code) and runs them, so the common task
// is claimed by its ticket, with no walk and no stale job.
//
// A cancel reaches a running task through its node's `runner` word, which
// is also the claim: the claimer swaps null for its thread's record before
// it looks at `cancelled`, and a cancel sets `cancelled` before it walks
// the list (all sequentially consistent), so either the task does not run
// or the cancel finds its runner. The cancel takes the word (record ->
// busy_mark), makes its request, then stores interrupted_mark; the runner,
// leaving, swaps its record for ended_mark, and finding a cancel's mark
// instead waits while it is busy_mark and then takes the request, which
// was for the task that ended: a cancel never reaches the thread's next
// task, and never a thread that left.
//
// Nodes are read by walkers (waits while they walk, and cancels, counted
// in `walkers`) with no lock, so the list is freed only as a whole: a wait
// that found no task pending takes the list with one compare-and-swap
// (which fails if a run pushed since it looked) and frees it if no walker
// is counted; otherwise it keeps it in `retired` for a later wait or the
// destructor. A node is owned by its ticket too, so it outlives the list
// while the ticket is queued; a ticket that claimed its node lets go with a
// plain store, since the list holds the node until the task is counted out.
//
// Read-modify-writes per task on a worker's fork-join path: the count in
// and out, the list's push, and the runner word's claim and leave. The
// rest are loads and plain stores.
#include "quorl/exec/task_group.hpp"

#include <utility>

#include "detail/terminate_on_failure.hpp"
#include "quorl/interruption/interruption.hpp"
#include "quorl/sync/detail/brief_spin.hpp"
#include "quorl/sync/detail/parked_wait.hpp"
#include "quorl/thread/detail/thread_data.hpp"

namespace quorl {
namespace {

using detail::count_of;
using detail::group_node;
using detail::sleepers_bit;
using detail::thread_data_base;

// The marks in a node's `runner` word besides a record: addresses that are
// no record's, only compared. A cancel's two, and the one of a task claimed
// and not running (ended, skipped or dropped).
char mark_bytes[3];
thread_data_base* const busy_mark = reinterpret_cast<thread_data_base*>(&mark_bytes[0]);
thread_data_base* const interrupted_mark = reinterpret_cast<thread_data_base*>(&mark_bytes[1]);
thread_data_base* const ended_mark = reinterpret_cast<thread_data_base*>(&mark_bytes[2]);

bool is_record(const thread_data_base* r) noexcept {
  return r != nullptr && r != busy_mark && r != interrupted_mark && r != ended_mark;
}

// Claims `node` for the calling thread, whose record is `self` (ended_mark
// for a drop, or a thread without one): one compare-and-swap that is both
// the claim and the runner's publication, sequentially consistent, so
// that it comes before the runner's look at `cancelled` (see the top of
// the file). The first look is relaxed: a stale null only costs the CAS.
bool claim(group_node& node, thread_data_base* self) noexcept {
  thread_data_base* unclaimed = nullptr;
  return node.runner.load(std::memory_order_relaxed) == nullptr &&
         node.runner.compare_exchange_strong(unclaimed, self != nullptr ? self : ended_mark);
}

// Ends the calling runner's claim of `node`. A request a cancel made for the
// task is taken here, so that it does not reach the thread's next task.
void leave(group_node& node, thread_data_base& self) noexcept {
  thread_data_base* seen = &self;
  if (node.runner.compare_exchange_strong(seen, ended_mark)) return;
  // A cancel holds the word for the length of one request.
  while (node.runner.load() == busy_mark) detail::cpu_relax();
  node.runner.store(ended_mark);
  self.take_interruption();
}

// Interrupts the thread running `node`, if any, once per run.
void interrupt_runner(group_node& node) {
  thread_data_base* runner = node.runner.load();
  if (!is_record(runner) || !node.runner.compare_exchange_strong(runner, busy_mark)) return;
  // The runner waits in leave() while the word is busy_mark: its record
  // lives until the mark is replaced.
  shared_ptr<thread_data_base> callbacks_due;
  {
    struct unmark {
      group_node& node;
      ~unmark() { node.runner.store(interrupted_mark); }
    } done{node};
    if (runner->post_interruption()) callbacks_due = runner->shared_from_this();
  }
  // User code, called with nothing of the group held.
  if (callbacks_due) callbacks_due->call_interruption_callbacks();
}

// Releases the list's share of every node of a chain linked by `older`.
void release_chain(group_node* node) noexcept {
  while (node != nullptr) {
    group_node* const next = node->older.load(std::memory_order_relaxed);
    node->release_last();
    node = next;
  }
}

// The queued job of the task at `task`, made as a queue gives it up; it
// holds the share of the node the queue held.
detail::pool_job take_ticket(detail::queued_task& task) noexcept {
  return detail::pool_job(std::in_place_type<detail::posted_task<detail::group_ticket>>,
                          detail::group_ticket(&static_cast<group_node&>(task)));
}

group_node* tail_of(group_node* node) noexcept {
  while (group_node* const next = node->older.load()) node = next;
  return node;
}

}  // namespace

// Counts a walker for its scope.
struct task_group::walk {
  std::atomic<std::uint32_t>& walkers;
  explicit walk(std::atomic<std::uint32_t>& w) noexcept : walkers(w) { walkers.fetch_add(1); }
  walk(const walk&) = delete;
  walk& operator=(const walk&) = delete;
  ~walk() { walkers.fetch_sub(1); }
};

namespace detail {

group_ticket::~group_ticket() {
  if (node == nullptr) return;
  task_group& group = node->group;
  if (!claim(*node, nullptr)) {
    node->release();  // a waiter runs it, or ran it
    return;
  }
  node->drop_function();
  node->let_go_listed();
  group.finish_one();  // the last touch of the group
}

void group_ticket::operator()() {
  group_node* const taken = std::exchange(node, nullptr);
  thread_data_base* const self = get_current_thread_data();
  if (!claim(*taken, self)) {
    taken->release();
    return;
  }
  task_group& group = taken->group;
  group.execute(*taken, self);
  taken->let_go_listed();
  group.finish_one();
}

}  // namespace detail

task_group::~task_group() {
  // Nothing pending (the group was waited for): nothing to cancel.
  if (count_of(pending.load()) != 0) {
    detail::terminate_on_failure([this] {
      this_thread::disable_interruption masked;
      cancel();
      try {
        wait();
      } catch (...) {
        // Dropped: nobody asked for it.
      }
    });
  }
  // No other thread touches the group now.
  release_chain(newest.load());
  release_chain(retired.load());
}

void task_group::add(group_node* node) {
  pending.fetch_add(1);
  group_node* head = newest.load();
  do {
    node->older.store(head, std::memory_order_relaxed);  // published by the CAS
  } while (!newest.compare_exchange_weak(head, node));
  // If queueing throws, the ticket was made and dropped: it claimed the node
  // and counted it out; the node stays listed, finished, until the list is
  // freed.
  node->take = &take_ticket;
  executor.queue_task(*node);
  // After the push: a waiter sets help_wanted before it looks at the list.
  if (help_wanted.load() && help_wanted.exchange(false)) detail::wake_parked(this);
}

void task_group::execute(group_node& node, thread_data_base* self) noexcept {
  std::exception_ptr error;
  if (!cancelled.load()) {
    try {
      node.call();
    } catch (const thread_interrupted&) {
      // Ends the task like a return.
    } catch (...) {
      error = std::current_exception();
    }
  }
  if (self != nullptr) leave(node, *self);
  node.drop_function();
  if (error) fail(std::move(error));
}

void task_group::fail(std::exception_ptr error) noexcept {
  for (std::uint8_t seen = failure_state.load();; seen = failure_state.load()) {
    if (seen == failure_held) return;  // a later failure only follows the first one's cancel
    if (seen == failure_busy) {
      detail::cpu_relax();  // a wait moving the last failure out
    } else if (failure_state.compare_exchange_weak(seen, failure_busy)) {
      break;
    }
  }
  failure = std::move(error);
  failure_state.store(failure_held);
  cancel();
}

std::exception_ptr task_group::take_failure() noexcept {
  std::uint8_t held = failure_held;
  // Busy: a task fails now, after this wait found none pending; its failure
  // is the next wait's.
  if (failure_state.load() != held || !failure_state.compare_exchange_strong(held, failure_busy))
    return nullptr;
  std::exception_ptr error = std::move(failure);
  failure = nullptr;
  failure_state.store(failure_none);
  return error;
}

void task_group::finish_one() noexcept {
  // The store that may let a waiter go; then only a wake by address.
  if (pending.fetch_sub(1) == (sleepers_bit | 1)) detail::wake_parked(this);
}

void task_group::cancel() {
  cancelled.store(true);
  const walk counted(walkers);
  for (group_node* node = newest.load(); node != nullptr; node = node->older.load()) interrupt_runner(*node);
}

bool task_group::run_helped(void* task) {
  group_node& node = *static_cast<group_node*>(task);
  thread_data_base* const self = detail::get_current_thread_data();
  if (!claim(node, self)) return false;
  task_group& group = node.group;
  group.execute(node, self);
  group.finish_one();
  return true;
}

namespace {

// Whether `task` is a queued task of the group at `wait` that has not
// started (a stale one, which a walker claimed, is not run here: it would
// count as helped).
bool is_task_of(detail::queued_task& task, const void* wait) {
  if (task.take != &take_ticket) return false;
  const group_node& node = static_cast<const group_node&>(task);
  return &node.group == wait && node.unclaimed();
}

}  // namespace

void task_group::help_and_block() {
  // The newest jobs of the waiter's own deque (a worker's, or the lane of a
  // thread outside the pool) are most often this group's, just run (a
  // fork-join task, or a fan-out, waits for what it spawned): taken off the
  // deque, they run here with no claim lost to the ticket and no stale job
  // left.
  if (detail::help_own_newest(&executor, &is_task_of, this) && count_of(pending.load()) == 0) return;
  group_node* seen = nullptr;  // the newest node of the last walk
  for (;;) {
    group_node* const top = newest.load();
    {
      const walk counted(walkers);
      for (group_node* node = top; node != seen && node != nullptr; node = node->older.load()) {
        if (!node->unclaimed()) continue;  // a stale look costs a call
        detail::help_inline(&executor, &run_helped, node, true);
      }
    }
    seen = top;
    if (count_of(pending.load()) == 0) return;
    // A task running elsewhere often ends within a few microseconds (a
    // stolen sibling in fork-join): a short poll saves the sleep and wake.
    if (detail::poll_briefly([&] { return count_of(pending.load()) == 0 || newest.load() != seen; }))
      continue;
    // Sleeps until no task is pending or a run() pushed a node since `seen`.
    detail::wait_parked(this, detail::deadline::none(), true, "quorl::task_group::wait", [&] {
      help_wanted.store(true);
      const bool done = detail::take_or_announce(
          pending, [](std::uint64_t s) { return count_of(s) == 0; }, [](std::uint64_t s) { return s; });
      return done || newest.load() != seen;
    });
  }
}

void task_group::reclaim() noexcept {
  group_node* top = newest.load();
  if (top == nullptr && retired.load() == nullptr) return;
  if (count_of(pending.load()) != 0) return;
  // Fails if a run pushed a node since `top` was read: its task may run.
  if (top != nullptr && !newest.compare_exchange_strong(top, nullptr)) return;
  group_node* chain = top;
  if (group_node* const older_lists = retired.load() != nullptr ? retired.exchange(nullptr) : nullptr) {
    if (chain == nullptr) {
      chain = older_lists;
    } else {
      tail_of(chain)->older.store(older_lists);
    }
  }
  // Every list in `chain` was taken off `newest` before this look: a walker
  // that could still read it is counted here (the caller walks no more).
  if (walkers.load() == 0) {
    release_chain(chain);
    return;
  }
  group_node* const tail = tail_of(chain);
  group_node* kept = retired.load();
  do {
    tail->older.store(kept);
  } while (!retired.compare_exchange_weak(kept, chain));
}

void task_group::wait() {
  std::exception_ptr error;
  bool interrupted = false;
  {
    try {
      help_and_block();
    } catch (const thread_interrupted&) {
      interrupted = true;
    }
    if (!interrupted) {
      // No task pending: the sleepers bit goes, unless a run came first.
      // Each word is looked at before it is written: the common wait finds
      // nothing to undo and writes nothing shared.
      std::uint64_t idle = sleepers_bit;
      if (pending.load() == idle) pending.compare_exchange_strong(idle, 0);
      error = take_failure();
      if (cancelled.load()) cancelled.store(false);
      reclaim();
    }
  }
  if (interrupted) {
    cancel();
    this_thread::disable_interruption masked;
    wait();
    throw thread_interrupted();
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace quorl
