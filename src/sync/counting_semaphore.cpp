// SPDX-License-Identifier: Apache-2.0
// The blocking acquire of semaphores of every maximum (see
// counting_semaphore.hpp).
#include "quorl/sync/counting_semaphore.hpp"

#include <cstdint>

#include "quorl/detail/wait_note.hpp"
#include "quorl/sync/detail/parked_wait.hpp"

namespace quorl {
namespace detail {

bool acquire_parked(state_word& state, const void* semaphore, const deadline& d) {
  const wait_note note(wait_kind::semaphore, semaphore);
  return wait_parked(semaphore, d, true, "quorl::counting_semaphore::acquire: the platform wait failed", [&] {
    return take_or_announce(
        state, [](std::uint64_t s) { return count_of(s) > 0; }, [](std::uint64_t s) { return s - 1; });
  });
}

}  // namespace detail
}  // namespace quorl
