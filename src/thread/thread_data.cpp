// SPDX-License-Identifier: Apache-2.0
// The record's destructor: its exit work, then its members.
#include "quorl/thread/detail/thread_data.hpp"

#include "thread/teardown.hpp"

namespace quorl {
namespace detail {

thread_data_base::~thread_data_base() { perform_exit_work(*this); }

}  // namespace detail
}  // namespace quorl
