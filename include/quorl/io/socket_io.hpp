// SPDX-License-Identifier: Apache-2.0
/// \file
/// quorl::io::recv, send, recvmsg, sendmsg: the socket transfers as
/// interruption points, each with _for(duration) and _until(time_point) forms,
/// throwing or reporting in an error_code. MSG_DONTWAIT in `flags` makes the
/// call non-blocking (EAGAIN reported, nothing waits). The rules every
/// quorl::io call keeps are in quorl/io/io.hpp.
#pragma once

#include <chrono>
#include <cstddef>

#include "quorl/detail/config.hpp"
#include "quorl/io/detail/deadline.hpp"
#include "quorl/io/detail/delivery.hpp"
#include "quorl/io/detail/system_types.hpp"
#include "quorl/system/error_category.hpp"

namespace quorl {
namespace io_detail {

// The private path of each call, which every form forwards to: throws
// when `ec` is null, else reports in *ec; a request it takes is returned
// as io_detail::delivered expects (quorl/io/detail/delivery.hpp).
QUORL_API std::size_t recv(int fd, void* buffer, std::size_t size, int flags, const deadline& until,
                           system::error_code* ec);
QUORL_API std::size_t send(int fd, const void* buffer, std::size_t size, int flags, const deadline& until,
                           system::error_code* ec);
QUORL_API std::size_t recvmsg(int fd, msghdr* message, int flags, const deadline& until,
                              system::error_code* ec);
QUORL_API std::size_t sendmsg(int fd, const msghdr* message, int flags, const deadline& until,
                              system::error_code* ec);

}  // namespace io_detail

namespace io {

///@{
/// Receives up to `size` bytes, as recv(2) with `flags`.
/// The forms as io.hpp says: `d` or `t` is a deadline (one that passes with
/// nothing done is ETIMEDOUT); `ec` receives a failure instead of an exception.
inline std::size_t recv(int fd, void* buffer, std::size_t size, int flags) {
  return io_detail::delivered(io_detail::recv(fd, buffer, size, flags, io_detail::no_deadline(), nullptr));
}
inline std::size_t recv(int fd, void* buffer, std::size_t size, int flags, system::error_code& ec) {
  return io_detail::delivered(io_detail::recv(fd, buffer, size, flags, io_detail::no_deadline(), &ec));
}
template <class Rep, class Period>
std::size_t recv_for(int fd, void* buffer, std::size_t size, int flags,
                     const std::chrono::duration<Rep, Period>& d) {
  return io_detail::delivered(
      io_detail::recv(fd, buffer, size, flags, io_detail::deadline_after(d), nullptr));
}
template <class Rep, class Period>
std::size_t recv_for(int fd, void* buffer, std::size_t size, int flags,
                     const std::chrono::duration<Rep, Period>& d, system::error_code& ec) {
  return io_detail::delivered(io_detail::recv(fd, buffer, size, flags, io_detail::deadline_after(d), &ec));
}
template <class Clock, class Duration>
std::size_t recv_until(int fd, void* buffer, std::size_t size, int flags,
                       const std::chrono::time_point<Clock, Duration>& t) {
  return io_detail::delivered(io_detail::recv(fd, buffer, size, flags, io_detail::deadline_at(t), nullptr));
}
template <class Clock, class Duration>
std::size_t recv_until(int fd, void* buffer, std::size_t size, int flags,
                       const std::chrono::time_point<Clock, Duration>& t, system::error_code& ec) {
  return io_detail::delivered(io_detail::recv(fd, buffer, size, flags, io_detail::deadline_at(t), &ec));
}
///@}

///@{
/// Sends the `size` bytes of `buffer`, as send(2) with `flags` on a blocking
/// socket; the rule for fewer bytes is write's.
/// The forms as io.hpp says: `d` or `t` is a deadline (one that passes with
/// nothing done is ETIMEDOUT); `ec` receives a failure instead of an exception.
inline std::size_t send(int fd, const void* buffer, std::size_t size, int flags) {
  return io_detail::delivered(io_detail::send(fd, buffer, size, flags, io_detail::no_deadline(), nullptr));
}
inline std::size_t send(int fd, const void* buffer, std::size_t size, int flags, system::error_code& ec) {
  return io_detail::delivered(io_detail::send(fd, buffer, size, flags, io_detail::no_deadline(), &ec));
}
template <class Rep, class Period>
std::size_t send_for(int fd, const void* buffer, std::size_t size, int flags,
                     const std::chrono::duration<Rep, Period>& d) {
  return io_detail::delivered(
      io_detail::send(fd, buffer, size, flags, io_detail::deadline_after(d), nullptr));
}
template <class Rep, class Period>
std::size_t send_for(int fd, const void* buffer, std::size_t size, int flags,
                     const std::chrono::duration<Rep, Period>& d, system::error_code& ec) {
  return io_detail::delivered(io_detail::send(fd, buffer, size, flags, io_detail::deadline_after(d), &ec));
}
template <class Clock, class Duration>
std::size_t send_until(int fd, const void* buffer, std::size_t size, int flags,
                       const std::chrono::time_point<Clock, Duration>& t) {
  return io_detail::delivered(io_detail::send(fd, buffer, size, flags, io_detail::deadline_at(t), nullptr));
}
template <class Clock, class Duration>
std::size_t send_until(int fd, const void* buffer, std::size_t size, int flags,
                       const std::chrono::time_point<Clock, Duration>& t, system::error_code& ec) {
  return io_detail::delivered(io_detail::send(fd, buffer, size, flags, io_detail::deadline_at(t), &ec));
}
///@}

///@{
/// Receives a message, as recvmsg(2): its data, ancillary data (descriptors
/// passed with SCM_RIGHTS included) and flags go to `message`.
/// The forms as io.hpp says: `d` or `t` is a deadline (one that passes with
/// nothing done is ETIMEDOUT); `ec` receives a failure instead of an exception.
inline std::size_t recvmsg(int fd, msghdr* message, int flags) {
  return io_detail::delivered(io_detail::recvmsg(fd, message, flags, io_detail::no_deadline(), nullptr));
}
inline std::size_t recvmsg(int fd, msghdr* message, int flags, system::error_code& ec) {
  return io_detail::delivered(io_detail::recvmsg(fd, message, flags, io_detail::no_deadline(), &ec));
}
template <class Rep, class Period>
std::size_t recvmsg_for(int fd, msghdr* message, int flags, const std::chrono::duration<Rep, Period>& d) {
  return io_detail::delivered(io_detail::recvmsg(fd, message, flags, io_detail::deadline_after(d), nullptr));
}
template <class Rep, class Period>
std::size_t recvmsg_for(int fd, msghdr* message, int flags, const std::chrono::duration<Rep, Period>& d,
                        system::error_code& ec) {
  return io_detail::delivered(io_detail::recvmsg(fd, message, flags, io_detail::deadline_after(d), &ec));
}
template <class Clock, class Duration>
std::size_t recvmsg_until(int fd, msghdr* message, int flags,
                          const std::chrono::time_point<Clock, Duration>& t) {
  return io_detail::delivered(io_detail::recvmsg(fd, message, flags, io_detail::deadline_at(t), nullptr));
}
template <class Clock, class Duration>
std::size_t recvmsg_until(int fd, msghdr* message, int flags,
                          const std::chrono::time_point<Clock, Duration>& t, system::error_code& ec) {
  return io_detail::delivered(io_detail::recvmsg(fd, message, flags, io_detail::deadline_at(t), &ec));
}
///@}

///@{
/// Sends a message, as sendmsg(2); the rule for fewer bytes is write's (the
/// ancillary data goes with the first bytes).
/// The forms as io.hpp says: `d` or `t` is a deadline (one that passes with
/// nothing done is ETIMEDOUT); `ec` receives a failure instead of an exception.
inline std::size_t sendmsg(int fd, const msghdr* message, int flags) {
  return io_detail::delivered(io_detail::sendmsg(fd, message, flags, io_detail::no_deadline(), nullptr));
}
inline std::size_t sendmsg(int fd, const msghdr* message, int flags, system::error_code& ec) {
  return io_detail::delivered(io_detail::sendmsg(fd, message, flags, io_detail::no_deadline(), &ec));
}
template <class Rep, class Period>
std::size_t sendmsg_for(int fd, const msghdr* message, int flags,
                        const std::chrono::duration<Rep, Period>& d) {
  return io_detail::delivered(io_detail::sendmsg(fd, message, flags, io_detail::deadline_after(d), nullptr));
}
template <class Rep, class Period>
std::size_t sendmsg_for(int fd, const msghdr* message, int flags, const std::chrono::duration<Rep, Period>& d,
                        system::error_code& ec) {
  return io_detail::delivered(io_detail::sendmsg(fd, message, flags, io_detail::deadline_after(d), &ec));
}
template <class Clock, class Duration>
std::size_t sendmsg_until(int fd, const msghdr* message, int flags,
                          const std::chrono::time_point<Clock, Duration>& t) {
  return io_detail::delivered(io_detail::sendmsg(fd, message, flags, io_detail::deadline_at(t), nullptr));
}
template <class Clock, class Duration>
std::size_t sendmsg_until(int fd, const msghdr* message, int flags,
                          const std::chrono::time_point<Clock, Duration>& t, system::error_code& ec) {
  return io_detail::delivered(io_detail::sendmsg(fd, message, flags, io_detail::deadline_at(t), &ec));
}
///@}

}  // namespace io
}  // namespace quorl
