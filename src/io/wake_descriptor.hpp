// Internal: the per-thread wake descriptor of quorl::io. An interruptible
// call that must wait polls it beside its own descriptor, registered in the
// thread's record (waiting_descriptor), and thread::interrupt() makes it
// readable: either the interrupter sees the registration or the thread sees
// the request, with no signal involved.
#pragma once

namespace quorl {
namespace io_detail {

// The calling thread's wake descriptor, made on first use: an eventfd,
// non-blocking and close-on-exec, closed when the thread ends and replaced in
// a forked child (which must not share its parent's). Returns it, or -errno
// when it cannot be made (then a later call tries again).
int own_wake_descriptor() noexcept;
// Makes `descriptor` readable. Called by interrupters under the target's
// state_mutex, which keeps the descriptor open meanwhile.
void signal_wake_descriptor(int descriptor) noexcept;
// Empties `descriptor` (a no-op when it is empty).
void drain_wake_descriptor(int descriptor) noexcept;

}  // namespace io_detail
}  // namespace quorl
