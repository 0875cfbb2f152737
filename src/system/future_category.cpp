// SPDX-License-Identifier: Apache-2.0
// The future category: constant-initialised, internal type, exported accessor.
#include "quorl/system/future_category.hpp"

#include <string>

namespace quorl {
namespace thread_detail {
namespace {

class future_error_category final : public system::error_category {
 public:
  constexpr future_error_category() noexcept : error_category(0) {}

  const char* name() const noexcept override { return "future"; }
  std::string message(int number) const override {
    switch (number) {
      case 1:
        return "The associated promise has been destructed prior to the associated state becoming "
               "ready.";
      case 2:
        return "The future has already been retrieved from the promise or packaged_task.";
      case 3:
        return "The state of the promise has already been set.";
      case 4:
        return "Operation not permitted on an object without an associated state.";
      default:
        return "unspecified future_errc value\n";
    }
  }
};

// constexpr: lives in the library's data at load, no code runs to make it,
// and its trivial destructor registers nothing at exit.
constexpr future_error_category future_error_category_var;

}  // namespace
}  // namespace thread_detail

const system::error_category& future_category() noexcept { return thread_detail::future_error_category_var; }

}  // namespace quorl
