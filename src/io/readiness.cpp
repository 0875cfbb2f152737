// SPDX-License-Identifier: Apache-2.0
// Waiting for readiness: the thread registers its wake descriptor in its
// record (then reads the request flag, as a condition wait registers its
// word), polls, and unregisters. The count of a request that took the
// registration is drained by the next wait, before it polls; one written
// late, after that, by the poll that finds it with no request pending. A
// registration that nobody took costs no drain.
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
// True when a request is pending. A registration that an interrupter took
// has been (or is being) written: the count stays until the next wait, off
// the interrupted call's path; one that comes back untaken was written by
// nobody, and nothing is drained for it. A taken registration is no sign of
// a request: the interrupter of a request that an earlier wait took may
// take the next wait's registration.
bool unregister(detail::thread_data_base& record, int wake) noexcept {
  if (record.waiting_descriptor.exchange(-1) != wake) note_late_writer();
  return record.interruption_pending.load();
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
        unregister(*record, wake);
        return readiness::interrupted;
      }
    }
    const int n = ppoll(fds, polled, until.point.is_none() ? nullptr : &left, nullptr);
    const int error = errno;
    if (record != nullptr) {
      if (unregister(*record, wake)) return readiness::interrupted;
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
