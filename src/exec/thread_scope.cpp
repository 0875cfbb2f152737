// SPDX-License-Identifier: Apache-2.0
// The bookkeeping of thread scopes: slots, failures, interruption and the
// final wait.
#include "quorl/exec/thread_scope.hpp"

#include <cerrno>

#include "detail/terminate_on_failure.hpp"
#include "quorl/exception/throw_exception.hpp"
#include "quorl/interruption/interruption.hpp"
#include "quorl/system/exceptions.hpp"

namespace quorl {
namespace {

// Interrupts the thread of `record` (nothing for null). A handle made for
// the call only, so that no handle in the scope's list is read while the
// scope's mutex is released.
void interrupt_record(const shared_ptr<detail::thread_data_base>& record) {
  thread handle;
  handle.thread_record = record;
  struct give_back {
    thread& borrowed;
    ~give_back() { borrowed.thread_record.reset(); }
  } done{handle};
  handle.interrupt();
}

}  // namespace

struct thread_scope::member_slot {
  thread member;                // empty until place()
  member_slot* next = nullptr;  // the slot reserved after this one
};

thread_scope::thread_scope() = default;

// finish() has joined every thread; this only guards paths where it could
// not (a failed lock), so that no handle is destroyed joinable.
thread_scope::~thread_scope() {
  this_thread::disable_interruption masked;
  for (member_slot* slot = first_member; slot != nullptr;) {
    if (slot->member.joinable()) slot->member.join_noexcept();
    member_slot* const next = slot->next;
    delete slot;
    slot = next;
  }
}

thread_scope::member_slot* thread_scope::reserve_slot() {
  lock_guard<mutex> hold(scope_mutex);
  if (finished) {
    throw_exception(invalid_thread_argument(EINVAL, "quorl::thread_scope::spawn: the scope has finished"));
  }
  member_slot* const slot = new member_slot;
  (last_member != nullptr ? last_member->next : first_member) = slot;
  last_member = slot;
  ++running;
  return slot;
}

void thread_scope::place(member_slot* slot, thread&& started) noexcept {
  detail::terminate_on_failure([&] {
    shared_ptr<detail::thread_data_base> late;
    {
      lock_guard<mutex> hold(scope_mutex);
      slot->member = std::move(started);
      // An interrupter that walked past this slot saw an empty handle.
      if (stopping) late = slot->member.get_thread_info();
    }
    interrupt_record(late);
  });
}

void thread_scope::release_slot(member_slot*) noexcept {
  // The empty handle stays: the list never shrinks while the scope lives.
  member_ended();
}

void thread_scope::member_started() noexcept {
  detail::terminate_on_failure([&] {
    bool stop_now = false;
    {
      lock_guard<mutex> hold(scope_mutex);
      stop_now = stopping;
    }
    if (stop_now) detail::get_current_thread_data()->request_interruption();
  });
}

void thread_scope::member_ended() noexcept {
  detail::terminate_on_failure([&] {
    lock_guard<mutex> hold(scope_mutex);
    if (--running == 0) ended_cv.notify_all();
  });
}

void thread_scope::fail(std::exception_ptr error) noexcept {
  detail::terminate_on_failure([&] {
    unique_lock<mutex> lock(scope_mutex);
    if (first_error) return;
    first_error = std::move(error);
    if (!stopping) interrupt_members();
  });
}

void thread_scope::owner_interrupted() noexcept {
  detail::terminate_on_failure([&] {
    unique_lock<mutex> lock(scope_mutex);
    interrupted = true;
    if (!stopping) interrupt_members();
  });
}

// Releases scope_mutex around each interrupt and holds it again on return.
void thread_scope::interrupt_members() noexcept {
  detail::terminate_on_failure([this]() QUORL_REQUIRES(scope_mutex) {
    stopping = true;
    ++interrupting;
    for (member_slot* slot = first_member; slot != nullptr; slot = slot->next) {
      const shared_ptr<detail::thread_data_base> record = slot->member.get_thread_info();
      scope_mutex.unlock();
      interrupt_record(record);
      scope_mutex.lock();
    }
    if (--interrupting == 0) ended_cv.notify_all();
  });
}

void thread_scope::finish() {
  // Each thread is joined through a second handle on its record, made under
  // scope_mutex, so that interrupters may keep reading the list's handles;
  // a single wait per thread, on its end. The first interruption of these
  // joins stops the scope; the rest run masked.
  bool interruptible = true;
  std::exception_ptr error;        // first_error and interrupted, read under scope_mutex
  bool owner_interrupted = false;  // once every member has ended
  unique_lock<mutex> lock(scope_mutex);
  for (member_slot* slot = first_member; slot != nullptr; slot = slot->next) {
    thread joiner;
    joiner.thread_record = slot->member.get_thread_info();  // empty while its spawn has not placed it
    lock.unlock();
    if (interruptible) {
      try {
        joiner.join_noexcept();
      } catch (const thread_interrupted&) {
        interruptible = false;
        lock.lock();
        interrupted = true;
        if (!stopping) interrupt_members();
        lock.unlock();
      }
    }
    {
      this_thread::disable_interruption masked;
      joiner.join_noexcept();
    }
    lock.lock();
  }
  {
    // Threads placed after the walk passed their slots are waited for here.
    this_thread::disable_interruption masked;
    const detail::wait_note note(detail::wait_kind::scope, this);
    while (running != 0 || interrupting != 0) ended_cv.wait(lock);
    finished = true;
    error = first_error;
    owner_interrupted = interrupted;
    lock.unlock();
    for (member_slot* slot = first_member; slot != nullptr; slot = slot->next) slot->member.join_noexcept();
  }
  if (error) std::rethrow_exception(error);
  if (owner_interrupted) throw thread_interrupted();
}

}  // namespace quorl
