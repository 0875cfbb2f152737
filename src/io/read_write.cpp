// SPDX-License-Identifier: Apache-2.0
// read, readv, write, writev: tried with RWF_NOWAIT first, the descriptor's
// own non-blocking form for one call.
#include "quorl/io/read_write.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include "io/call.hpp"

namespace quorl {
namespace io_detail {
namespace {

// preadv2/pwritev2 at the file position (offset -1) with RWF_NOWAIT; a
// descriptor that refuses the flag (a terminal) says EOPNOTSUPP.
long nowait_result(long r) noexcept {
  // The sentinel makes run_waiting poll first and then call in blocking mode, whereas -EAGAIN
  // leads to another RWF_NOWAIT attempt after the poll.
  return r < 0 && errno == EOPNOTSUPP ? no_nonblocking_form : result_of(r);
}

long read_attempt(int fd, const iovec* vectors, int count, attempt_mode mode) noexcept {
  if (mode == attempt_mode::nonblocking) return nowait_result(preadv2(fd, vectors, count, -1, RWF_NOWAIT));
  // A count of 0 must not come here, since `vectors` is dereferenced; it goes to readv.
  if (count == 1) return result_of(::read(fd, vectors->iov_base, vectors->iov_len));
  return result_of(::readv(fd, vectors, count));
}

// May write only part of the buffers; the gather_call in write_vectors goes on with the rest.
long write_attempt(int fd, const iovec* vectors, int count, attempt_mode mode) noexcept {
  if (mode == attempt_mode::nonblocking) return nowait_result(pwritev2(fd, vectors, count, -1, RWF_NOWAIT));
  if (count == 1) return result_of(::write(fd, vectors->iov_base, vectors->iov_len));
  return result_of(::writev(fd, vectors, count));
}

std::size_t read_vectors(int fd, const iovec* vectors, int count, const deadline& until, const char* name,
                         system::error_code* ec) {
  // The first successful read ends the call, even a short one: with 10 bytes available for a
  // 100-byte buffer the result is 10.
  auto call = single([=](attempt_mode mode) { return read_attempt(fd, vectors, count, mode); });
  failure f;
  // run fills `f` before finish reads it through its reference. A failure reported in `ec` returns
  // 0, as end of file does, so only `ec` tells them apart.
  return count_of(finish(run(fd, POLLIN, until, call, "read failed", f), f, name, ec), f);
}

std::size_t write_vectors(int fd, const iovec* vectors, int count, const deadline& until, const char* name,
                          system::error_code* ec) {
  // Repeats until everything is written. With buffers of 4 and 6 bytes and a first write of 5, the
  // cursor stands 1 byte into the second buffer, the next piece is its remaining 5 bytes, and the
  // result is 10. An error or deadline after some bytes moved returns the count so far instead of
  // a failure.
  auto call = gather(vectors, count, [=](attempt_mode mode, const iovec* piece, int pieces, bool) {
    return write_attempt(fd, piece, pieces, mode);
  });
  failure f;
  return count_of(finish(run(fd, POLLOUT, until, call, "write failed", f), f, name, ec), f);
}

}  // namespace

std::size_t read(int fd, void* buffer, std::size_t size, const deadline& until, system::error_code* ec) {
  const iovec one{buffer, size};
  return read_vectors(fd, &one, 1, until, "read", ec);
}

std::size_t readv(int fd, const iovec* vectors, int count, const deadline& until, system::error_code* ec) {
  return read_vectors(fd, vectors, count, until, "readv", ec);
}

std::size_t write(int fd, const void* buffer, std::size_t size, const deadline& until,
                  system::error_code* ec) {
  // iovec has no const form; the cast is sound because the write path only reads from the buffer.
  const iovec one{const_cast<void*>(buffer), size};
  return write_vectors(fd, &one, 1, until, "write", ec);
}

std::size_t writev(int fd, const iovec* vectors, int count, const deadline& until, system::error_code* ec) {
  return write_vectors(fd, vectors, count, until, "writev", ec);
}

}  // namespace io_detail
}  // namespace quorl
