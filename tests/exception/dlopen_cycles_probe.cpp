// SPDX-License-Identifier: Apache-2.0
// Loads and unloads a plugin that uses the library many times: every load
// can still start threads (nothing process-wide leaks per load), and a
// thread that holds a value through the plugin and outlives its unload ends
// cleanly. Built without linking the library.
#include <dlfcn.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace {

using run_thread_fn = int (*)();
using hold_value_fn = void (*)(int*);

struct plugin {
  void* handle = dlopen(QUORL_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
  template <class Fn>
  Fn find(const char* name) const {
    return handle != nullptr ? reinterpret_cast<Fn>(dlsym(handle, name)) : nullptr;
  }
};

// One-shot handshake between the probe's two threads.
class gate {
 public:
  void open() {
    std::lock_guard<std::mutex> hold(m);
    opened = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [this] { return opened; });
  }

 private:
  std::mutex m;
  std::condition_variable cv;
  bool opened = false;
};

}  // namespace

int main() {
  constexpr int cycles = 1500;
  for (int i = 0; i < cycles; ++i) {
    const plugin p;
    const auto run_thread = p.find<run_thread_fn>("plugin_run_thread");
    if (run_thread == nullptr) {
      std::fprintf(stderr, "load %d: %s\n", i, dlerror());
      return 1;
    }
    if (const int r = run_thread()) {
      std::fprintf(stderr, "load %d: no thread could be started (error %d)\n", i, r);
      return 1;
    }
    dlclose(p.handle);
  }

  int value = 0;
  gate held;
  gate unloaded;
  const plugin p;
  const auto hold_value = p.find<hold_value_fn>("plugin_hold_value");
  if (hold_value == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  std::thread holder([&] {
    hold_value(&value);
    held.open();
    unloaded.wait();
  });  // its end runs the library's teardown of the stored value
  held.wait();
  dlclose(p.handle);
  unloaded.open();
  holder.join();
  return 0;
}
