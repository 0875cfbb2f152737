// Internal: the one path of every transferring call (read, readv, write,
// writev, recv, send, recvmsg, sendmsg, accept).
//
// A call is tried without waiting first (RWF_NOWAIT, MSG_DONTWAIT), so one
// that finds its data costs one system call. When it would block, the
// descriptor is looked at once: in non-blocking mode the call reports
// EAGAIN; a regular file or block device never waits and is called
// blocking; anything else is polled beside the wake descriptor and tried
// again. A thread that cannot be interrupted and has no deadline makes the
// plain blocking call.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <cerrno>
#include <climits>
#include <cstddef>

#include "io/readiness.hpp"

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

enum class descriptor_kind { waits, non_blocking, never_waits };

// How `fd` behaves when a call on it would block; false with `f` set when
// it cannot be told (EBADF).
inline bool classify(int fd, descriptor_kind& kind, failure& f) noexcept {
  const int flags = fcntl(fd, F_GETFL);
  struct stat status {};
  if (flags < 0 || fstat(fd, &status) != 0) {
    f = {errno, flags < 0 ? "fcntl failed" : "fstat failed"};
    return false;
  }
  if ((flags & O_NONBLOCK) != 0) {
    kind = descriptor_kind::non_blocking;
  } else if (S_ISREG(status.st_mode) || S_ISBLK(status.st_mode)) {
    kind = descriptor_kind::never_waits;
  } else {
    kind = descriptor_kind::waits;
  }
  return true;
}

// Runs `call` on `fd`, waiting for `events` between attempts: returns the
// call's result, or -1 with `f` set (nothing transferred). `failed` names
// the system call for its failures ("read failed").
template <class Call>
long run(int fd, short events, const deadline& until, Call& call, const char* failed, failure& f) {
  detail::thread_data_base* const record = interruptible_record();
  const bool plain = record == nullptr && !until.bounded;
  if (!plain) deliver_pending(record);
  attempt_mode steady = plain ? attempt_mode::blocking : attempt_mode::nonblocking;
  attempt_mode mode = steady;
  deadline left = until;
  bool classified = false;
  for (;;) {
    long r = 0;
    do {
      r = call(mode);
    } while (r == -EINTR);
    mode = steady;
    if (r >= 0) {
      if (call.advance(r)) return call.result;
      continue;
    }
    const bool blocks = r == -EAGAIN || r == -EWOULDBLOCK || r == no_nonblocking_form;
    if (!blocks || steady == attempt_mode::blocking) {
      if (call.progressed()) return call.result;
      f = {static_cast<int>(-r), failed};
      return -1;
    }
    if (!classified) {
      classified = true;
      descriptor_kind kind = descriptor_kind::waits;
      if (!classify(fd, kind, f)) return call.progressed() ? call.result : -1;
      if (kind == descriptor_kind::never_waits || (kind == descriptor_kind::non_blocking && r == no_nonblocking_form)) {
        steady = mode = attempt_mode::blocking;
        continue;
      }
      if (kind == descriptor_kind::non_blocking) {
        if (call.progressed()) return call.result;
        f = {EAGAIN, failed};
        return -1;
      }
    }
    pollfd fds[2] = {pollfd{fd, events, 0}, pollfd{}};
    switch (wait_ready(fds, 1, record, left, f)) {
      case readiness::ready:
        if (r == no_nonblocking_form) mode = attempt_mode::blocking;
        break;
      case readiness::interrupted:
        if (call.progressed()) return call.result;  // the request stays pending
        deliver_pending(record);
        break;  // not reached: a pending request is delivered
      case readiness::timed_out:
        if (call.progressed()) return call.result;
        f = {ETIMEDOUT, "deadline passed"};
        return -1;
      case readiness::failed:
        return call.progressed() ? call.result : -1;
    }
  }
}

// A call that asked not to wait (MSG_DONTWAIT): the system call once, still
// an interruption point.
template <class Call>
long run_nonblocking(Call& call, const char* failed, failure& f) {
  deliver_pending(interruptible_record());
  long r = 0;
  do {
    r = call(attempt_mode::blocking);
  } while (r == -EINTR);
  if (r < 0) f = {static_cast<int>(-r), failed};
  return r < 0 ? -1 : r;
}

// Reports `f` when `r` is negative (else clears `ec`); returns `r`.
inline long finish(long r, const failure& f, const char* call, system::error_code* ec) {
  report(r < 0 ? f : failure{}, call, ec);
  return r;
}

// A count as the calls return it: 0 on failure.
inline std::size_t count_of(long r) noexcept { return r < 0 ? 0 : static_cast<std::size_t>(r); }

}  // namespace io_detail
}  // namespace quorl
