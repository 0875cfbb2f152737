// SPDX-License-Identifier: Apache-2.0
/// \file
/// quorl::io::read, readv, write, writev: the reads and writes of any
/// descriptor (pipe, socket, terminal, file) as interruption points, each with
/// _for(duration) and _until(time_point) forms, throwing or reporting in an
/// error_code. The rules every quorl::io call keeps are in quorl/io/io.hpp.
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
QUORL_API std::size_t read(int fd, void* buffer, std::size_t size, const deadline& until,
                           system::error_code* ec);
QUORL_API std::size_t readv(int fd, const iovec* vectors, int count, const deadline& until,
                            system::error_code* ec);
QUORL_API std::size_t write(int fd, const void* buffer, std::size_t size, const deadline& until,
                            system::error_code* ec);
QUORL_API std::size_t writev(int fd, const iovec* vectors, int count, const deadline& until,
                             system::error_code* ec);

}  // namespace io_detail

namespace io {

///@{
/// Reads up to `size` bytes into `buffer`, as read(2): returns once some have
/// arrived (0 at end of file).
/// The forms as io.hpp says: `d` or `t` is a deadline (one that passes with
/// nothing done is ETIMEDOUT); `ec` receives a failure instead of an exception.
inline std::size_t read(int fd, void* buffer, std::size_t size) {
  return io_detail::delivered(io_detail::read(fd, buffer, size, io_detail::no_deadline(), nullptr));
}
inline std::size_t read(int fd, void* buffer, std::size_t size, system::error_code& ec) {
  return io_detail::delivered(io_detail::read(fd, buffer, size, io_detail::no_deadline(), &ec));
}
template <class Rep, class Period>
std::size_t read_for(int fd, void* buffer, std::size_t size, const std::chrono::duration<Rep, Period>& d) {
  return io_detail::delivered(io_detail::read(fd, buffer, size, io_detail::deadline_after(d), nullptr));
}
template <class Rep, class Period>
std::size_t read_for(int fd, void* buffer, std::size_t size, const std::chrono::duration<Rep, Period>& d,
                     system::error_code& ec) {
  return io_detail::delivered(io_detail::read(fd, buffer, size, io_detail::deadline_after(d), &ec));
}
template <class Clock, class Duration>
std::size_t read_until(int fd, void* buffer, std::size_t size,
                       const std::chrono::time_point<Clock, Duration>& t) {
  return io_detail::delivered(io_detail::read(fd, buffer, size, io_detail::deadline_at(t), nullptr));
}
template <class Clock, class Duration>
std::size_t read_until(int fd, void* buffer, std::size_t size,
                       const std::chrono::time_point<Clock, Duration>& t, system::error_code& ec) {
  return io_detail::delivered(io_detail::read(fd, buffer, size, io_detail::deadline_at(t), &ec));
}
///@}

///@{
/// Reads into the `count` buffers of `vectors`, as readv(2).
/// The forms as io.hpp says: `d` or `t` is a deadline (one that passes with
/// nothing done is ETIMEDOUT); `ec` receives a failure instead of an exception.
inline std::size_t readv(int fd, const iovec* vectors, int count) {
  return io_detail::delivered(io_detail::readv(fd, vectors, count, io_detail::no_deadline(), nullptr));
}
inline std::size_t readv(int fd, const iovec* vectors, int count, system::error_code& ec) {
  return io_detail::delivered(io_detail::readv(fd, vectors, count, io_detail::no_deadline(), &ec));
}
template <class Rep, class Period>
std::size_t readv_for(int fd, const iovec* vectors, int count, const std::chrono::duration<Rep, Period>& d) {
  return io_detail::delivered(io_detail::readv(fd, vectors, count, io_detail::deadline_after(d), nullptr));
}
template <class Rep, class Period>
std::size_t readv_for(int fd, const iovec* vectors, int count, const std::chrono::duration<Rep, Period>& d,
                      system::error_code& ec) {
  return io_detail::delivered(io_detail::readv(fd, vectors, count, io_detail::deadline_after(d), &ec));
}
template <class Clock, class Duration>
std::size_t readv_until(int fd, const iovec* vectors, int count,
                        const std::chrono::time_point<Clock, Duration>& t) {
  return io_detail::delivered(io_detail::readv(fd, vectors, count, io_detail::deadline_at(t), nullptr));
}
template <class Clock, class Duration>
std::size_t readv_until(int fd, const iovec* vectors, int count,
                        const std::chrono::time_point<Clock, Duration>& t, system::error_code& ec) {
  return io_detail::delivered(io_detail::readv(fd, vectors, count, io_detail::deadline_at(t), &ec));
}
///@}

///@{
/// Writes the `size` bytes of `buffer`, as write(2) to a blocking descriptor:
/// returns once all are written, or fewer when a request, the deadline or an
/// error arrives after some were (the request stays pending).
/// The forms as io.hpp says: `d` or `t` is a deadline (one that passes with
/// nothing done is ETIMEDOUT); `ec` receives a failure instead of an exception.
inline std::size_t write(int fd, const void* buffer, std::size_t size) {
  return io_detail::delivered(io_detail::write(fd, buffer, size, io_detail::no_deadline(), nullptr));
}
inline std::size_t write(int fd, const void* buffer, std::size_t size, system::error_code& ec) {
  return io_detail::delivered(io_detail::write(fd, buffer, size, io_detail::no_deadline(), &ec));
}
template <class Rep, class Period>
std::size_t write_for(int fd, const void* buffer, std::size_t size,
                      const std::chrono::duration<Rep, Period>& d) {
  return io_detail::delivered(io_detail::write(fd, buffer, size, io_detail::deadline_after(d), nullptr));
}
template <class Rep, class Period>
std::size_t write_for(int fd, const void* buffer, std::size_t size,
                      const std::chrono::duration<Rep, Period>& d, system::error_code& ec) {
  return io_detail::delivered(io_detail::write(fd, buffer, size, io_detail::deadline_after(d), &ec));
}
template <class Clock, class Duration>
std::size_t write_until(int fd, const void* buffer, std::size_t size,
                        const std::chrono::time_point<Clock, Duration>& t) {
  return io_detail::delivered(io_detail::write(fd, buffer, size, io_detail::deadline_at(t), nullptr));
}
template <class Clock, class Duration>
std::size_t write_until(int fd, const void* buffer, std::size_t size,
                        const std::chrono::time_point<Clock, Duration>& t, system::error_code& ec) {
  return io_detail::delivered(io_detail::write(fd, buffer, size, io_detail::deadline_at(t), &ec));
}
///@}

///@{
/// Writes the `count` buffers of `vectors` in order, as writev(2); the rule
/// for fewer bytes is write's.
/// The forms as io.hpp says: `d` or `t` is a deadline (one that passes with
/// nothing done is ETIMEDOUT); `ec` receives a failure instead of an exception.
inline std::size_t writev(int fd, const iovec* vectors, int count) {
  return io_detail::delivered(io_detail::writev(fd, vectors, count, io_detail::no_deadline(), nullptr));
}
inline std::size_t writev(int fd, const iovec* vectors, int count, system::error_code& ec) {
  return io_detail::delivered(io_detail::writev(fd, vectors, count, io_detail::no_deadline(), &ec));
}
template <class Rep, class Period>
std::size_t writev_for(int fd, const iovec* vectors, int count, const std::chrono::duration<Rep, Period>& d) {
  return io_detail::delivered(io_detail::writev(fd, vectors, count, io_detail::deadline_after(d), nullptr));
}
template <class Rep, class Period>
std::size_t writev_for(int fd, const iovec* vectors, int count, const std::chrono::duration<Rep, Period>& d,
                       system::error_code& ec) {
  return io_detail::delivered(io_detail::writev(fd, vectors, count, io_detail::deadline_after(d), &ec));
}
template <class Clock, class Duration>
std::size_t writev_until(int fd, const iovec* vectors, int count,
                         const std::chrono::time_point<Clock, Duration>& t) {
  return io_detail::delivered(io_detail::writev(fd, vectors, count, io_detail::deadline_at(t), nullptr));
}
template <class Clock, class Duration>
std::size_t writev_until(int fd, const iovec* vectors, int count,
                         const std::chrono::time_point<Clock, Duration>& t, system::error_code& ec) {
  return io_detail::delivered(io_detail::writev(fd, vectors, count, io_detail::deadline_at(t), &ec));
}
///@}

}  // namespace io
}  // namespace quorl
