// SPDX-License-Identifier: Apache-2.0
// Every part of quorl's asynchronous results: future_error, future and
// shared_future (with then and cancel), promise, packaged_task, async,
// wait_for_any and wait_for_all, when_all and when_any, and ready futures.
#pragma once

#include "quorl/future/async.hpp"
#include "quorl/future/future.hpp"
#include "quorl/future/future_error.hpp"
#include "quorl/future/future_status.hpp"
#include "quorl/future/packaged_task.hpp"
#include "quorl/future/promise.hpp"
#include "quorl/future/ready_future.hpp"
#include "quorl/future/wait_for_any.hpp"
#include "quorl/future/when_all.hpp"
#include "quorl/future/when_any.hpp"
