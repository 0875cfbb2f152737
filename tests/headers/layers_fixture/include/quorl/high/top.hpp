// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "quorl/low/old_path.hpp"
