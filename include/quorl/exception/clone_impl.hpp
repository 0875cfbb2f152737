// SPDX-License-Identifier: Apache-2.0
// The cloning interface of thrown objects: clone_base (make an independent
// heap copy, or throw a copy again) and clone_impl<X>, which adds it to X.
#pragma once

#include "quorl/detail/config.hpp"
#include "quorl/exception/exception.hpp"

namespace quorl {
namespace exception_detail {

class QUORL_API clone_base {
 public:
  // A new heap copy of the complete object, owned by the caller, who deletes
  // it through this base.
  virtual clone_base* clone() const = 0;
  // Throws a copy of the complete object.
  [[noreturn]] virtual void rethrow() const = 0;
  virtual ~clone_base() noexcept = default;
};

struct clone_tag {};

// X with the cloning interface; clone_base is a virtual base laid out last.
template <class X>
class QUORL_API clone_impl : public X, public virtual clone_base {
 public:
  // Copies x (the store shared), then deep-copies its diagnostic data.
  explicit clone_impl(const X& x) : X(x) { exception_detail::copy_quorl_exception(this, &x); }
  clone_impl(const clone_impl& other) = default;
  // A plain copy, then a deep copy of the store: what clone() builds.
  clone_impl(const clone_impl& other, clone_tag) : X(other) {
    exception_detail::copy_quorl_exception(this, &other);
  }
  ~clone_impl() noexcept override = default;

  clone_base* clone() const override { return new clone_impl(*this, clone_tag()); }
  // The thrown type is clone_impl<X>, whatever the complete object is.
  [[noreturn]] void rethrow() const override { throw *this; }
};

}  // namespace exception_detail
}  // namespace quorl
