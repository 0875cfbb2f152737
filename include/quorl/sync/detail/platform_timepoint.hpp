// SPDX-License-Identifier: Apache-2.0
// The former path of quorl/platform/detail/platform_timepoint.hpp, kept so that code
// including it still builds; include the new path.
#pragma once

#include "quorl/platform/detail/platform_timepoint.hpp"  // IWYU pragma: export
