// SPDX-License-Identifier: Apache-2.0
// A forwarding header may point up.
#pragma once

#include "quorl/high/top.hpp"
