// SPDX-License-Identifier: Apache-2.0
/// \class quorl::thread_attributes
/// thread_attributes: a POSIX thread attribute object for starting threads.
/// An attribute object is read by every thread started with it and written
/// only by its owner: do not change it while another thread starts a thread
/// with it. Besides the POSIX settings it carries a name for the threads it
/// starts.
///
/// Its error types are defined in quorl/system/exceptions.hpp: include it to
/// catch them by type.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <string_view>

#include "quorl/system/detail/throw_errors.hpp"
#include "quorl/thread/detail/thread_name_buffer.hpp"

namespace quorl {

class thread_attributes {
 public:
  /// Throws thread_resource_error when the attribute object cannot be made.
  thread_attributes() {
    const int r = pthread_attr_init(&native_attributes);
    if (r != 0) detail::throw_thread_resource_error(r, "quorl::thread_attributes: pthread_attr_init failed");
  }
  thread_attributes(const thread_attributes&) = delete;
  thread_attributes& operator=(const thread_attributes&) = delete;
  ~thread_attributes() { pthread_attr_destroy(&native_attributes); }

  /// Throws thread_resource_error (EINVAL) for a size the platform refuses,
  /// such as one below PTHREAD_STACK_MIN.
  void set_stack_size(std::size_t size) {
    const int r = pthread_attr_setstacksize(&native_attributes, size);
    if (r != 0)
      detail::throw_thread_resource_error(r, "quorl::thread_attributes: pthread_attr_setstacksize failed");
  }
  /// The stack size threads started with these attributes get.
  std::size_t get_stack_size() const noexcept {
    std::size_t size = 0;
    pthread_attr_getstacksize(&native_attributes, &size);
    return size;
  }

  /// Threads started with these attributes carry `name` before their
  /// function runs. Cut to the platform's limit (15 bytes on Linux) at a
  /// UTF-8 character boundary, never refused; an empty name leaves the
  /// inherited one. Does not throw.
  void set_name(std::string_view name) noexcept { thread_name.assign(name.data(), name.size()); }
  /// The name set (as cut), or "" when none was.
  std::string_view get_name() const noexcept { return thread_name.c_str(); }

  /// The POSIX attribute object, for the settings this class does not offer
  /// (a detached start, scheduling, a guard size, ...).
  pthread_attr_t* native_handle() noexcept { return &native_attributes; }

  /// The POSIX attribute object itself; public for the library's start
  /// of a thread. Use native_handle().
  pthread_attr_t native_attributes;

 private:
  detail::thread_name_buffer thread_name;
};

}  // namespace quorl
