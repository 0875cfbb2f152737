// SPDX-License-Identifier: Apache-2.0
// thread_interrupted: what an interruption point throws to deliver a
// pending request. Its own header, light enough for every header whose
// calls are interruption points.
#pragma once

#include "quorl/detail/config.hpp"

namespace quorl {

/// Delivered at an interruption point. Carries nothing; recognised by type.
/// Thrown directly, never through throw_exception.
///
/// It derives from nothing and has no what(): `catch (const std::exception&)`
/// does NOT catch it (`catch (...)` does). That is deliberate: the request is
/// consumed when it is thrown, so a generic handler that logs an error and
/// carries on would silently cancel the stop. Catch it by its own type, and
/// rethrow it from a `catch (...)` that is not meant to end the thread.
class QUORL_API thread_interrupted {};

}  // namespace quorl
