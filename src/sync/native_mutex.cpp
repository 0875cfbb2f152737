// SPDX-License-Identifier: Apache-2.0
// The construction and the error messages of the native mutexes (see
// quorl/sync/detail/native_mutex.hpp).
#include "quorl/sync/detail/native_mutex.hpp"

#include <string>

#include "quorl/system/detail/throw_errors.hpp"

namespace quorl {
namespace detail {
namespace {

// "quorl::<type>::<operation>: <reason>", `failure` being
// "<operation>: <reason>".
std::string message_of(const char* type_name, const char* failure) {
  return std::string("quorl::") + type_name + "::" + failure;
}

}  // namespace

void init_native_mutex(pthread_mutex_t& native, int kind, const char* type_name) {
  pthread_mutexattr_t attributes;
  int r = pthread_mutexattr_init(&attributes);
  if (r != 0) throw_thread_resource_error(r, type_name, type_name, "pthread_mutexattr_init failed");
  r = pthread_mutexattr_settype(&attributes, kind);
  const char* const failed = r != 0 ? "pthread_mutexattr_settype failed" : "pthread_mutex_init failed";
  if (r == 0) r = pthread_mutex_init(&native, &attributes);
  pthread_mutexattr_destroy(&attributes);
  if (r != 0) throw_thread_resource_error(r, type_name, type_name, failed);
}

void throw_native_mutex_error(int number, const char* type_name, const char* failure) {
  throw_lock_error(number, message_of(type_name, failure).c_str());
}

}  // namespace detail
}  // namespace quorl
