// SPDX-License-Identifier: Apache-2.0
/// \file
/// The thread dump: every running thread with what it is blocked in, as text
/// for people (one block per thread, grouped by pool and scope) or as JSON
/// for tools; and a dump on a signal, for a process that hangs.
#pragma once

#include <iosfwd>
#include <vector>

#include "quorl/debug/threads.hpp"
#include "quorl/detail/config.hpp"

namespace quorl {
namespace debug {

/// Writes `snapshot` (default: threads() now) as text: a heading, then the
/// threads of each pool and scope under the group's heading, then the
/// others, one block each:
///
/// ```
/// thread 7f2a3c1ff640 tid 4242 "worker" [blocked: mutex, 3.012s]
///     on 0x5612a08c2ec0 "accounts" held by thread 7f2a3b9fe640 tid 4243
///     interruption enabled, none pending
/// ```
///
/// Throws what the stream throws and std::bad_alloc. Not an interruption point.
QUORL_API void dump(std::ostream& out);
/// dump(out), of a snapshot taken before.
QUORL_API void dump(std::ostream& out, const std::vector<thread_info>& snapshot);
/// One thread's block, as dump writes it.
QUORL_API void print(std::ostream& out, const thread_info& thread);

/// The same as one JSON object: {"threads": [{"id": "7f2a3c1ff640",
/// "platform_id": 4242, "name": "worker", "blocked": true, "wait": {"kind":
/// "mutex", "object": "0x5612a08c2ec0", "label": "accounts", "seconds":
/// 3.012, "holder": "7f2a3b9fe640", "holder_platform_id": 4243},
/// "interruption_pending": false, "interruption_enabled": true, "group":
/// {"kind": "pool", "object": "0x..."}}, ...]}. "wait" and "group" only
/// where they apply.
QUORL_API void dump_json(std::ostream& out);
/// dump_json(out), of a snapshot taken before.
QUORL_API void dump_json(std::ostream& out, const std::vector<thread_info>& snapshot);

/// From now on, delivering `signal` to the process writes a dump to the
/// descriptor `fd`. The handler only wakes a helper thread (one write to a
/// pipe, async-signal-safe); the helper takes the snapshot and writes the
/// text. Calling it again for the same signal changes the descriptor. Off
/// unless called. Throws thread_resource_error when the pipe, the helper or
/// the handler cannot be set up (then the signal's disposition is as
/// before), invalid_thread_argument (EINVAL) for a signal out of range.
QUORL_API void dump_on_signal(int signal, int fd = 2);
/// dump_on_signal(SIGQUIT, 2): SIGQUIT writes the dump to standard error.
/// An overload rather than a default argument, so that this header needs
/// no `<csignal>`.
QUORL_API void dump_on_signal();

}  // namespace debug
}  // namespace quorl
