// SPDX-License-Identifier: Apache-2.0
#include "beside.hpp"
#include "high/internal.hpp"
