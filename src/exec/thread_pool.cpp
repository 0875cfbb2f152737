// SPDX-License-Identifier: Apache-2.0
// The pool's workers, its shutdowns and its idle wait.
#include "quorl/exec/thread_pool.hpp"

#include <cerrno>
#include <string>

#include "detail/terminate_on_failure.hpp"
#include "quorl/interruption/interruption.hpp"
#include "quorl/thread/thread_attributes.hpp"

namespace quorl {
namespace {

// The pool whose task the calling thread runs, if any: shutdown() from there
// would wait for itself.
thread_local const thread_pool* current_pool = nullptr;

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

thread_pool::thread_pool(std::size_t worker_count, std::string_view name) {
  if (worker_count == 0) {
    throw_exception(invalid_thread_argument(EINVAL, "quorl::thread_pool: a pool needs at least one worker"));
  }
  workers.reserve(worker_count);
  thread_attributes attributes;
  try {
    for (std::size_t i = 0; i < worker_count; ++i) {
      attributes.set_name(worker_name(name, i));
      {
        lock_guard<mutex> hold(queue_mutex);
        ++live_workers;
      }
      try {
        workers.emplace_back(attributes, [this] { work(); });
      } catch (...) {
        lock_guard<mutex> hold(queue_mutex);
        --live_workers;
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

void thread_pool::work() {
  current_pool = this;
  // The worker's own waits are not interruption points: a request is meant
  // for the task that runs.
  this_thread::disable_interruption masked;
  bool after_task = false;
  while (detail::pool_job job = take_job(after_task)) {
    {
      this_thread::restore_interruption unmasked(masked);
      job.run();
      // A request still pending belonged to the task that ended. One made
      // by shutdown_now may be cleared here too: the queue is empty and
      // closed by then, so there is no next task that it should reach.
      forget_pending_interruption();
    }
    // `job` dies at the end of the iteration, before take_job counts the
    // task as done.
    after_task = true;
  }
}

detail::pool_job thread_pool::take_job(bool after_task) {
  unique_lock<mutex> lock(queue_mutex);
  if (after_task) {
    --running_tasks;
    notify_if_idle();
  }
  while (queue.empty() && !closed) {
    ++idle_workers;
    work_cv.wait(lock);
    --idle_workers;
  }
  if (queue.empty()) {
    // Closed and drained: this worker ends.
    if (--live_workers == 0) ended_cv.notify_all();
    return detail::pool_job();
  }
  detail::pool_job job(std::move(queue.front()));
  queue.pop_front();
  ++running_tasks;
  return job;
}

void thread_pool::notify_if_idle() {
  if (running_tasks == 0 && queue.empty()) idle_cv.notify_all();
}

void thread_pool::shutdown() {
  if (current_pool == this) {
    throw_exception(thread_resource_error(
        EDEADLK,
        "quorl::thread_pool::shutdown: called from one of the pool's own tasks, it would wait for itself"));
  }
  unique_lock<mutex> lock(queue_mutex);
  closed = true;
  work_cv.notify_all();
  while (live_workers != 0 || joining || (!joined && interrupting != 0)) ended_cv.wait(lock);
  if (joined) return;
  joining = true;
  lock.unlock();
  {
    // The workers have left their loops; their joins are short and must not
    // be cut off by an interruption.
    this_thread::disable_interruption masked;
    for (thread& worker : workers) worker.join_noexcept();
  }
  lock.lock();
  joining = false;
  joined = true;
  ended_cv.notify_all();
}

std::size_t thread_pool::shutdown_now() {
  detail::job_queue dropped;  // destroyed last, with no lock held: drops its tasks
  bool interrupt_workers = false;
  {
    lock_guard<mutex> hold(queue_mutex);
    closed = true;
    dropped.swap(queue);
    work_cv.notify_all();
    notify_if_idle();
    interrupt_workers = !joining && !joined;
    if (interrupt_workers) ++interrupting;
  }
  if (interrupt_workers) {
    // Gives `workers` back to a joiner however the interrupts end.
    struct release {
      thread_pool& pool;
      ~release() {
        detail::terminate_on_failure([this] {
          lock_guard<mutex> hold(pool.queue_mutex);
          if (--pool.interrupting == 0) pool.ended_cv.notify_all();
        });
      }
    } done{*this};
    for (thread& worker : workers) worker.interrupt();
  }
  return dropped.size();
}

bool thread_pool::wait_for_idle_until(const detail::mono_platform_timepoint& deadline) {
  unique_lock<mutex> lock(queue_mutex);
  while (running_tasks != 0 || !queue.empty()) {
    if (!idle_cv.do_wait_until(lock, deadline)) return running_tasks == 0 && queue.empty();
  }
  return true;
}

}  // namespace quorl
