// SPDX-License-Identifier: Apache-2.0
// The thread dump as text and as JSON.
#include "quorl/debug/dump.hpp"

#include <cstdio>
#include <map>
#include <ostream>
#include <utility>

#include "quorl/debug/label.hpp"

namespace quorl {
namespace debug {
namespace {

using clock = std::chrono::steady_clock;

double seconds_since(clock::time_point since, clock::time_point now) {
  return std::chrono::duration<double>(now - since).count();
}

std::string address(const void* p) {
  char text[32];
  std::snprintf(text, sizeof(text), "%p", p);
  return text;
}

void print_at(std::ostream& out, const thread_info& t, clock::time_point now) {
  out << "thread " << t.id << " tid " << t.platform_id << " \"" << t.name << "\" [";
  if (t.blocked) {
    char duration[32];
    std::snprintf(duration, sizeof(duration), "%.3fs", seconds_since(t.wait.since, now));
    out << "blocked: " << to_string(t.wait.kind) << ", " << duration << "]\n";
    out << "    on " << (t.wait.object != nullptr ? address(t.wait.object) : std::string("nothing"));
    if (!t.wait.label.empty()) out << " \"" << t.wait.label << '"';
    if (t.wait.holder != thread_id()) {
      out << " held by thread " << t.wait.holder;
      if (t.wait.holder_platform_id != 0) out << " tid " << t.wait.holder_platform_id;
    } else if (t.wait.holder_platform_id != 0) {
      out << " held by tid " << t.wait.holder_platform_id;
    }
    out << '\n';
  } else {
    out << "running]\n";
  }
  if (t.producing != nullptr) out << "    runs the task of future state " << address(t.producing) << '\n';
  out << "    interruption " << (t.interruption_enabled ? "enabled" : "disabled") << ", "
      << (t.interruption_pending ? "one pending" : "none pending") << '\n';
}

// The threads by group, in order of each group's first thread; the threads
// of no group last.
std::vector<std::pair<const thread_info*, std::vector<const thread_info*>>> by_group(
    const std::vector<thread_info>& snapshot) {
  std::vector<std::pair<const thread_info*, std::vector<const thread_info*>>> groups;
  std::map<const void*, std::size_t> index;
  std::vector<const thread_info*> loose;
  for (const thread_info& t : snapshot) {
    if (t.group == group_kind::none || t.group_object == nullptr) {
      loose.push_back(&t);
      continue;
    }
    const auto found = index.emplace(t.group_object, groups.size());
    if (found.second) groups.emplace_back(&t, std::vector<const thread_info*>());
    groups[found.first->second].second.push_back(&t);
  }
  if (!loose.empty()) groups.emplace_back(nullptr, std::move(loose));
  return groups;
}

void json_string(std::ostream& out, const std::string& s) {
  out << '"';
  for (const char c : s) {
    switch (c) {
      case '"':
        out << "\\\"";
        break;
      case '\\':
        out << "\\\\";
        break;
      case '\n':
        out << "\\n";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof(escaped), "\\u%04x", static_cast<unsigned>(c));
          out << escaped;
        } else {
          out << c;
        }
    }
  }
  out << '"';
}

}  // namespace

void print(std::ostream& out, const thread_info& thread) { print_at(out, thread, clock::now()); }

void dump(std::ostream& out) { dump(out, threads()); }

void dump(std::ostream& out, const std::vector<thread_info>& snapshot) {
  const clock::time_point now = clock::now();
  std::size_t blocked = 0;
  for (const thread_info& t : snapshot) blocked += t.blocked ? 1 : 0;
  out << "quorl thread dump: " << snapshot.size() << " threads, " << blocked << " blocked\n";
  for (const auto& group : by_group(snapshot)) {
    out << '\n';
    if (group.first != nullptr) {
      out << to_string(group.first->group) << ' ' << address(group.first->group_object);
      const std::string name = label_of(group.first->group_object);
      if (!name.empty()) out << " \"" << name << '"';
      out << " (" << group.second.size() << " threads)\n";
    } else {
      out << "other threads (" << group.second.size() << ")\n";
    }
    for (const thread_info* t : group.second) {
      out << '\n';
      print_at(out, *t, now);
    }
  }
}

void dump_json(std::ostream& out) { dump_json(out, threads()); }

void dump_json(std::ostream& out, const std::vector<thread_info>& snapshot) {
  const clock::time_point now = clock::now();
  out << "{\"threads\": [";
  const char* separator = "";
  for (const thread_info& t : snapshot) {
    out << separator << "{\"id\": \"" << t.id << "\", \"platform_id\": " << t.platform_id << ", \"name\": ";
    json_string(out, t.name);
    out << ", \"blocked\": " << (t.blocked ? "true" : "false");
    if (t.blocked) {
      char duration[32];
      std::snprintf(duration, sizeof(duration), "%.6f", seconds_since(t.wait.since, now));
      out << ", \"wait\": {\"kind\": \"" << to_string(t.wait.kind) << "\", \"object\": \""
          << address(t.wait.object) << "\", \"label\": ";
      json_string(out, t.wait.label);
      out << ", \"seconds\": " << duration;
      if (t.wait.holder != thread_id()) out << ", \"holder\": \"" << t.wait.holder << '"';
      if (t.wait.holder_platform_id != 0) out << ", \"holder_platform_id\": " << t.wait.holder_platform_id;
      out << '}';
    }
    out << ", \"interruption_pending\": " << (t.interruption_pending ? "true" : "false")
        << ", \"interruption_enabled\": " << (t.interruption_enabled ? "true" : "false");
    if (t.group != group_kind::none) {
      out << ", \"group\": {\"kind\": \"" << to_string(t.group) << "\", \"object\": \""
          << address(t.group_object) << "\"}";
    }
    if (t.producing != nullptr) out << ", \"producing\": \"" << address(t.producing) << '"';
    out << '}';
    separator = ", ";
  }
  out << "]}\n";
}

}  // namespace debug
}  // namespace quorl
