// SPDX-License-Identifier: Apache-2.0
// A folder knotted with it and a lower layer are allowed.
#pragma once

#include "quorl/low/base.hpp"
#include "quorl/peer_b/b.hpp"
