// SPDX-License-Identifier: Apache-2.0
// Waiting for readiness: the thread registers its wake descriptor in its
// record (then reads the request flag, as a condition wait registers its
// word), polls, and unregisters. The count of a request that made the
// descriptor readable is drained by the next wait, before it polls; one
// written late, after that, by the poll that finds it with no request
// pending.
#include "io/readiness.hpp"

#include <time.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "io/wake_descriptor.hpp"
#include "quorl/detail/wait_note.hpp"
#include "quorl/exception/throw_exception.hpp"
#include "quorl/platform/detail/chrono.hpp"
#include "quorl/system/system_error.hpp"

namespace quorl {
namespace io_detail {
namespace {

// The time left until `until` (renewed for other clocks) into `left`; false
// when it has passed.
bool time_left(deadline& until, timespec& left) noexcept {
  for (;;) {
    const std::chrono::nanoseconds ns =
        detail::to_nanoseconds(until.point.when()) - detail::clock_now(until.point.clock());
    if (ns > std::chrono::nanoseconds::zero()) {
      left = detail::to_timespec(ns);
      return true;
    }
    if (until.renew == nullptr || !until.renew(until.time_point, &until.point)) return false;
  }
}

// Without state_mutex, so that a thread woken by its interrupter does not
// wait for the lock the interrupter still holds (see wake_descriptor.hpp).
// True when a request is pending. The count an interrupter wrote stays
// until the next wait, off the interrupted call's path.
bool unregister(detail::thread_data_base& record) noexcept {
  record.waiting_descriptor.store(-1);
  if (!record.interruption_pending.load()) return false;
  note_late_writer();
  return true;
}

}  // namespace

void report(const failure& f, const char* call, system::error_code* ec) {
  if (f.interrupted) return;
  if (ec != nullptr) {
    *ec = system::error_code(f.error, system::generic_category());
    return;
  }
  if (f.error == 0) return;
  throw_exception(system::system_error(system::error_code(f.error, system::generic_category()),
                                       std::string("quorl::io::") + call + ": " + f.what));
}

detail::thread_data_base* interruptible_record() noexcept {
  detail::thread_data_base* const record = detail::get_current_thread_data();
  return record != nullptr && record->interruption_on ? record : nullptr;
}

bool take_pending(detail::thread_data_base* record, failure& f) noexcept {
  f.interrupted = record != nullptr && record->take_interruption();
  return f.interrupted;
}

readiness wait_ready(pollfd* fds, nfds_t count, detail::thread_data_base* record, deadline& until,
                     failure& f) noexcept {
  const detail::wait_note note(detail::wait_kind::io, fds);
  detail::note_wait_sleeps();
  int wake = -1;
  if (record != nullptr) {
    wake = own_wake_descriptor(*record);
    if (wake < 0) {
      f = {-wake, "eventfd failed"};
      return readiness::failed;
    }
    fds[count] = pollfd{wake, POLLIN, 0};
    drain_written(wake);
  }
  const nfds_t polled = count + (record != nullptr ? 1 : 0);
  for (;;) {
    timespec left{};
    if (!until.point.is_none() && !time_left(until, left)) return readiness::timed_out;
    // Registered as a condition's wait is (src/sync/condition_wait.cpp).
    if (record != nullptr) {
      record->waiting_descriptor.store(wake);
      if (record->interruption_pending.load()) {
        unregister(*record);
        return readiness::interrupted;
      }
    }
    const int n = ppoll(fds, polled, until.point.is_none() ? nullptr : &left, nullptr);
    const int error = errno;
    if (record != nullptr) {
      if (unregister(*record)) return readiness::interrupted;
      if ((fds[count].revents & POLLNVAL) != 0) {
        f = {EBADF, "eventfd failed"};  // someone closed the thread's wake descriptor
        return readiness::failed;
      }
      if ((fds[count].revents & POLLIN) != 0) drain_wake_descriptor(wake);  // a taken request's count
    }
    if (n < 0 && error != EINTR) {
      f = {error, "ppoll failed"};
      return readiness::failed;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents != 0) return readiness::ready;
    }
    // Timed out (the next round sees it), a signal, or a stale wake-up.
  }
}

}  // namespace io_detail
}  // namespace quorl
