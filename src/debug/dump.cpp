// SPDX-License-Identifier: Apache-2.0
// The thread dump as text and as JSON.
#include "quorl/debug/dump.hpp"

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <utility>

#include "quorl/debug/label.hpp"

namespace quorl {
namespace debug {
namespace {

using clock = std::chrono::steady_clock;

// The dump is formatted into one string and written at once; numbers are
// formatted here, without a stream or printf per field.
void append_decimal(std::string& text, long long value) {
  // Filled from the end, because the digits come out lowest first. 24 characters hold any 64-bit
  // value: the longest, -9223372036854775808, takes 20.
  char digits[24];
  char* first = digits + sizeof(digits);
  const bool negative = value < 0;
  // The magnitude is taken in unsigned arithmetic, since negating the lowest long long as a signed
  // value would overflow.
  unsigned long long v =
      negative ? 0 - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
  // The body runs before the test, so that 0 gives "0" and not an empty string.
  do {
    *--first = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (negative) *--first = '-';
  text.append(first, digits + sizeof(digits));
}

void append_hex(std::string& text, std::uintptr_t value) {
  // Two hex digits per byte is the longest result, so the buffer cannot overrun; leading zeros are
  // not written.
  char digits[2 * sizeof(value)];
  char* first = digits + sizeof(digits);
  do {
    *--first = "0123456789abcdef"[value % 16];
    value /= 16;
  } while (value != 0);
  text.append(first, digits + sizeof(digits));
}

// As "%p" prints it with the GNU C library.
void append_address(std::string& text, const void* p) {
  if (p == nullptr) {
    text += "(nil)";
    return;
  }
  text += "0x";
  append_hex(text, reinterpret_cast<std::uintptr_t>(p));
}

// As thread_id's operator<< prints it: hash() is the id's value.
void append_id(std::string& text, thread_id id) {
  if (id == thread_id()) {
    text += "{Not-any-thread}";
  } else {
    append_hex(text, static_cast<std::uintptr_t>(id.hash()));
  }
}

// The time from `since` to `now` in seconds with `places` decimals (3 or 6),
// rounded to the nearest.
void append_seconds(std::string& text, clock::time_point since, clock::time_point now, int places) {
  // Nanoseconds in one unit of the last decimal: 1000000 for milliseconds, 1000 for microseconds.
  // Any `places` other than 3 is treated as 6.
  const long long unit = places == 3 ? 1000000 : 1000;
  const long long nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(now - since).count();
  // Half a unit is added before the division, which truncates, to round to the nearest. A `since`
  // later than `now` gives 0, never a negative time.
  const long long units = (nanoseconds > 0 ? nanoseconds + unit / 2 : 0) / unit;
  const long long per_second = 1000000000 / unit;
  append_decimal(text, units / per_second);
  text += '.';
  const std::size_t at = text.size();
  // Adding per_second puts a 1 in front of the fraction and so keeps its leading zeros. With 3
  // places, 2040600000 ns is 2041 units: "2." is written, then 41 + 1000 gives "1041", and erasing
  // the 1 leaves "2.041".
  append_decimal(text, units % per_second + per_second);
  text.erase(at, 1);  // the leading 1 of the zero-padded fraction
}

// Appends one thread's block, each line ended by a newline. `now` comes from the caller, so that
// all blocks of a dump measure their waits against the same instant.
void print_at(std::string& out, const thread_info& t, clock::time_point now) {
  out += "thread ";
  append_id(out, t.id);
  out += " tid ";
  append_decimal(out, t.platform_id);
  out += " \"";
  out += t.name;
  out += "\" [";
  if (t.blocked) {
    out += "blocked: ";
    out += to_string(t.wait.kind);
    out += ", ";
    append_seconds(out, t.wait.since, now, 3);
    out += "s]\n    on ";
    if (t.wait.object != nullptr) {
      append_address(out, t.wait.object);
    } else {
      out += "nothing";
    }
    if (!t.wait.label.empty()) {
      out += " \"";
      out += t.wait.label;
      out += '"';
    }
    // The holder may be known by its thread id, by its platform id, or by both. A platform id of 0
    // means unknown and is left out; with neither id known the line ends after the object.
    if (t.wait.holder != thread_id()) {
      out += " held by thread ";
      append_id(out, t.wait.holder);
      if (t.wait.holder_platform_id != 0) {
        out += " tid ";
        append_decimal(out, t.wait.holder_platform_id);
      }
    } else if (t.wait.holder_platform_id != 0) {
      out += " held by tid ";
      append_decimal(out, t.wait.holder_platform_id);
    }
    out += '\n';
  } else {
    out += "running]\n";
  }
  // Outside the blocked branch on purpose: a thread can run a future's task whether or not it is
  // waiting at the moment.
  if (t.producing != nullptr) {
    out += "    runs the task of future state ";
    append_address(out, t.producing);
    out += '\n';
  }
  out += "    interruption ";
  out += t.interruption_enabled ? "enabled" : "disabled";
  out += t.interruption_pending ? ", one pending\n" : ", none pending\n";
}

// The threads by group, in order of each group's first thread; the threads
// of no group last.
std::vector<std::pair<const thread_info*, std::vector<const thread_info*>>> by_group(
    const std::vector<thread_info>& snapshot) {
  // The result points into `snapshot`, which must outlive it. Positions rather than pointers are
  // kept in `index`, because `groups` may reallocate as it grows.
  std::vector<std::pair<const thread_info*, std::vector<const thread_info*>>> groups;
  std::map<const void*, std::size_t> index;
  std::vector<const thread_info*> loose;
  for (const thread_info& t : snapshot) {
    // A group kind without an object cannot be told apart from others of its kind, so such a
    // thread is listed with the loose ones.
    if (t.group == group_kind::none || t.group_object == nullptr) {
      loose.push_back(&t);
      continue;
    }
    // emplace leaves an existing entry alone, so the size passed is used only for a new group, as
    // the position it is about to take. For threads of groups A, B, A the positions are 0, 1 and
    // again 0.
    const auto found = index.emplace(t.group_object, groups.size());
    if (found.second) groups.emplace_back(&t, std::vector<const thread_info*>());
    groups[found.first->second].second.push_back(&t);
  }
  // A null first member marks the loose threads; dump() tests for it to choose the heading.
  if (!loose.empty()) groups.emplace_back(nullptr, std::move(loose));
  return groups;
}

// Appends `s` quoted and escaped for JSON. Bytes from 0x80 up are copied unchanged, so UTF-8 text
// stays as it is.
void json_string(std::string& out, const std::string& s) {
  out += '"';
  for (const char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += "0123456789abcdef"[static_cast<unsigned char>(c) / 16];
          out += "0123456789abcdef"[static_cast<unsigned char>(c) % 16];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// `key` is the literal text before the value, with its comma, quotes and colon.
void json_bool(std::string& out, const char* key, bool value) {
  out += key;
  out += value ? "true" : "false";
}

// Room for a typical thread's block, so that the text grows rarely.
constexpr std::size_t bytes_per_thread = 192;

}  // namespace

// The wait's length runs up to this call, not to the moment `thread` was captured.
void print(std::ostream& out, const thread_info& thread) {
  std::string text;
  print_at(text, thread, clock::now());
  out << text;
}

void dump(std::ostream& out) { dump(out, threads()); }

void dump(std::ostream& out, const std::vector<thread_info>& snapshot) {
  // Read once, so that the waits of all threads can be compared with each other.
  const clock::time_point now = clock::now();
  std::size_t blocked = 0;
  for (const thread_info& t : snapshot) blocked += t.blocked ? 1 : 0;
  std::string text;
  text.reserve(64 + snapshot.size() * bytes_per_thread);
  text += "quorl thread dump: ";
  append_decimal(text, static_cast<long long>(snapshot.size()));
  text += " threads, ";
  append_decimal(text, static_cast<long long>(blocked));
  text += " blocked\n";
  for (const auto& group : by_group(snapshot)) {
    text += '\n';
    if (group.first != nullptr) {
      text += to_string(group.first->group);
      text += ' ';
      append_address(text, group.first->group_object);
      // Looked up while dumping, not stored in the snapshot. The address serves only as a key and
      // is not dereferenced, so the group may be gone by now.
      const std::string name = label_of(group.first->group_object);
      if (!name.empty()) {
        text += " \"";
        text += name;
        text += '"';
      }
      text += " (";
      append_decimal(text, static_cast<long long>(group.second.size()));
      text += " threads)\n";
    } else {
      text += "other threads (";
      append_decimal(text, static_cast<long long>(group.second.size()));
      text += ")\n";
    }
    for (const thread_info* t : group.second) {
      text += '\n';
      print_at(text, *t, now);
    }
  }
  out << text;
}

void dump_json(std::ostream& out) { dump_json(out, threads()); }

void dump_json(std::ostream& out, const std::vector<thread_info>& snapshot) {
  const clock::time_point now = clock::now();
  std::string text;
  text.reserve(64 + snapshot.size() * bytes_per_thread);
  text += "{\"threads\": [";
  // Empty before the first thread and ", " after it, so no comma trails; an empty snapshot gives
  // an empty array.
  const char* separator = "";
  for (const thread_info& t : snapshot) {
    text += separator;
    // The id is a string because it is written in hex; none of its possible characters needs
    // escaping.
    text += "{\"id\": \"";
    append_id(text, t.id);
    text += "\", \"platform_id\": ";
    append_decimal(text, t.platform_id);
    text += ", \"name\": ";
    json_string(text, t.name);
    json_bool(text, ", \"blocked\": ", t.blocked);
    // "wait" is present only for a blocked thread, and the holder keys within it only when known,
    // so a reader must accept their absence.
    if (t.blocked) {
      text += ", \"wait\": {\"kind\": \"";
      text += to_string(t.wait.kind);
      text += "\", \"object\": \"";
      append_address(text, t.wait.object);
      text += "\", \"label\": ";
      json_string(text, t.wait.label);
      text += ", \"seconds\": ";
      append_seconds(text, t.wait.since, now, 6);
      if (t.wait.holder != thread_id()) {
        text += ", \"holder\": \"";
        append_id(text, t.wait.holder);
        text += '"';
      }
      if (t.wait.holder_platform_id != 0) {
        text += ", \"holder_platform_id\": ";
        append_decimal(text, t.wait.holder_platform_id);
      }
      text += '}';
    }
    json_bool(text, ", \"interruption_pending\": ", t.interruption_pending);
    json_bool(text, ", \"interruption_enabled\": ", t.interruption_enabled);
    // Only the kind is tested here, unlike in by_group: a null group object is written as "(nil)".
    if (t.group != group_kind::none) {
      text += ", \"group\": {\"kind\": \"";
      text += to_string(t.group);
      text += "\", \"object\": \"";
      append_address(text, t.group_object);
      text += "\"}";
    }
    if (t.producing != nullptr) {
      text += ", \"producing\": \"";
      append_address(text, t.producing);
      text += '"';
    }
    text += '}';
    separator = ", ";
  }
  text += "]}\n";
  out << text;
}

}  // namespace debug
}  // namespace quorl
