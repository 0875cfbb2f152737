// SPDX-License-Identifier: Apache-2.0
// Naming the calling thread. The platform calls for names live here and in
// the start routine (launch.cpp), which names a new thread before its
// function runs.
#include "quorl/thread/thread_name.hpp"

#include <pthread.h>

#include "quorl/exception/throw_exception.hpp"
#include "quorl/system/exceptions.hpp"
#include "quorl/thread/detail/thread_name_buffer.hpp"
#include "thread/thread_name_platform.hpp"

namespace quorl {
namespace this_thread {

void set_name(std::string_view name) {
  detail::thread_name_buffer buffer;
  buffer.assign(name.data(), name.size());
  const int r = detail::set_own_thread_name(buffer.c_str());
  if (r != 0)
    throw_exception(thread_resource_error(r, "quorl::this_thread::set_name: the platform refused the name"));
}

std::string get_name() {
  char text[detail::thread_name_buffer::max_bytes + 1] = {};
  const int r = pthread_getname_np(pthread_self(), text, sizeof text);
  if (r != 0)
    throw_exception(thread_resource_error(r, "quorl::this_thread::get_name: the platform gave no name"));
  return std::string(text);
}

}  // namespace this_thread
}  // namespace quorl
