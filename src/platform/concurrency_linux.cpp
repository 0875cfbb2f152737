// SPDX-License-Identifier: Apache-2.0
// Processor counts on Linux: online logical processors, those of the
// process's affinity mask, and the distinct (package, core) pairs of the
// kernel's CPU topology (sysfs, then /proc/cpuinfo). 0 when the platform
// cannot tell.
#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <utility>

#include "platform/processor_counts.hpp"

namespace quorl {
namespace {

bool read_int_file(const std::string& path, long& value) {
  std::ifstream in(path);
  return static_cast<bool>(in >> value);
}

// Every cpuN directory, whatever the numbering (CPU numbers may have gaps).
unsigned count_cores_sysfs() {
  const std::string root = "/sys/devices/system/cpu/";
  DIR* const dir = opendir(root.c_str());
  if (dir == nullptr) return 0;
  std::set<std::pair<long, long>> cores;
  // readdir is safe on a stream no other thread uses, as this one.
  while (const dirent* const entry = readdir(dir)) {  // NOLINT(concurrency-mt-unsafe)
    const std::string name = entry->d_name;
    if (name.size() <= 3 || name.compare(0, 3, "cpu") != 0 ||
        name.find_first_not_of("0123456789", 3) != std::string::npos) {
      continue;
    }
    const std::string base = root + name + "/topology/";
    long package = 0;
    long core = 0;
    if (read_int_file(base + "physical_package_id", package) && read_int_file(base + "core_id", core)) {
      cores.emplace(package, core);
    }
  }
  closedir(dir);
  return static_cast<unsigned>(cores.size());
}

// "physical id" and "core id" lines of each processor block.
unsigned count_cores_cpuinfo() {
  std::ifstream in("/proc/cpuinfo");
  std::set<std::pair<long, long>> cores;
  std::string line;
  long package = -1;
  long core = -1;
  auto value_of = [](const std::string& l) { return std::stol(l.substr(l.find(':') + 1)); };
  while (std::getline(in, line)) {
    try {
      if (line.rfind("physical id", 0) == 0) package = value_of(line);
      if (line.rfind("core id", 0) == 0) core = value_of(line);
    } catch (...) {
      return 0;
    }
    if (line.empty()) {
      if (package >= 0 && core >= 0) cores.emplace(package, core);
      package = core = -1;
    }
  }
  if (package >= 0 && core >= 0) cores.emplace(package, core);
  return static_cast<unsigned>(cores.size());
}

}  // namespace

unsigned detail::online_processors() noexcept {
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 0;
}

unsigned detail::affinity_concurrency() noexcept {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof mask, &mask) != 0) return online_processors();
  return static_cast<unsigned>(CPU_COUNT(&mask));
}

unsigned detail::physical_processors() noexcept {
  try {
    const unsigned from_sysfs = count_cores_sysfs();
    return from_sysfs != 0 ? from_sysfs : count_cores_cpuinfo();
  } catch (...) {
    return 0;
  }
}

}  // namespace quorl
