// SPDX-License-Identifier: Apache-2.0
// The interruption of a running step (see continuation.hpp).
#include "quorl/future/detail/continuation.hpp"

namespace quorl {
namespace detail {

bool running_step::interrupt(shared_ptr<thread_data_base>& callbacks_due) {
  if (runner == nullptr || runner->keep_alive) return false;
  if (runner->post_interruption()) callbacks_due = runner->shared_from_this();
  interrupted = true;
  return true;
}

void running_step::discard_pending_interruption() noexcept {
  thread_data_base* const self = get_current_thread_data();
  if (self != nullptr) self->take_interruption();
}

}  // namespace detail
}  // namespace quorl
