// SPDX-License-Identifier: Apache-2.0
// Internal: how an interruption request reaches a thread that waits on a
// descriptor (the record's waiting_descriptor) rather than on a condition.
// The layer that owns the descriptors (quorl::io) installs the wake before
// its first registration; the request calls it under the target's
// state_mutex for a registered descriptor.
#pragma once

namespace quorl {
namespace detail {

// Makes `descriptor` readable; called under the target's state_mutex, which
// keeps the descriptor open meanwhile. Must not block or throw.
using descriptor_wake = void (*)(int descriptor) noexcept;

// Installs `wake` for every later request. Called before the installing
// thread first stores a waiting_descriptor, so a request that reads the
// registration finds the wake installed. Idempotent for one `wake`.
void install_descriptor_wake(descriptor_wake wake) noexcept;

}  // namespace detail
}  // namespace quorl
