// Internal: the exit work of a record (notifications, then ready states).
#pragma once

#include "quorl/thread/detail/thread_data.hpp"

namespace quorl {
namespace detail {

// For each registered pair, in order: unlock its mutex, then notify its
// condition variable; afterwards mark each registered state finished, in
// order. Both lists are empty afterwards, also when an exception leaves
// (states not yet marked are then released unmarked).
QUORL_LOCAL void perform_exit_work(thread_data_base& record);

}  // namespace detail
}  // namespace quorl
