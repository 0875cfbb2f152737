// The record's destructor: its exit work, then its members.
#include "quorl/thread/detail/thread_data.hpp"

#include "../tss/exit_hooks.hpp"
#include "quorl/thread/detail/shared_state_base.hpp"

namespace quorl {
namespace detail {

thread_data_base::~thread_data_base() { perform_exit_work(*this); }

}  // namespace detail
}  // namespace quorl
