// SPDX-License-Identifier: Apache-2.0
// The wake descriptors: one eventfd per thread that has waited in quorl::io,
// linked in a process-wide list so that a forked child can close the ones it
// inherited (its own thread's included: a child that kept it would share the
// counter with its parent and could take the parent's wake-ups).
//
// Lock order: holders_mutex is a leaf; nothing else is taken under it. The
// fork handlers hold it across fork(), so the list is consistent in the
// child. The exit function takes the record's state_mutex before it, never
// under it.
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>

#include "detail/terminate_on_failure.hpp"
#include "interruption/descriptor_wake.hpp"
#include "io/wake_descriptor.hpp"
#include "quorl/sync/unique_lock.hpp"
#include "quorl/tss/exit_hooks.hpp"

namespace quorl {
namespace io_detail {
namespace {

// One thread's wake descriptor: trivial thread-local state, touched by its
// thread (and by a forked child's only thread).
struct wake_holder {
  int descriptor = -1;
  bool late_writer = false;         // an interrupter may still write it
  bool written = false;             // an interrupter wrote it since the last drain
  wake_holder* next = nullptr;      // guarded by holders_mutex
  wake_holder* previous = nullptr;  // guarded by holders_mutex
};

pthread_mutex_t holders_mutex = PTHREAD_MUTEX_INITIALIZER;
wake_holder* holders = nullptr;        // guarded by holders_mutex
bool fork_handlers_installed = false;  // guarded by holders_mutex

// Initial-exec, as the registry's thread-locals: read without a call.
__attribute__((tls_model("initial-exec"))) thread_local wake_holder own_holder;

void unlink(wake_holder& h) {
  if (h.previous != nullptr) {
    h.previous->next = h.next;
  } else {
    holders = h.next;
  }
  if (h.next != nullptr) h.next->previous = h.previous;
  h.next = h.previous = nullptr;
}

void lock_holders() { pthread_mutex_lock(&holders_mutex); }
void unlock_holders() { pthread_mutex_unlock(&holders_mutex); }

// In the child only the forking thread runs; every descriptor in the list is
// a copy of one its parent still uses.
void close_inherited() {
  while (holders != nullptr) {
    wake_holder* const h = holders;
    close(h->descriptor);
    h->descriptor = -1;
    unlink(*h);
  }
  unlock_holders();
}

// Run by the thread's teardown: closes the descriptor once no interrupter
// can still write it. A descriptor made later in the teardown has an exit
// function of its own.
void release_wake_descriptor(detail::thread_data_base& record) noexcept {
  wake_holder& h = own_holder;
  if (h.descriptor < 0) return;
  if (h.late_writer) {
    // Interrupters write under state_mutex: once it has been held, the one
    // that read the registration has finished.
    detail::terminate_on_failure([&] { lock_guard<mutex> hold(record.state_mutex); });
    h.late_writer = false;
  }
  // Closed under the lock, so that a fork meanwhile sees it either listed
  // and open, or gone.
  lock_holders();
  close(h.descriptor);
  h.descriptor = -1;
  unlink(h);
  unlock_holders();
}

// 0, or -errno when the exit function cannot be registered.
int close_at_thread_exit(detail::thread_data_base& record) noexcept {
  auto* const function =
      new (std::nothrow) detail::thread_exit_function([&record] { release_wake_descriptor(record); });
  if (function == nullptr) return -ENOMEM;
  try {
    detail::add_thread_exit_function(function);
    return 0;
  } catch (...) {  // nothing registered: the function is still this one's
    delete function;
    return -ENOMEM;
  }
}

}  // namespace

void note_late_writer() noexcept { own_holder.late_writer = own_holder.written = true; }

void drain_written(int descriptor) noexcept {
  if (!own_holder.written) return;
  own_holder.written = false;
  drain_wake_descriptor(descriptor);
}

int own_wake_descriptor(detail::thread_data_base& record) noexcept {
  wake_holder& h = own_holder;
  if (h.descriptor >= 0) return h.descriptor;
  lock_holders();
  int result = 0;
  if (!fork_handlers_installed) {
    result = -pthread_atfork(&lock_holders, &unlock_holders, &close_inherited);
    fork_handlers_installed = result == 0;
  }
  if (result == 0) {
    const int made = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (made < 0) {
      result = -errno;
    } else {
      h.descriptor = result = made;
      detail::install_descriptor_wake(&signal_wake_descriptor);
      h.next = holders;
      if (holders != nullptr) holders->previous = &h;
      holders = &h;
    }
  }
  unlock_holders();
  if (result < 0) return result;
  if (const int refused = close_at_thread_exit(record); refused != 0) {
    release_wake_descriptor(record);
    return refused;
  }
  return result;
}

void signal_wake_descriptor(int descriptor) noexcept {
  const std::uint64_t one = 1;
  // Cannot fail short of an overflowing counter, which a drain per wait
  // rules out.
  [[maybe_unused]] const ssize_t written = ::write(descriptor, &one, sizeof one);
}

void drain_wake_descriptor(int descriptor) noexcept {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t got = ::read(descriptor, &count, sizeof count);
}

}  // namespace io_detail
}  // namespace quorl
