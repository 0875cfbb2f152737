// SPDX-License-Identifier: Apache-2.0
// Peers of a line without a knot never include one another.
#pragma once
