// SPDX-License-Identifier: Apache-2.0
// The wait-for graph and its cycles, and the watchdog that looks for them.
//
// Nodes are the threads of a snapshot; a blocked thread has an edge to each
// thread that holds what it waits on: the holder its wait names, the
// threads of the pool or scope it waits on, the threads running the task of
// the future it waits on. Every edge is a wait that ends only when its
// target moves on, so a cycle is a deadlock. A depth-first search reports
// the cycle closed by each edge back into its path; a second snapshot keeps
// those whose threads are all still in the waits the first one saw, with
// the same holders. A holder is read from its object when the snapshot is
// taken, never remembered from the start of a wait.
#include "quorl/debug/deadlocks.hpp"

#include <algorithm>
#include <map>
#include <ostream>
#include <set>

#include "quorl/debug/dump.hpp"
#include "quorl/interruption/interruption.hpp"
#include "quorl/thread/sleep.hpp"
#include "quorl/thread/thread.hpp"
#include "quorl/thread/thread_attributes.hpp"

namespace quorl {
namespace debug {
namespace {

using graph = std::vector<std::vector<std::size_t>>;

graph wait_for_graph(const std::vector<thread_info>& snapshot) {
  std::map<thread_id, std::size_t> by_id;
  for (std::size_t i = 0; i < snapshot.size(); ++i) by_id.emplace(snapshot[i].id, i);
  graph edges(snapshot.size());
  for (std::size_t i = 0; i < snapshot.size(); ++i) {
    const thread_info& t = snapshot[i];
    if (!t.blocked) continue;
    // A thread never blocks on a lock it holds itself (that is refused or
    // taken again): a wait naming itself has just taken its object.
    const auto holder = by_id.find(t.wait.holder);
    if (t.wait.holder != thread_id() && t.wait.holder != t.id && holder != by_id.end()) {
      edges[i].push_back(holder->second);
    }
    for (std::size_t j = 0; j < snapshot.size(); ++j) {
      const thread_info& other = snapshot[j];
      const bool member = (t.wait.kind == wait_kind::pool || t.wait.kind == wait_kind::scope) &&
                          other.group != group_kind::none && other.group_object == t.wait.object;
      const bool producer = t.wait.kind == wait_kind::future && other.producing == t.wait.object;
      if (member || producer) edges[i].push_back(j);
    }
  }
  return edges;
}

// Each cycle once, as the indices of its threads from its lowest index on.
std::vector<std::vector<std::size_t>> cycles_of(const graph& edges) {
  enum class mark { unseen, on_path, done };
  std::vector<mark> marks(edges.size(), mark::unseen);
  std::vector<std::size_t> path;
  std::set<std::vector<std::size_t>> found;
  // Iterative, so that a long chain of waits cannot exhaust the stack.
  for (std::size_t root = 0; root < edges.size(); ++root) {
    if (marks[root] != mark::unseen) continue;
    std::vector<std::pair<std::size_t, std::size_t>> stack{{root, 0}};
    marks[root] = mark::on_path;
    path.push_back(root);
    while (!stack.empty()) {
      auto& [node, next] = stack.back();
      if (next == edges[node].size()) {
        marks[node] = mark::done;
        path.pop_back();
        stack.pop_back();
        continue;
      }
      const std::size_t target = edges[node][next++];
      if (marks[target] == mark::on_path) {
        std::vector<std::size_t> cycle(std::find(path.begin(), path.end(), target), path.end());
        std::rotate(cycle.begin(), std::min_element(cycle.begin(), cycle.end()), cycle.end());
        found.insert(std::move(cycle));
      } else if (marks[target] == mark::unseen) {
        marks[target] = mark::on_path;
        path.push_back(target);
        stack.emplace_back(target, 0);
      }
    }
  }
  return {found.begin(), found.end()};
}

bool same_wait(const thread_info& a, const thread_info& b) {
  return a.blocked && b.blocked && a.wait_serial == b.wait_serial && a.wait.object == b.wait.object &&
         a.wait.holder == b.wait.holder;
}

}  // namespace

std::vector<deadlock> find_deadlocks() {
  const std::vector<thread_info> first = threads();
  const std::vector<std::vector<std::size_t>> candidates = cycles_of(wait_for_graph(first));
  if (candidates.empty()) return {};
  const std::vector<thread_info> second = threads();
  std::map<thread_id, const thread_info*> now;
  for (const thread_info& t : second) now.emplace(t.id, &t);
  std::vector<deadlock> confirmed;
  for (const std::vector<std::size_t>& cycle : candidates) {
    deadlock d;
    for (const std::size_t i : cycle) {
      const auto found = now.find(first[i].id);
      if (found == now.end() || !same_wait(first[i], *found->second)) break;
      d.threads.push_back(*found->second);
    }
    if (d.threads.size() == cycle.size()) confirmed.push_back(std::move(d));
  }
  return confirmed;
}

std::ostream& operator<<(std::ostream& out, const deadlock& cycle) {
  out << "deadlock of " << cycle.threads.size() << " threads:\n";
  for (std::size_t i = 0; i < cycle.threads.size(); ++i) {
    const thread_info& t = cycle.threads[i];
    const thread_info& next = cycle.threads[(i + 1) % cycle.threads.size()];
    out << "  thread " << t.id << " tid " << t.platform_id << " \"" << t.name << "\" waits in "
        << to_string(t.wait.kind) << " on " << t.wait.object;
    if (!t.wait.label.empty()) out << " \"" << t.wait.label << '"';
    out << ", held by thread " << next.id << " tid " << next.platform_id << '\n';
  }
  return out;
}

namespace {

// A cycle's identity for the watchdog: its threads and their waits.
std::set<std::pair<thread_id, std::uint32_t>> key_of(const deadlock& d) {
  std::set<std::pair<thread_id, std::uint32_t>> key;
  for (const thread_info& t : d.threads) key.emplace(t.id, t.wait_serial);
  return key;
}

}  // namespace

struct deadlock_watchdog::helper_thread {
  thread running;
};

deadlock_watchdog::deadlock_watchdog(std::chrono::nanoseconds period, shared_ptr<reporter> callback)
    : helper(new helper_thread) {
  thread_attributes attributes;
  attributes.set_name("quorl-watchdog");
  helper->running = thread(attributes, [period, report = std::move(callback)] {
    std::set<std::set<std::pair<thread_id, std::uint32_t>>> reported;
    for (;;) {
      this_thread::sleep_for(period);  // the interruption point that ends it
      std::set<std::set<std::pair<thread_id, std::uint32_t>>> current;
      for (const deadlock& d : find_deadlocks()) {
        auto key = key_of(d);
        if (reported.count(key) == 0) report->report(d);
        current.insert(std::move(key));
      }
      reported.swap(current);
    }
  });
}

deadlock_watchdog::~deadlock_watchdog() {
  helper->running.interrupt();
  // Not an interruption point: a destructor must not throw.
  this_thread::disable_interruption masked;
  helper->running.join();
}

}  // namespace debug
}  // namespace quorl
