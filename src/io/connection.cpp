// SPDX-License-Identifier: Apache-2.0
// accept and connect. accept4 has no per-call non-blocking form: it is made
// once the listening socket is readable. connect is started with the socket
// in non-blocking mode for the one call, and its completion waited for as
// writability, then read from SO_ERROR.
#include "quorl/io/connection.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include "io/call.hpp"

namespace quorl {
namespace io_detail {
namespace {

// Waits for the connection attempt in progress on `fd`, then takes its
// outcome from SO_ERROR.
void finish_connect(int fd, detail::thread_data_base* record, const deadline& until, failure& f) {
  pollfd fds[2] = {pollfd{fd, POLLOUT, 0}, pollfd{}};
  deadline left = until;
  switch (wait_ready(fds, 1, record, left, f)) {
    case readiness::ready:
      break;
    case readiness::interrupted:
      take_pending(record, f);  // the attempt goes on
      return;
    case readiness::timed_out:
      f = {ETIMEDOUT, "deadline passed"};
      return;
    case readiness::failed:
      return;
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
    f = {errno, "getsockopt failed"};
  } else if (error != 0) {
    f = {error, "connect failed"};
  }
}

void connect_socket(int fd, const sockaddr* address, socklen_t length, const deadline& until, failure& f) {
  detail::thread_data_base* const record = interruptible_record();
  const bool plain = record == nullptr && until.point.is_none();
  int flags = 0;
  if (!plain) {
    if (take_pending(record, f)) return;
    flags = fcntl(fd, F_GETFL);
    if (flags < 0) {
      f = {errno, "fcntl failed"};
      return;
    }
  }
  const bool switched = !plain && (flags & O_NONBLOCK) == 0;
  if (switched && fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    f = {errno, "fcntl failed"};
    return;
  }
  const int r = ::connect(fd, address, length);
  const int error = r == 0 ? 0 : errno;
  // Restoring the flags read just before cannot fail on an open descriptor.
  if (switched) fcntl(fd, F_SETFL, flags);
  if (r == 0) return;
  // EINTR: a blocking connect(2) cut short goes on; a second connect(2)
  // could not tell its success from EISCONN, so it is waited for.
  const bool in_progress = error == EINTR || (switched && (error == EINPROGRESS || error == EALREADY));
  if (!in_progress) {
    f = {error, "connect failed"};
    return;
  }
  finish_connect(fd, record, until, f);
}

}  // namespace

int accept(int fd, sockaddr* address, socklen_t* length, int flags, const deadline& until,
           system::error_code* ec) {
  auto call = single([=](attempt_mode mode) {
    return mode == attempt_mode::nonblocking ? no_nonblocking_form
                                             : result_of(::accept4(fd, address, length, flags));
  });
  failure f;
  const long r = finish(run(fd, POLLIN, until, call, "accept4 failed", f), f, "accept", ec);
  return result_or_interrupted(static_cast<int>(r), f);
}

int connect(int fd, const sockaddr* address, socklen_t length, const deadline& until,
            system::error_code* ec) {
  failure f;
  connect_socket(fd, address, length, until, f);
  report(f, "connect", ec);
  return result_or_interrupted(0, f);
}

}  // namespace io_detail
}  // namespace quorl
