// SPDX-License-Identifier: Apache-2.0
// A plugin that uses the library, loaded and unloaded at run time by
// dlopen_cycles_probe: it starts and joins a thread (which makes the
// registry's key), and gives the calling thread a stored value.
#include "quorl/quorl.hpp"

// 0 when a thread could be started and joined, else the error number.
extern "C" int plugin_run_thread() {
  try {
    quorl::thread t([] {});
    t.join();
    return 0;
  } catch (const quorl::thread_resource_error& e) {
    return e.code().value() != 0 ? e.code().value() : -1;
  }
}

// Stores `value` for the calling thread (no cleanup), adopting a record for
// a thread the library did not start.
extern "C" void plugin_hold_value(int* value) {
  static quorl::thread_specific_ptr<int> slot(nullptr);
  slot.reset(value);
}
