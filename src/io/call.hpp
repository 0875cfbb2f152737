// SPDX-License-Identifier: Apache-2.0
// Internal: the one path of every transferring call (read, readv, write,
// writev, recv, send, recvmsg, sendmsg, accept).
//
// A call is tried without waiting first (RWF_NOWAIT, MSG_DONTWAIT), so one
// that finds its data costs one system call. When it would block, the
// descriptor's mode is read once: in non-blocking mode the call reports
// EAGAIN; otherwise the descriptor is polled beside the wake descriptor and
// the call tried again. One that is ready and still would block is looked
// at: a regular file or block device (whose RWF_NOWAIT read fails while its
// data is not cached) never waits, and is called blocking. A thread that
// cannot be interrupted and has no deadline makes the plain blocking call
// (after the attempt without waiting when it has a record: the first
// attempt looks at nothing but the pending flag).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>

#include "io/readiness.hpp"
#include "quorl/interruption/detail/pending_request.hpp"

namespace quorl {
namespace io_detail {

enum class attempt_mode { blocking, nonblocking };

// What a non-blocking attempt returns on a descriptor without a per-call
// non-blocking form: the call is made blocking once the descriptor is ready.
constexpr long no_nonblocking_form = LONG_MIN;

// The result of a system call as attempts give it: the count, or -errno.
inline long result_of(long r) noexcept { return r < 0 ? -errno : r; }

// A call that completes with its first successful system call.
template <class Attempt>
struct single_call {
  Attempt attempt;
  long result = 0;
  long operator()(attempt_mode mode) { return attempt(mode); }
  bool advance(long count) {
    result = count;
    return true;
  }
  bool progressed() const { return false; }
};

template <class Attempt>
single_call<Attempt> single(Attempt attempt) {
  return single_call<Attempt>{attempt};
}

// The part of an array of buffers not yet transferred: the rest of a partly
// transferred buffer alone, then the buffers after it.
class iovec_cursor {
 public:
  iovec_cursor(const iovec* vectors, int count) : rest(vectors), left(count) { skip_empty(); }
  // The next contiguous piece, `*count` buffers.
  const iovec* piece(int* count) {
    if (offset == 0) {
      *count = left;
      return rest;
    }
    head = iovec{static_cast<char*>(rest->iov_base) + offset, rest->iov_len - offset};
    *count = 1;
    return &head;
  }
  // Moves past `n` transferred bytes; true when nothing is left.
  bool advance(std::size_t n) {
    while (left > 0 && n > 0) {
      const std::size_t in_head = rest->iov_len - offset;
      if (n < in_head) {
        offset += n;
        return false;
      }
      n -= in_head;
      offset = 0;
      ++rest;
      --left;
    }
    skip_empty();
    return left == 0;
  }

