// SPDX-License-Identifier: Apache-2.0
// Loads the library with dlopen, checks that its exported interface and its
// load-time handles are there, and unloads it again. Built without linking
// the library; under LeakSanitizer the run shows that the handles made at
// load are freed, and freed only once, at unload or exit.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include "quorl/exception/detail/exception_ptr.hpp"
#include "quorl/system/error_category.hpp"

namespace {

int failures = 0;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

}  // namespace

int main() {
  void* library = dlopen(QUORL_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "dlopen failed: %s\n", dlerror());
    return 1;
  }

  using category_accessor = const quorl::system::error_category& (*)() noexcept;
  auto future_category = reinterpret_cast<category_accessor>(dlsym(library, "_ZN5quorl15future_categoryEv"));
  check(future_category != nullptr, "quorl::future_category() is exported");
  if (future_category != nullptr) {
    check(std::strcmp(future_category().name(), "future") == 0, "future category's name");
    check(&future_category() == &future_category(), "future category is one object");
  }

  const char* const handles[] = {
      "_ZN5quorl16exception_detail37exception_ptr_static_exception_objectINS0_10bad_alloc_EE1eE",
      "_ZN5quorl16exception_detail37exception_ptr_static_exception_objectINS0_14bad_exception_EE1eE",
  };
  for (const char* name : handles) {
    const auto* handle = static_cast<const quorl::exception_ptr*>(dlsym(library, name));
    check(handle != nullptr, name);
    if (handle != nullptr) check(handle->held_exception.use_count() == 2, "two owners after load");
  }

  check(dlclose(library) == 0, "dlclose");
  return failures == 0 ? 0 : 1;
}
