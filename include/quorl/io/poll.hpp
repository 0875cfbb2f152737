// SPDX-License-Identifier: Apache-2.0
/// \file
/// quorl::io::poll, wait_readable and wait_writable: readiness waits as
/// interruption points, for code that makes its own non-blocking calls; each
/// with _for(duration) and _until(time_point) forms, throwing or reporting in
/// an error_code. The rules every quorl::io call keeps are in quorl/io/io.hpp.
#pragma once

#include <chrono>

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
QUORL_API int poll(pollfd* fds, nfds_t count, const deadline& until, system::error_code* ec);
QUORL_API int wait_readable(int fd, const deadline& until, system::error_code* ec);
QUORL_API int wait_writable(int fd, const deadline& until, system::error_code* ec);

}  // namespace io_detail

namespace io {

///@{
/// Waits until one of the `count` entries of `fds` is ready, as poll(2):
/// returns the number of ready entries (never 0: a deadline that passes is
/// ETIMEDOUT) with their revents set.
/// The forms as io.hpp says: `d` or `t` is a deadline (one that passes with
/// nothing done is ETIMEDOUT); `ec` receives a failure instead of an exception.
inline int poll(pollfd* fds, nfds_t count) {
  return io_detail::delivered(io_detail::poll(fds, count, io_detail::no_deadline(), nullptr));
}
inline int poll(pollfd* fds, nfds_t count, system::error_code& ec) {
  return io_detail::delivered(io_detail::poll(fds, count, io_detail::no_deadline(), &ec));
}
template <class Rep, class Period>
int poll_for(pollfd* fds, nfds_t count, const std::chrono::duration<Rep, Period>& d) {
  return io_detail::delivered(io_detail::poll(fds, count, io_detail::deadline_after(d), nullptr));
}
template <class Rep, class Period>
int poll_for(pollfd* fds, nfds_t count, const std::chrono::duration<Rep, Period>& d, system::error_code& ec) {
  return io_detail::delivered(io_detail::poll(fds, count, io_detail::deadline_after(d), &ec));
}
template <class Clock, class Duration>
int poll_until(pollfd* fds, nfds_t count, const std::chrono::time_point<Clock, Duration>& t) {
  return io_detail::delivered(io_detail::poll(fds, count, io_detail::deadline_at(t), nullptr));
}
template <class Clock, class Duration>
int poll_until(pollfd* fds, nfds_t count, const std::chrono::time_point<Clock, Duration>& t,
               system::error_code& ec) {
  return io_detail::delivered(io_detail::poll(fds, count, io_detail::deadline_at(t), &ec));
}
///@}

///@{
/// Waits until `fd` is readable (or has an error or hang-up), for code that
/// makes its own non-blocking calls. EBADF when `fd` is not open.
/// The forms as io.hpp says: `d` or `t` is a deadline (one that passes with
/// nothing done is ETIMEDOUT); `ec` receives a failure instead of an exception.
inline void wait_readable(int fd) {
  io_detail::delivered(io_detail::wait_readable(fd, io_detail::no_deadline(), nullptr));
}
inline void wait_readable(int fd, system::error_code& ec) {
  io_detail::delivered(io_detail::wait_readable(fd, io_detail::no_deadline(), &ec));
}
template <class Rep, class Period>
void wait_readable_for(int fd, const std::chrono::duration<Rep, Period>& d) {
  io_detail::delivered(io_detail::wait_readable(fd, io_detail::deadline_after(d), nullptr));
}
template <class Rep, class Period>
void wait_readable_for(int fd, const std::chrono::duration<Rep, Period>& d, system::error_code& ec) {
  io_detail::delivered(io_detail::wait_readable(fd, io_detail::deadline_after(d), &ec));
}
template <class Clock, class Duration>
void wait_readable_until(int fd, const std::chrono::time_point<Clock, Duration>& t) {
  io_detail::delivered(io_detail::wait_readable(fd, io_detail::deadline_at(t), nullptr));
}
template <class Clock, class Duration>
void wait_readable_until(int fd, const std::chrono::time_point<Clock, Duration>& t, system::error_code& ec) {
  io_detail::delivered(io_detail::wait_readable(fd, io_detail::deadline_at(t), &ec));
}
///@}

///@{
/// Waits until `fd` is writable (or has an error or hang-up).
/// The forms as io.hpp says: `d` or `t` is a deadline (one that passes with
/// nothing done is ETIMEDOUT); `ec` receives a failure instead of an exception.
inline void wait_writable(int fd) {
  io_detail::delivered(io_detail::wait_writable(fd, io_detail::no_deadline(), nullptr));
}
inline void wait_writable(int fd, system::error_code& ec) {
  io_detail::delivered(io_detail::wait_writable(fd, io_detail::no_deadline(), &ec));
}
template <class Rep, class Period>
void wait_writable_for(int fd, const std::chrono::duration<Rep, Period>& d) {
  io_detail::delivered(io_detail::wait_writable(fd, io_detail::deadline_after(d), nullptr));
}
template <class Rep, class Period>
void wait_writable_for(int fd, const std::chrono::duration<Rep, Period>& d, system::error_code& ec) {
  io_detail::delivered(io_detail::wait_writable(fd, io_detail::deadline_after(d), &ec));
}
template <class Clock, class Duration>
void wait_writable_until(int fd, const std::chrono::time_point<Clock, Duration>& t) {
  io_detail::delivered(io_detail::wait_writable(fd, io_detail::deadline_at(t), nullptr));
}
template <class Clock, class Duration>
void wait_writable_until(int fd, const std::chrono::time_point<Clock, Duration>& t, system::error_code& ec) {
  io_detail::delivered(io_detail::wait_writable(fd, io_detail::deadline_at(t), &ec));
}
///@}

}  // namespace io
}  // namespace quorl