 private:
  void skip_empty() {
    while (left > 0 && rest->iov_len == 0) {
      ++rest;
      --left;
    }
  }
  const iovec* rest;
  int left;
  std::size_t offset = 0;  // bytes of *rest already transferred
  iovec head{};
};

// A call that transfers all its buffers, as a write to a blocking descriptor
// does: `attempt(mode, piece, count, continuing)` transfers part of the rest
// (`continuing`: some bytes have been transferred already).
template <class Attempt>
struct gather_call {
  Attempt attempt;
  iovec_cursor cursor;
  long result = 0;
  long operator()(attempt_mode mode) {
    int count = 0;
    const iovec* const piece = cursor.piece(&count);
    return attempt(mode, piece, count, result > 0);
  }
  bool advance(long count) {
    result += count;
    return count == 0 || cursor.advance(static_cast<std::size_t>(count));
  }
  bool progressed() const { return result > 0; }
};

template <class Attempt>
gather_call<Attempt> gather(const iovec* vectors, int count, Attempt attempt) {
  return gather_call<Attempt>{attempt, iovec_cursor(vectors, count)};
}

// Whether `fd` is in non-blocking mode; false with `f` set when it cannot be
// told (EBADF).
inline bool read_mode(int fd, bool& non_blocking, failure& f) noexcept {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) f = {errno, "fcntl failed"};
  non_blocking = flags >= 0 && (flags & O_NONBLOCK) != 0;
  return flags >= 0;
}

// Whether `fd` never waits (a regular file or block device, always ready
// for poll, whose RWF_NOWAIT attempt fails while its data is not cached).
inline bool never_waits(int fd) noexcept {
  struct stat status {};
  return fstat(fd, &status) == 0 && (S_ISREG(status.st_mode) || S_ISBLK(status.st_mode));
}

// Whether an attempt's result `r` says that the call would have to wait.
inline bool would_block(long r) noexcept {
  return r == -EAGAIN || r == -EWOULDBLOCK || r == no_nonblocking_form;
}

// What run_waiting is given when no attempt has been made yet.
constexpr long not_attempted = LONG_MIN + 1;

// The rest of run() after its first attempt returned `r` (not_attempted:
// none made): waits for `events` between attempts. Out of line, so that a
// call that finds its data pays for none of this.
template <class Call>
[[gnu::noinline]] long run_waiting(int fd, short events, const deadline& until, Call& call,
                                   const char* failed, failure& f, long r) {
  detail::thread_data_base* const record = interruptible_record();
  const bool plain = record == nullptr && until.point.is_none();
  // A request that came before the first attempt, when that attempt moved
  // nothing; once bytes moved, it stays pending and the wait delivers it
  // as the end of the call.
  if (!plain && !call.progressed() && take_pending(record, f)) return -1;
  attempt_mode steady = plain ? attempt_mode::blocking : attempt_mode::nonblocking;
  // A plain call's first attempt did not wait: it is made again, blocking.
  if (plain && would_block(r)) r = not_attempted;
  attempt_mode mode = steady;
  deadline left = until;
  bool mode_known = false;  // the descriptor's O_NONBLOCK has been read
  bool was_ready = false;   // a poll said ready, and the attempt still would block
  for (;; r = not_attempted) {
    if (r == not_attempted) {
      do {
        r = call(mode);
      } while (r == -EINTR);
      mode = steady;
      if (r >= 0) {
        if (call.advance(r)) return call.result;
        continue;
      }
    }
    if (!would_block(r) || steady == attempt_mode::blocking) {
      if (call.progressed()) return call.result;
      f = {static_cast<int>(-r), failed};
      return -1;
    }
    if (!mode_known) {
      mode_known = true;
      bool non_blocking = false;
      if (!read_mode(fd, non_blocking, f)) return call.progressed() ? call.result : -1;
      if (non_blocking && r == no_nonblocking_form) {
        steady = mode = attempt_mode::blocking;
        continue;
      }
      if (non_blocking) {
        if (call.progressed()) return call.result;
        f = {EAGAIN, failed};
        return -1;
      }
    } else if (was_ready && never_waits(fd)) {
      steady = mode = attempt_mode::blocking;
      continue;
    }
    pollfd fds[2] = {pollfd{fd, events, 0}, pollfd{}};
    switch (wait_ready(fds, 1, record, left, f)) {
      case readiness::ready:
        if (r == no_nonblocking_form) mode = attempt_mode::blocking;
        was_ready = true;
        break;
      case readiness::interrupted:
        if (call.progressed()) return call.result;  // the request stays pending
        take_pending(record, f);
        return -1;
      case readiness::timed_out:
        if (call.progressed()) return call.result;
        f = {ETIMEDOUT, "deadline passed"};
        return -1;
      case readiness::failed:
        return call.progressed() ? call.result : -1;
    }
  }
}

// Runs `call` on `fd`, waiting for `events` between attempts: returns the
// call's result, or -1 with `f` set (nothing transferred; a taken request
// included). `failed` names the system call for its failures ("read
// failed").
//
// The first attempt costs one thread-local load and a branch before the
// system call: a thread whose record is cached and has no request pending
// tries at once, without waiting. Every other case (no record, a request
// pending, a masked thread, an attempt that would block) goes to
// run_waiting, which sorts them out.
template <class Call>
long run(int fd, short events, const deadline& until, Call& call, const char* failed, failure& f) {
  const std::atomic<bool>* const pending = detail::current_pending_flag;
  // Relaxed: a request this misses was made concurrently with the call; the
  // wait or the next interruption point delivers it.
  if (pending == nullptr || pending->load(std::memory_order_relaxed))
    return run_waiting(fd, events, until, call, failed, f, not_attempted);
  long r = 0;
  do {
    r = call(attempt_mode::nonblocking);
  } while (r == -EINTR);
  if (r >= 0 && call.advance(r)) return call.result;
  return run_waiting(fd, events, until, call, failed, f, r < 0 ? r : not_attempted);
}

// A call that asked not to wait (MSG_DONTWAIT): the system call once, still
// an interruption point.
template <class Call>
long run_nonblocking(Call& call, const char* failed, failure& f) {
  if (take_pending(interruptible_record(), f)) return -1;
  long r = 0;
  do {
    r = call(attempt_mode::blocking);
  } while (r == -EINTR);
  if (r < 0) f = {static_cast<int>(-r), failed};
  return r < 0 ? -1 : r;
}

// Reports `f` when `r` is negative (else clears `ec`); returns `r`.
inline long finish(long r, const failure& f, const char* call, system::error_code* ec) {
  if (r >= 0 && ec == nullptr) return r;  // nothing to report: no call out
  report(r < 0 ? f : failure{}, call, ec);
  return r;
}

// A count as the calls return it: 0 on failure, interrupted_count for a
// taken request.
inline std::size_t count_of(long r, const failure& f) noexcept {
  if (f.interrupted) return interrupted_count;
  return r < 0 ? 0 : static_cast<std::size_t>(r);
}

}  // namespace io_detail
}  // namespace quorl
