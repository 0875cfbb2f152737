// SPDX-License-Identifier: Apache-2.0
/// \file
/// quorl::io::accept and connect: making connections as interruption points,
/// each with _for(duration) and _until(time_point) forms, throwing or
/// reporting in an error_code. The rules every quorl::io call keeps are in
/// quorl/io/io.hpp.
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
QUORL_API int accept(int fd, sockaddr* address, socklen_t* length, int flags, const deadline& until,
                     system::error_code* ec);
QUORL_API int connect(int fd, const sockaddr* address, socklen_t length, const deadline& until,
                      system::error_code* ec);

}  // namespace io_detail

namespace io {

///@{
/// Accepts a connection, as accept4(2) with `flags` (SOCK_NONBLOCK,
/// SOCK_CLOEXEC): returns the new descriptor (-1 with `ec` on failure). An
/// accepted descriptor is always returned, whatever the timing of a request.
/// The forms as io.hpp says: `d` or `t` is a deadline (one that passes with
/// nothing done is ETIMEDOUT); `ec` receives a failure instead of an exception.
inline int accept(int fd, sockaddr* address, socklen_t* length, int flags) {
  return io_detail::delivered(
      io_detail::accept(fd, address, length, flags, io_detail::no_deadline(), nullptr));
}
inline int accept(int fd, sockaddr* address, socklen_t* length, int flags, system::error_code& ec) {
  return io_detail::delivered(io_detail::accept(fd, address, length, flags, io_detail::no_deadline(), &ec));
}
template <class Rep, class Period>
int accept_for(int fd, sockaddr* address, socklen_t* length, int flags,
               const std::chrono::duration<Rep, Period>& d) {
  return io_detail::delivered(
      io_detail::accept(fd, address, length, flags, io_detail::deadline_after(d), nullptr));
}
template <class Rep, class Period>
int accept_for(int fd, sockaddr* address, socklen_t* length, int flags,
               const std::chrono::duration<Rep, Period>& d, system::error_code& ec) {
  return io_detail::delivered(
      io_detail::accept(fd, address, length, flags, io_detail::deadline_after(d), &ec));
}
template <class Clock, class Duration>
int accept_until(int fd, sockaddr* address, socklen_t* length, int flags,
                 const std::chrono::time_point<Clock, Duration>& t) {
  return io_detail::delivered(
      io_detail::accept(fd, address, length, flags, io_detail::deadline_at(t), nullptr));
}
template <class Clock, class Duration>
int accept_until(int fd, sockaddr* address, socklen_t* length, int flags,
                 const std::chrono::time_point<Clock, Duration>& t, system::error_code& ec) {
  return io_detail::delivered(io_detail::accept(fd, address, length, flags, io_detail::deadline_at(t), &ec));
}
///@}

///@{
/// Connects `fd` to `address`, as connect(2) on a blocking socket. For the
/// moment of the connect(2) call the socket is switched to non-blocking mode.
/// An interrupted or expired connect leaves the attempt in progress: a second
/// connect waits for it (EALREADY), or reports EISCONN once it has completed.
/// The forms as io.hpp says: `d` or `t` is a deadline (one that passes with
/// nothing done is ETIMEDOUT); `ec` receives a failure instead of an exception.
inline void connect(int fd, const sockaddr* address, socklen_t length) {
  io_detail::delivered(io_detail::connect(fd, address, length, io_detail::no_deadline(), nullptr));
}
inline void connect(int fd, const sockaddr* address, socklen_t length, system::error_code& ec) {
  io_detail::delivered(io_detail::connect(fd, address, length, io_detail::no_deadline(), &ec));
}
template <class Rep, class Period>
void connect_for(int fd, const sockaddr* address, socklen_t length,
                 const std::chrono::duration<Rep, Period>& d) {
  io_detail::delivered(io_detail::connect(fd, address, length, io_detail::deadline_after(d), nullptr));
}
template <class Rep, class Period>
void connect_for(int fd, const sockaddr* address, socklen_t length,
                 const std::chrono::duration<Rep, Period>& d, system::error_code& ec) {
  io_detail::delivered(io_detail::connect(fd, address, length, io_detail::deadline_after(d), &ec));
}
template <class Clock, class Duration>
void connect_until(int fd, const sockaddr* address, socklen_t length,
                   const std::chrono::time_point<Clock, Duration>& t) {
  io_detail::delivered(io_detail::connect(fd, address, length, io_detail::deadline_at(t), nullptr));
}
template <class Clock, class Duration>
void connect_until(int fd, const sockaddr* address, socklen_t length,
                   const std::chrono::time_point<Clock, Duration>& t, system::error_code& ec) {
  io_detail::delivered(io_detail::connect(fd, address, length, io_detail::deadline_at(t), &ec));
}
///@}

}  // namespace io
}  // namespace quorl
