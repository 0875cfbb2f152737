// SPDX-License-Identifier: Apache-2.0
// The one place that names the platform's forced unwind for the headers'
// catch-everything blocks (see forced_unwind.hpp).
#include "quorl/exception/detail/forced_unwind.hpp"

#include "exception/forced_unwind.hpp"

namespace quorl {
namespace exception_detail {

void run_passing_unwind(void (*body)(void*), void (*on_exception)(void*), void (*on_unwind)(void*),
                        void* context) {
  try {
    body(context);
  } catch (forced_unwind&) {
    if (on_unwind != nullptr) on_unwind(context);
    throw;
  } catch (...) {
    if (on_exception == nullptr) throw;
    on_exception(context);
  }
}

}  // namespace exception_detail
}  // namespace quorl
