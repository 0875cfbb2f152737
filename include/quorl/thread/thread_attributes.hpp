// thread_attributes: a POSIX thread attribute object for starting threads.
// An attribute object is read by every thread started with it and written
// only by its owner: do not change it while another thread starts a thread
// with it.
#pragma once

#include <pthread.h>

#include <cstddef>

#include "quorl/exception/throw_exception.hpp"
#include "quorl/system/exceptions.hpp"

namespace quorl {

class thread_attributes {
 public:
  // Throws thread_resource_error when the attribute object cannot be made.
  thread_attributes() {
    const int r = pthread_attr_init(&native_attributes);
    if (r != 0)
      throw_exception(thread_resource_error(r, "quorl::thread_attributes: pthread_attr_init failed"));
  }
  thread_attributes(const thread_attributes&) = delete;
  thread_attributes& operator=(const thread_attributes&) = delete;
  ~thread_attributes() { pthread_attr_destroy(&native_attributes); }

  // Throws thread_resource_error (EINVAL) for a size the platform refuses,
  // such as one below PTHREAD_STACK_MIN.
  void set_stack_size(std::size_t size) {
    const int r = pthread_attr_setstacksize(&native_attributes, size);
    if (r != 0)
      throw_exception(thread_resource_error(r, "quorl::thread_attributes: pthread_attr_setstacksize failed"));
  }
  // The stack size threads started with these attributes get.
  std::size_t get_stack_size() const noexcept {
    std::size_t size = 0;
    pthread_attr_getstacksize(&native_attributes, &size);
    return size;
  }

  // The POSIX attribute object, for the settings this class does not offer
  // (a detached start, scheduling, a guard size, ...).
  pthread_attr_t* native_handle() noexcept { return &native_attributes; }

  pthread_attr_t native_attributes;
};

}  // namespace quorl
