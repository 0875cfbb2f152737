// SPDX-License-Identifier: Apache-2.0
// poll, wait_readable, wait_writable: the caller's entries are polled beside
// the wake descriptor, in a copy with room for it.
#include "quorl/io/poll.hpp"

#include <algorithm>
#include <memory>
#include <new>

#include "io/call.hpp"

namespace quorl {
namespace io_detail {
namespace {

// Entries a poll copies onto the stack; larger sets are allocated.
constexpr nfds_t stack_entries = 16;

// Success is at least 1: a passed deadline comes back as -1 with ETIMEDOUT, not as 0.
int poll_entries(pollfd* fds, nfds_t count, const deadline& until, failure& f) {
  detail::thread_data_base* const record = interruptible_record();
  // Nothing but readiness or an error can end this wait, so the caller's own array is polled
  // without a timeout, and a signal simply restarts it.
  if (record == nullptr && until.point.is_none()) {
    int n = 0;
    do {
      n = ::poll(fds, count, -1);
    } while (n < 0 && errno == EINTR);
    if (n < 0) f = {errno, "poll failed"};
    return n;
  }
  if (take_pending(record, f)) return -1;
  // wait_ready writes the wake descriptor at index `count`, hence the extra slot: 16 entries still
  // fit here, 17 need an allocation of 18.
  pollfd on_stack[stack_entries + 1];
  std::unique_ptr<pollfd[]> allocated;
  // With a deadline but no record, wait_ready appends nothing, so the caller's array can be polled
  // in place.
  pollfd* polled = fds;
  if (record != nullptr) {
    if (count > stack_entries) allocated.reset(new (std::nothrow) pollfd[count + 1]);
    polled = count > stack_entries ? allocated.get() : on_stack;
    if (polled == nullptr) {
      f = {ENOMEM, "allocation failed"};
      return -1;
    }
    std::copy(fds, fds + count, polled);
  }
  deadline left = until;
  switch (wait_ready(polled, count, record, left, f)) {
    case readiness::ready:
      break;
    case readiness::interrupted:
      // wait_ready leaves the request pending; taking it here clears it and marks `f` as
      // interrupted.
      take_pending(record, f);
      return -1;
    case readiness::timed_out:
      f = {ETIMEDOUT, "deadline passed"};
      return -1;
    case readiness::failed:
      return -1;
  }
  int ready = 0;
  // Stops before the wake descriptor's slot, so that entry is neither copied back nor counted.
  for (nfds_t i = 0; i < count; ++i) {
    fds[i].revents = polled[i].revents;
    ready += fds[i].revents != 0 ? 1 : 0;
  }
  return ready;
}

int wait_for_events(int fd, short events, const deadline& until, const char* name, system::error_code* ec) {
  pollfd one{fd, events, 0};
  failure f;
  // poll reports a bad descriptor as a ready entry with POLLNVAL, which would otherwise pass for
  // success. POLLERR and POLLHUP still count as ready.
  if (poll_entries(&one, 1, until, f) > 0 && (one.revents & POLLNVAL) != 0) f = {EBADF, "poll failed"};
  report(f, name, ec);
  return result_or_interrupted(0, f);
}

}  // namespace

int poll(pollfd* fds, nfds_t count, const deadline& until, system::error_code* ec) {
  failure f;
  const int n = poll_entries(fds, count, until, f);
  report(n < 0 ? f : failure{}, "poll", ec);
  return result_or_interrupted(n < 0 ? -1 : n, f);
}

int wait_readable(int fd, const deadline& until, system::error_code* ec) {
  return wait_for_events(fd, POLLIN, until, "wait_readable", ec);
}

int wait_writable(int fd, const deadline& until, system::error_code* ec) {
  return wait_for_events(fd, POLLOUT, until, "wait_writable", ec);
}

}  // namespace io_detail
}  // namespace quorl
