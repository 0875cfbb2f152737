// SPDX-License-Identifier: Apache-2.0
// The runner of ready steps and the interruption of a running step (see
// continuation.hpp).
#include "quorl/future/detail/continuation.hpp"

namespace quorl {
namespace detail {

// Lowers the depth only after run() has drained the queue, so the drain still counts as the
// outermost level.
struct continuation_runner::depth_guard {
  continuation_runner& runner;
  ~depth_guard() { --runner.depth; }
};

continuation_runner& continuation_runner::current() {
  static thread_local continuation_runner runner;
  return runner;
}

// Bounds recursion when steps make further steps ready. Were max_depth 2, a third nested call
// would only queue its list and return; the call that brought depth to 1 runs it later, on the
// same thread.
void continuation_runner::run(continuation_node* list) {
  continuation_runner& self = current();
  if (self.depth >= max_depth) {
    self.enqueue(list);
    return;
  }
  ++self.depth;
  const depth_guard leave{self};
  run_list(list);
  if (self.depth == 1) {
    while (continuation_node* queued = self.take_queue()) run_list(queued);
  }
}

bool continuation_runner::run_queued() {
  continuation_runner& self = current();
  if (self.queue_head == nullptr) return false;
  while (continuation_node* queued = self.take_queue()) run_list(queued);
  return true;
}

void continuation_runner::run_list(continuation_node* list) {
  while (list != nullptr) {
    continuation_node* const node = list;
    // The link is read and cleared before run(), so the walk never touches a node after its step
    // has run.
    list = node->next;
    node->next = nullptr;
    node->run();
  }
}

void continuation_runner::enqueue(continuation_node* list) {
  while (list != nullptr) {
    continuation_node* const node = list;
    list = node->next;
    node->next = nullptr;
    (queue_tail != nullptr ? queue_tail->next : queue_head) = node;
    queue_tail = node;
  }
}

// Detaches the whole queue, so steps queued while this batch runs start a new one, which the
// callers' loops pick up next.
continuation_node* continuation_runner::take_queue() {
  continuation_node* const list = queue_head;
  queue_head = queue_tail = nullptr;
  return list;
}

// Returns false if no runner is set or it is marked keep_alive. Otherwise callbacks_due is set
// only when post_interruption() returns true.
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
