// SPDX-License-Identifier: Apache-2.0
// thread_interrupted: what an interruption point throws to deliver a
// pending request. Its own header, light enough for every header whose
// calls are interruption points.
#pragma once

#include "quorl/detail/config.hpp"

namespace quorl {

// Delivered at an interruption point. Carries nothing; recognised by type.
// Thrown directly, never through throw_exception.
class QUORL_API thread_interrupted {};

}  // namespace quorl
