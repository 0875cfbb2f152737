// SPDX-License-Identifier: Apache-2.0
// Yielding and sleeping on the calling thread, by their former path: kept so
// that code including it still builds. this_thread::yield is declared in
// quorl/platform/yield.hpp, the sleeps in quorl/thread/sleep.hpp.
#pragma once

#include "quorl/platform/yield.hpp"  // IWYU pragma: export
#include "quorl/thread/sleep.hpp"    // IWYU pragma: export
