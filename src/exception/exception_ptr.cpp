// SPDX-License-Identifier: Apache-2.0
// The two ready-made exception handles: instantiated here, so that their
// initialisers run when the library is loaded (out of memory first) and
// their destructions are registered against the library's own image.
#include "quorl/exception/detail/exception_ptr.hpp"

namespace quorl {
namespace exception_detail {

template QUORL_API exception_ptr get_static_exception_object<bad_alloc_>();
template QUORL_API exception_ptr get_static_exception_object<bad_exception_>();
template struct exception_ptr_static_exception_object<bad_alloc_>;
template struct exception_ptr_static_exception_object<bad_exception_>;

}  // namespace exception_detail
}  // namespace quorl
