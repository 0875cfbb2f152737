// SPDX-License-Identifier: Apache-2.0
// The pool's workers, its shutdowns and its idle wait.
#include "quorl/exec/thread_pool.hpp"

#include <algorithm>
#include <cerrno>
#include <string>

#include "detail/terminate_on_failure.hpp"
#include "platform/processor_counts.hpp"
#include "quorl/interruption/interruption.hpp"
#include "quorl/sync/detail/brief_spin.hpp"
#include "quorl/thread/thread_attributes.hpp"
#include "thread/registry.hpp"

namespace quorl {

// A worker's queue and its place among the pool's workers; on a line of its
// own, since its owner writes it for every task it queues.
struct alignas(64) thread_pool::worker {
  detail::work_deque deque;
  detail::pool_sleepers::sleeper sleeper;
  std::size_t index = 0;
  // Written by the worker only; relaxed, read by stats().
  std::atomic<std::uint64_t> run{0};
  std::atomic<std::uint64_t> stolen{0};
  std::atomic<std::uint64_t> helped{0};  // tasks run inline by its waits
  std::atomic<std::size_t> running{0};   // tasks on its stack
  // Jobs it finished (and destroyed), as the pool's idle test reads them;
  // written by the worker only.
  std::atomic<std::uint64_t> done{0};
  // Jobs it finished and has not yet added to `done`: it does so once it
  // finds nothing of its own to run, so that the pool looks idle no later
  // than it is, and a stream of jobs costs the idle test nothing per job.
  std::size_t unflushed = 0;
  // Looks at the lanes to skip after looks that lost a lane's job to
  // another worker: the idle workers then do not all read and claim on the
  // lines an outside poster writes for every job. Each lost look doubles
  // the skip, up to a bound; a look that loses nothing, or a wake-up,
  // clears it.
  unsigned lane_skip = 0;
  unsigned lane_pause = 0;
  // Counts one more of `counter`; only the worker writes it.
  static void bump(std::atomic<std::uint64_t>& counter) noexcept {
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
};

namespace {

// The pool and worker slot of the calling thread, if it is a worker:
// shutdown() from there would wait for itself, and its submits go to its
// own deque.
struct current_worker {
  const thread_pool* pool = nullptr;
  void* slot = nullptr;
  int helping = 0;  // tasks this worker runs inline in its waits, nested
};
// Initial-exec, as the library's other per-thread words: read on every
// spawn and wait.
__attribute__((tls_model("initial-exec"))) thread_local current_worker current;

// The serials of pools and of threads that queue into pools from outside:
// never reused, unlike addresses.
std::atomic<std::uint64_t> pool_serials{1};
std::atomic<std::uint64_t> thread_serials{1};
__attribute__((tls_model("initial-exec"))) thread_local std::uint64_t thread_serial = 0;

// The lane the calling thread found for the pool it queued into last from
// outside (nullptr: the injection queue), so that a stream of posts to one
// pool takes no lock.
struct lane_cache {
  std::uint64_t pool = 0;
  detail::work_deque* lane = nullptr;
};
__attribute__((tls_model("initial-exec"))) thread_local lane_cache last_lane;

// The deepest nesting of tasks run inline by waits, so that a chain of
// waits that help stays within a worker's stack (a few hundred bytes of
// frames per level); a wait deeper than this blocks instead.
constexpr int max_helping_depth = 256;

// "base-index", with `base` cut at a UTF-8 character boundary so that the
// whole fits the platform's limit and the index survives.
std::string worker_name(std::string_view base, std::size_t index) {
  const std::string suffix = "-" + std::to_string(index);
  const std::size_t room = detail::thread_name_buffer::max_bytes - suffix.size();
  return std::string(base.substr(0, detail::utf8_prefix_length(base.data(), base.size(), room))) + suffix;
}

// Clears a request still pending for the calling worker, so that it does not
// reach the next task. REQUIRES: interruption enabled.
void forget_pending_interruption() {
  try {
    this_thread::interruption_point();
  } catch (const thread_interrupted&) {
    // Belonged to the task that just ended.
  }
}

}  // namespace

std::size_t thread_pool::default_size() noexcept { return detail::affinity_concurrency(); }

thread_pool::statistics thread_pool::stats() const noexcept {
  statistics s;
  s.queued = queued_jobs();
  s.running = outside_running.load(std::memory_order_relaxed);
  s.helped = outside_helped.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < slot_count; ++i) {
    const worker& w = slots[i];
    s.running += w.running.load(std::memory_order_relaxed);
    s.run += w.run.load(std::memory_order_relaxed);
    s.stolen += w.stolen.load(std::memory_order_relaxed);
    s.helped += w.helped.load(std::memory_order_relaxed);
  }
  return s;
}

thread_pool::thread_pool(std::size_t worker_count, std::string_view name) {
  start_workers(worker_count, name);
}

thread_pool::thread_pool(std::size_t worker_count, std::string_view name, worker_hooks given)
    : hooks(std::move(given)) {
  start_workers(worker_count, name);
  if (!hooks.on_start) return;
  // Each worker counts itself here once its start hook has returned.
  unique_lock<mutex> lock(state_mutex);
  {
    this_thread::disable_interruption masked;
    while (starting != 0) ended_cv.wait(lock);
  }
  if (!start_failure) return;
  const std::exception_ptr failure = std::move(start_failure);
  lock.unlock();
  this_thread::disable_interruption masked;
  shutdown();
  std::rethrow_exception(failure);
}

void thread_pool::start_workers(std::size_t worker_count, std::string_view name) {
  if (worker_count == 0) {
    throw_exception(
        invalid_thread_argument(EINVAL, "quorl::thread_pool::thread_pool: a pool needs at least one worker"));
  }
  lanes.reset(new detail::work_deque[max_lanes]);
  for (std::size_t i = 0; i < max_lanes; ++i) {
    // No owner yet: the claimer's lock orders these writes before its use.
    lanes[i].reserve();
    for (int spare = 0; spare < 8; ++spare) lanes[i].recycle(new detail::job_node);
  }
  slots.reset(new worker[worker_count]);
  slot_count = worker_count;
  workers.reserve(worker_count);
  thread_attributes attributes;
  try {
    for (std::size_t i = 0; i < worker_count; ++i) {
      attributes.set_name(worker_name(name, i));
      {
        lock_guard<mutex> hold(state_mutex);
        ++live_workers;
        if (hooks.on_start) ++starting;
      }
      worker& slot = slots[i];
      slot.index = i;
      try {
        workers.emplace_back(attributes, [this, &slot] { work(slot); });
      } catch (...) {
        lock_guard<mutex> hold(state_mutex);
        --live_workers;
        if (hooks.on_start) --starting;
        throw;
      }
    }
  } catch (...) {
    this_thread::disable_interruption masked;
    shutdown();
    throw;
  }
}

thread_pool::~thread_pool() {
  detail::terminate_on_failure([this] {
    this_thread::disable_interruption masked;
    shutdown();
  });
}

std::uint64_t thread_pool::next_serial() noexcept {
  return pool_serials.fetch_add(1, std::memory_order_relaxed);
}

detail::work_deque* thread_pool::own_deque() noexcept {
  if (current.pool == this) return &static_cast<worker*>(current.slot)->deque;
  if (last_lane.pool == serial) return last_lane.lane;
  return claim_lane();
}

detail::work_deque* thread_pool::claim_lane() noexcept {
  if (thread_serial == 0) thread_serial = thread_serials.fetch_add(1, std::memory_order_relaxed);
  lock_guard<mutex> hold(lane_guard);
  // Closed: the injection queue's path throws pool_closed; nothing cached.
  if (is_closed()) return nullptr;
  const std::size_t count = lane_count.load(std::memory_order_relaxed);
  detail::work_deque* lane = nullptr;
  for (std::size_t i = 0; i < count && lane == nullptr; ++i) {
    if (lane_owners[i] == thread_serial) lane = &lanes[i];
  }
  if (lane == nullptr && count < max_lanes) {
    lane = &lanes[count];
    lane_owners[count] = thread_serial;
    // Sequentially consistent: published before any push into the lane, so
    // a thread that sees a job of the lane counted (idle()) or queued (the
    // sleep protocol's looks) sees the lane.
    lane_count.store(count + 1);
  }
  last_lane = lane_cache{serial, lane};
  return lane;
}

detail::pool_job thread_pool::take_from_lanes(worker& self) {
  constexpr unsigned longest_pause = 64;
  if (self.lane_skip != 0) {
    --self.lane_skip;
    return detail::pool_job();
  }
  bool lost = false;
  detail::pool_job job = take_from_lanes(lost);
  self.lane_pause = !lost ? 0 : self.lane_pause == 0 ? 1 : std::min(2 * self.lane_pause, longest_pause);
  self.lane_skip = self.lane_pause;
  return job;
}

detail::pool_job thread_pool::take_from_lanes(bool& lost) {
  const std::size_t count = lane_count.load();
  for (std::size_t i = 0; i < count; ++i) {
    detail::work_deque& lane = lanes[i];
    if (detail::job_node* const entry = lane.steal()) {
      if (detail::queued_task* const task = detail::queued_task_of(entry)) return task->take(*task);
      detail::pool_job job(std::move(entry->job));
      lane.give_back(entry);
      return job;
    }
    if (lane.size() != 0) lost = true;
  }
  return detail::pool_job();
}

void thread_pool::discard(detail::work_deque& own, detail::job_node* entry) noexcept {
  if (detail::queued_task* const task = detail::queued_task_of(entry)) {
    task->take(*task);  // the job made is dropped at once
    return;
  }
  entry->job = detail::pool_job();
  own.recycle(entry);
}

void thread_pool::queue_task(detail::queued_task& task) {
  const char* const operation = "post";
  if (detail::work_deque* const own = own_deque()) {
    if (is_closed()) {
      discard(*own, detail::entry_of(task));
      throw_exception(pool_closed(operation));
    }
    try {
      own->reserve();
    } catch (...) {
      discard(*own, detail::entry_of(task));
      throw;
    }
    own->push(detail::entry_of(task));
    if (is_closed()) take_back(*own, operation);
  } else {
    // Made outside the lock, and dropped outside it when the pool is
    // closed: dropping a task destroys user code's function.
    detail::pool_job job = task.take(task);
    bool queued = false;
    {
      lock_guard<mutex> hold(injection.guard);
      if (!is_closed()) {
        const auto nothing = [] {};
        injection.emplace_back(nothing, std::move(job));
        queued = true;
      }
    }
    if (!queued) throw_exception(pool_closed(operation));
  }
  sleepers.notify();
}

void thread_pool::take_back(detail::work_deque& own, const char* operation) {
  // Only the owner pushes, so the bottom is the caller's job unless thieves
  // (a worker or shutdown_now) emptied the deque, that job included.
  detail::job_node* const back = own.pop();
  if (back == nullptr) return;
  discard(own, back);
  finished(1);
  throw_if_closed(operation);
}

namespace detail {

bool help_inline(const void* pool, bool (*run)(void* task), void* task, bool any_thread) {
  const bool worker = current.pool == pool;
  if ((!worker && !any_thread) || current.helping >= max_helping_depth) return false;
  thread_data_base* self = get_current_thread_data();
  if (self == nullptr) {
    // A thread the library did not start gets a record, so that a cancel
    // can reach the task it runs.
    try {
      self = get_or_make_current_thread_data();
    } catch (...) {
      return false;  // it blocks instead
    }
  }
  // A request pending for this thread belongs to the waiting task: an
  // enabled one is for the wait to deliver (the caller blocks, sees it and
  // throws), a masked one is kept from the helped task and put back after.
  const bool masked = !self->interruption_on;
  if (!masked && self->interruption_pending.load()) return false;
  // The helped task runs as on a fresh worker: interruption enabled whatever
  // the helper's mask, which is given back after.
  struct fresh_task {
    thread_data_base* self;
    bool masked;
    bool kept;
    fresh_task(thread_data_base* s, bool m) noexcept : self(s), masked(m), kept(m && s->take_interruption()) {
      ++current.helping;
      enable(true);
    }
    ~fresh_task() {
      enable(!masked);
      --current.helping;
      if (kept) self->request_interruption();
    }
    void enable(bool on) noexcept {
      self->interruption_on = on;
      self->debug.interruption_enabled.store(on, std::memory_order_relaxed);
    }
  } nested(self, masked);
  // The pool is not const: the pointer is only the wait's way to name it.
  thread_pool& owner = *const_cast<thread_pool*>(static_cast<const thread_pool*>(pool));
  auto* const slot = worker ? static_cast<thread_pool::worker*>(current.slot) : nullptr;
  // A worker's count has one writer, the worker: a relaxed load and store
  // do (no read-modify-write). The outside count is shared.
  struct count_running {
    std::atomic<std::size_t>& running;
    bool shared;
    count_running(std::atomic<std::size_t>& r, bool s) noexcept : running(r), shared(s) { add(1); }
    ~count_running() { add(static_cast<std::size_t>(-1)); }
    void add(std::size_t delta) noexcept {
      if (shared) {
        running.fetch_add(delta, std::memory_order_relaxed);
      } else {
        running.store(running.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
      }
    }
  } counted(slot != nullptr ? slot->running : owner.outside_running, slot == nullptr);
  if (!run(task)) return false;
  if (slot != nullptr) {
    thread_pool::worker::bump(slot->helped);
  } else {
    owner.outside_helped.fetch_add(1, std::memory_order_relaxed);
  }
  return true;
}

bool help_own_newest(const void* pool, bool (*belongs)(queued_task& task, const void* wait),
                     const void* wait) {
  thread_pool& owner = *const_cast<thread_pool*>(static_cast<const thread_pool*>(pool));
  // A worker's own deque, or the lane of a thread outside the pool: both
  // are the caller's to pop.
  auto* const slot = current.pool == pool ? static_cast<thread_pool::worker*>(current.slot) : nullptr;
  work_deque* const own = slot != nullptr                  ? &slot->deque
                          : last_lane.pool == owner.serial ? last_lane.lane
                                                           : nullptr;
  if (own == nullptr) return false;
  // The task is popped only once help_inline has agreed to help, so that a
  // refusal leaves it queued; its job is destroyed before it counts as
  // finished.
  struct attempt {
    work_deque& own;
    bool (*belongs)(queued_task&, const void*);
    const void* wait;
  } next{*own, belongs, wait};
  std::size_t ran = 0;
  while (help_inline(
      pool,
      [](void* context) {
        attempt& a = *static_cast<attempt*>(context);
        job_node* const entry = a.own.pop_if(
            +[](job_node* e, attempt* c) {
              queued_task* const task = queued_task_of(e);
              return task != nullptr && c->belongs(*task, c->wait);
            },
            &a);
        if (entry == nullptr) return false;
        queued_task& task = *queued_task_of(entry);
        task.take(task).run();
        return true;
      },
      &next, true)) {
    ++ran;
  }
  // Counted out of the pool's idle count: a worker's as its own jobs are,
  // once it finds nothing of its own to run; an outside thread's at once.
  if (slot != nullptr) {
    slot->unflushed += ran;
  } else if (ran != 0) {
    owner.finished(ran);
  }
  // A job the wait was not for was off the deque for a moment: a searcher
  // that looked then may have parked, so it is published again as a push
  // is.
  owner.sleepers.notify();
  return ran != 0;
}

}  // namespace detail

void thread_pool::finished(std::size_t jobs) {
  dropped.fetch_add(jobs);
  tell_if_idle();
}

void thread_pool::tell_if_idle() {
  // After the caller's count, sequentially consistent: a wait_for_idle that
  // counted itself after this load sees that count in its own test.
  if (idle_waiters.load() == 0 || !idle()) return;
  // Under state_mutex: a wait_for_idle that counted itself tests idle()
  // under it, so it is either still before its test or already registered
  // with idle_cv. Of two last finishers, at least one sees the other's
  // count (both sequentially consistent), so one of them finds it idle.
  lock_guard<mutex> hold(state_mutex);
  idle_cv.notify_all();
}

bool thread_pool::idle() const noexcept {
  // The finished side first: a job counted there was pushed before, and its
  // push is seen by the loads after (the taker acquired the job, and this
  // thread acquires the finisher's count). So the sums can only be equal
  // when, at the moment between the two halves, every job pushed had
  // finished.
  std::uint64_t ended = dropped.load();
  for (std::size_t i = 0; i < slot_count; ++i) ended += slots[i].done.load();
  std::uint64_t pushed = injection.pushes();
  for (std::size_t i = 0; i < slot_count; ++i) pushed += slots[i].deque.pushes();
  for (std::size_t i = 0; i < lane_count.load(); ++i) pushed += lanes[i].pushes();
  return ended == pushed;
}

bool thread_pool::run_start_hook(worker& self) {
  std::exception_ptr failure;
  if (hooks.on_start) {
    try {
      hooks.on_start(self.index);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  lock_guard<mutex> hold(state_mutex);
  if (failure && !start_failure) start_failure = failure;
  if (hooks.on_start && --starting == 0) ended_cv.notify_all();
  return !failure;
}

void thread_pool::work(worker& self) {
  current = current_worker{this, &self};
  const detail::thread_group_note member(detail::thread_group_kind::pool, this);
  // The worker's own waits are not interruption points: a request is meant
  // for the task that runs. The hooks run masked too.
  this_thread::disable_interruption masked;
  if (run_start_hook(self)) {
    while (detail::pool_job job = next_job(self)) {
      worker::bump(self.run);
      self.running.store(1, std::memory_order_relaxed);
      {
        this_thread::restore_interruption unmasked(masked);
        job.run();
        // A request still pending belonged to the task that ended. One made
        // by shutdown_now may be cleared here too: the queues are empty and
        // closed by then, so there is no next task that it should reach.
        forget_pending_interruption();
      }
      // Destroyed before the task counts as finished.
      job = detail::pool_job();
      self.running.store(0, std::memory_order_relaxed);
      ++self.unflushed;
    }
    // noexcept: an exception leaving the stop hook ends the process.
    if (hooks.on_stop) [&]() noexcept { hooks.on_stop(self.index); }();
  }
  // A worker whose start hook failed ends at once (the constructor stops
  // the others); jobs its hook queued go to the other workers or are
  // dropped with the queues.
  lock_guard<mutex> hold(state_mutex);
  if (--live_workers == 0 && stage.load() == phase::closing) {
    stage.store(phase::ended);
    ended_cv.notify_all();
  }
}

namespace {

// The job of `entry`; a node goes back to `self`'s spares.
detail::pool_job unwrap(detail::work_deque& self, detail::job_node* entry) noexcept {
  if (detail::queued_task* const task = detail::queued_task_of(entry)) return task->take(*task);
  detail::pool_job job(std::move(entry->job));
  self.recycle(entry);
  return job;
}

}  // namespace

detail::pool_job thread_pool::own_or_injected(worker& self) {
  if (detail::job_node* const node = self.deque.pop()) return unwrap(self.deque, node);
  if (detail::pool_job job = injection.take_front()) return job;
  // Not a theft from another worker: the lanes are queues for the pool.
  return take_from_lanes(self);
}

detail::pool_job thread_pool::search(worker& self) {
  if (detail::pool_job job = own_or_injected(self)) return job;
  for (std::size_t i = 1; i < slot_count; ++i) {
    worker& victim = slots[(self.index + i) % slot_count];
    if (detail::job_node* const node = victim.deque.steal()) {
      worker::bump(self.stolen);
      return unwrap(self.deque, node);
    }
  }
  return detail::pool_job();
}

std::size_t thread_pool::queued_jobs() const noexcept {
  std::size_t queued = injection.size();
  for (std::size_t i = 0; i < lane_count.load(); ++i) queued += lanes[i].size();
  for (std::size_t i = 0; i < slot_count; ++i) queued += slots[i].deque.size();
  return queued;
}

bool thread_pool::exhausted() {
  // Under the injection queue's guard, so that a submit from outside that
  // passed its closed test has queued its job by now. A task on another
  // worker may still be pushing into that worker's deque; that worker runs
  // the job, or the task takes it back.
  lock_guard<mutex> hold(injection.guard);
  return queued_jobs() == 0;
}

detail::pool_job thread_pool::next_job(worker& self) {
  // Not a searcher while the worker runs its own deque and the injection
  // queue: a pusher that sees nobody searching wakes a parked worker.
  if (detail::pool_job job = own_or_injected(self)) return job;
  if (self.unflushed != 0) {
    self.done.store(self.done.load(std::memory_order_relaxed) + self.unflushed);
    self.unflushed = 0;
    tell_if_idle();
  }
  sleepers.begin_search();
  for (;;) {
    detail::pool_job job;
    if (detail::poll_briefly([&] {
          job = search(self);
          return static_cast<bool>(job);
        })) {
      // The last searcher: anything still queued was left to it.
      if (sleepers.end_search() && queued_jobs() != 0) sleepers.notify();
      return job;
    }
    if (is_closed() && exhausted()) {
      sleepers.end_search();
      return job;
    }
    // Only the last searcher looks again: while another one searches, a
    // pusher left its job to that one.
    if ((sleepers.park(self.sleeper) && queued_jobs() != 0) || is_closed()) {
      sleepers.unpark(self.sleeper);
    } else {
      sleepers.sleep(self.sleeper);
      self.lane_skip = 0;
    }
  }
}

void thread_pool::close() {
  {
    lock_guard<mutex> hold(state_mutex);
    if (stage.load() == phase::open) stage.store(live_workers == 0 ? phase::ended : phase::closing);
  }
  sleepers.wake_all();
}

void thread_pool::shutdown() {
  if (current.pool == this) {
    throw_exception(thread_resource_error(
        EDEADLK,
        "quorl::thread_pool::shutdown: called from one of the pool's own tasks, it would wait for itself"));
  }
  close();
  unique_lock<mutex> lock(state_mutex);
  const detail::wait_note note(detail::wait_kind::pool, this);
  // The workers may be joined once they have ended and no shutdown_now
  // still interrupts them.
  while (stage.load() != phase::joined && !(stage.load() == phase::ended && interrupting == 0)) {
    ended_cv.wait(lock);
  }
  if (stage.load() == phase::joined) return;
  stage.store(phase::joining);
  lock.unlock();
  {
    // The workers have left their loops; their joins are short and must not
    // be cut off by an interruption.
    this_thread::disable_interruption masked;
    for (thread& worker : workers) worker.join_noexcept();
  }
  lock.lock();
  stage.store(phase::joined);
  ended_cv.notify_all();
}

std::size_t thread_pool::shutdown_now() {
  close();
  // Every job queued into the injection queue before the pool closed is in
  // it by the time its guard is taken here, and none can be queued after. A
  // job pushed into a deque (a worker's or a lane) while the pool closes is
  // seen here, or its pusher sees the pool closed and takes it back
  // (thread_pool::queue), unless a worker took it first and runs it.
  std::size_t count = 0;
  {
    detail::job_queue overflowed;  // destroyed with no lock held: drops its tasks
    injection.take_overflow(overflowed);
    count += overflowed.size();
  }
  while (detail::pool_job job = injection.take_front()) ++count;
  const auto drain = [&count](detail::work_deque& deque) {
    while (deque.size() != 0) {
      if (detail::job_node* const entry = deque.steal()) {
        detail::work_deque::drop(entry);
        ++count;
      }
    }
  };
  for (std::size_t i = 0; i < lane_count.load(); ++i) drain(lanes[i]);
  for (std::size_t i = 0; i < slot_count; ++i) drain(slots[i].deque);
  if (count != 0) finished(count);
  bool interrupt_workers = false;
  {
    lock_guard<mutex> hold(state_mutex);
    interrupt_workers = stage.load() < phase::joining;
    if (interrupt_workers) ++interrupting;
  }
  if (interrupt_workers) {
    // Gives `workers` back to a joiner however the interrupts end.
    struct release {
      thread_pool& pool;
      ~release() {
        detail::terminate_on_failure([this] {
          lock_guard<mutex> hold(pool.state_mutex);
          if (--pool.interrupting == 0) pool.ended_cv.notify_all();
        });
      }
    } done{*this};
    for (thread& worker : workers) worker.interrupt();
  }
  return count;
}

bool thread_pool::wait_for_idle_until(const detail::deadline& until) {
  unique_lock<mutex> lock(state_mutex);
  idle_waiters.fetch_add(1);
  struct uncount {
    std::atomic<std::size_t>& waiters;
    ~uncount() { waiters.fetch_sub(1); }
  } leave{idle_waiters};
  const detail::wait_note note(detail::wait_kind::pool, this);
  while (!idle()) {
    if (!detail::condition_variable_access::wait_toward(idle_cv, lock, until)) return idle();
  }
  return true;
}

}  // namespace quorl
