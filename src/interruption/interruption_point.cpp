// SPDX-License-Identifier: Apache-2.0
// The exported, out-of-line quorl::this_thread::interruption_point(), for
// callers that reach the library's interface without its header's inline
// fast path (programs built against a header that declared it out of line,
// bindings that look it up by name). It must not include interruption.hpp:
// there the same call resolves to the inline one, a different function in
// an inline namespace, and this translation unit is the one place that
// names the exported function.
#include "quorl/interruption/detail/pending_request.hpp"

namespace quorl {
namespace this_thread {

// Delivers a pending interruption request, as the inline one does.
QUORL_API void interruption_point();

void interruption_point() { detail::deliver_pending_interruption(); }

}  // namespace this_thread
}  // namespace quorl
