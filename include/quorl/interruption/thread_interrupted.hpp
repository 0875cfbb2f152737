// SPDX-License-Identifier: Apache-2.0
// thread_interrupted, by the path beside the rest of interruption: it is
// defined with the library's other exception types, in
// quorl/system/thread_interrupted.hpp.
#pragma once

#include "quorl/system/thread_interrupted.hpp"  // IWYU pragma: export
