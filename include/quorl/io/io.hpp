// SPDX-License-Identifier: Apache-2.0
/// \file
/// quorl::io: blocking I/O calls that are interruption points, leave the
/// descriptor open and usable, lose no byte and leak no descriptor. This
/// header includes them all; docs/io.md tells the design.
///
/// Every call (read, readv, write, writev, recv, send, recvmsg, sendmsg,
/// accept, connect, poll, wait_readable, wait_writable) comes in six forms:
/// plain, _for(duration) and _until(time_point), each throwing or taking a
/// `system::error_code&`. They keep these rules:
///
/// - Interruption point honouring disable_interruption: a request pending at
/// \code
///   the call is delivered (thread_interrupted) before anything is
///   transferred; a request arriving while it waits ends it with
///   thread_interrupted, nothing transferred. Masked, or on a thread without a
///   record, it blocks as the system call does.
/// \endcode
/// - No data lost: a call that has transferred bytes (a write that wrote part
/// \code
///   of its buffers) when a request arrives returns the count and leaves the
///   request pending for the next interruption point; a descriptor that
///   accept accepted is always returned.
/// \endcode
/// - The descriptor's own mode is respected: on a descriptor in non-blocking
/// \code
///   mode (O_NONBLOCK, or MSG_DONTWAIT in `flags`) the call is the system
///   call: EAGAIN is reported, nothing waits.
/// \endcode
/// - Failures throw system::system_error whose code is the errno in
/// \code
///   system::generic_category() (the category of operating-system error
///   numbers), its message naming the call and the platform call that
///   failed; the error_code& forms report there instead and clear it on
///   success (thread_interrupted is thrown by both). A deadline that passes
///   with nothing transferred is ETIMEDOUT. EINTR is retried, never reported.
/// \endcode
/// - A read, write or socket transfer that finds its data waiting makes one
/// \code
///   system call; a call that must wait polls the descriptor beside the
///   thread's wake descriptor, which thread::interrupt() makes readable.
/// \endcode
///
/// The headers declare iovec, msghdr, pollfd and sockaddr without their
/// system headers: code that fills them includes <sys/uio.h>, <sys/socket.h>
/// or <poll.h>, in either order with these.
///
/// Thread-safety: as the system calls. A descriptor that has no per-call
/// non-blocking form (accept; read and write of terminals) is waited for and
/// then called blocking: a thread that shares it with other readers may lose
/// the data to them and then block in the system call.
#pragma once

#include "quorl/io/connection.hpp"
#include "quorl/io/poll.hpp"
#include "quorl/io/read_write.hpp"
#include "quorl/io/socket_io.hpp"
