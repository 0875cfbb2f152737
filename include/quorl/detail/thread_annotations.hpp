// SPDX-License-Identifier: Apache-2.0
// The thread-safety annotation macros' former home, kept so that code
// including it still builds: they are defined in
// quorl/sync/thread_annotations.hpp, which is the header to include.
#pragma once

#include "quorl/sync/thread_annotations.hpp"  // IWYU pragma: export
