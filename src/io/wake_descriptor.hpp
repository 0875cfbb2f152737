// SPDX-License-Identifier: Apache-2.0
// Internal: the per-thread wake descriptor of quorl::io. An interruptible
// call that must wait polls it beside its own descriptor, registered in the
// thread's record (waiting_descriptor), and thread::interrupt() makes it
// readable: either the interrupter sees the registration or the thread sees
// the request, with no signal involved.
//
// Lifetime: an interrupter takes the registration (an exchange with -1) and
// writes the descriptor under the target's state_mutex; the thread
// unregisters without that lock, by the same exchange. A thread that gets
// its own descriptor back knows that no interrupter saw the registration,
// so nothing was or will be written; one that finds it taken notes that the
// writer may still be on its way (the descriptor gets one count, which the
// next wait drains), and the descriptor is closed at the thread's end only
// after holding state_mutex once.
#pragma once

#include "quorl/thread/detail/thread_data.hpp"

namespace quorl {
namespace io_detail {

// The wake descriptor of the calling thread, whose record is `record`, made
// on first use: an eventfd, non-blocking and close-on-exec, closed by an exit
// function of the thread and replaced in a forked child (which must not
// share its parent's). Returns it, or -errno when it cannot be made (then a
// later call tries again).
int own_wake_descriptor(detail::thread_data_base& record) noexcept;
// Notes that an interrupter of the calling thread took its registration: it
// has written, or may still write, its wake descriptor.
void note_late_writer() noexcept;
// Empties the calling thread's wake descriptor `descriptor` if an
// interrupter has written it since the last call.
void drain_written(int descriptor) noexcept;
// Makes `descriptor` readable. Called by interrupters under the target's
// state_mutex, which keeps the descriptor open meanwhile.
void signal_wake_descriptor(int descriptor) noexcept;
// Empties `descriptor` (a no-op when it is empty).
void drain_wake_descriptor(int descriptor) noexcept;

}  // namespace io_detail
}  // namespace quorl
