// SPDX-License-Identifier: Apache-2.0
// recv, send, recvmsg, sendmsg: tried with MSG_DONTWAIT first. A caller's
// MSG_DONTWAIT makes the call the system call, made once.
#include "quorl/io/socket_io.hpp"

#include <sys/socket.h>

#include "io/call.hpp"

namespace quorl {
namespace io_detail {
namespace {

// Adds to the caller's flags and never removes any: with MSG_PEEK, a nonblocking attempt passes
// MSG_PEEK | MSG_DONTWAIT, and another mode passes MSG_PEEK alone.
int flags_for(attempt_mode mode, int flags) noexcept {
  return mode == attempt_mode::nonblocking ? flags | MSG_DONTWAIT : flags;
}

template <class Call>
long run_socket_call(int fd, short events, int flags, const deadline& until, Call& call, const char* failed,
                     failure& f) {
  // Tests the caller's flags, before flags_for adds its own bit. On this path `events` and `until`
  // go unused, so a deadline has no effect.
  if ((flags & MSG_DONTWAIT) != 0) return run_nonblocking(call, failed, f);
  return run(fd, events, until, call, failed, f);
}

}  // namespace

std::size_t recv(int fd, void* buffer, std::size_t size, int flags, const deadline& until,
                 system::error_code* ec) {
  auto call =
      single([=](attempt_mode mode) { return result_of(::recv(fd, buffer, size, flags_for(mode, flags))); });
  // Starts as "nothing failed"; run_socket_call takes it by reference, and the same object then
  // goes to finish and count_of.
  failure f;
  return count_of(finish(run_socket_call(fd, POLLIN, flags, until, call, "recv failed", f), f, "recv", ec),
                  f);
}

std::size_t send(int fd, const void* buffer, std::size_t size, int flags, const deadline& until,
                 system::error_code* ec) {
  // A one-entry vector lets send share gather with sendmsg. The cast is needed because iov_base is
  // not const; ::send only reads through it.
  const iovec one{const_cast<void*>(buffer), size};
  auto call = gather(&one, 1, [=](attempt_mode mode, const iovec* piece, int, bool) {
    // Uses the piece handed in, not `buffer` and `size`, which would start again from the first
    // byte when continuing.
    return result_of(::send(fd, piece->iov_base, piece->iov_len, flags_for(mode, flags)));
  });
  failure f;
  return count_of(finish(run_socket_call(fd, POLLOUT, flags, until, call, "send failed", f), f, "send", ec),
                  f);
}

std::size_t recvmsg(int fd, msghdr* message, int flags, const deadline& until, system::error_code* ec) {
  // The caller's own header is passed, not a copy, because the kernel writes msg_namelen,
  // msg_controllen and msg_flags back into it.
  auto call =
      single([=](attempt_mode mode) { return result_of(::recvmsg(fd, message, flags_for(mode, flags))); });
  failure f;
  return count_of(
      finish(run_socket_call(fd, POLLIN, flags, until, call, "recvmsg failed", f), f, "recvmsg", ec), f);
}

std::size_t sendmsg(int fd, const msghdr* message, int flags, const deadline& until, system::error_code* ec) {
  auto call = gather(message->msg_iov, static_cast<int>(message->msg_iovlen),
                     [=](attempt_mode mode, const iovec* piece, int pieces, bool continuing) {
                       // Copied afresh for each attempt, so the caller's header stays unchanged
                       // while the vector is replaced; the destination address is kept.
                       msghdr rest = *message;
                       rest.msg_iov = const_cast<iovec*>(piece);
                       rest.msg_iovlen = static_cast<std::size_t>(pieces);
                       if (continuing) {  // the ancillary data went with the first bytes
                         // Left in place, control data such as SCM_RIGHTS descriptors would be
                         // sent a second time with the remaining bytes.
                         rest.msg_control = nullptr;
                         rest.msg_controllen = 0;
                       }
                       return result_of(::sendmsg(fd, &rest, flags_for(mode, flags)));
                     });
  failure f;
  return count_of(
      finish(run_socket_call(fd, POLLOUT, flags, until, call, "sendmsg failed", f), f, "sendmsg", ec), f);
}

}  // namespace io_detail
}  // namespace quorl
