// SPDX-License-Identifier: Apache-2.0
// The asynchronous result state's base, by its former path: kept so that
// code including it still builds. It is declared in
// quorl/future/detail/shared_state_base.hpp.
#pragma once

#include "quorl/future/detail/shared_state_base.hpp"  // IWYU pragma: export
