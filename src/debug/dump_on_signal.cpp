// SPDX-License-Identifier: Apache-2.0
// The dump on a signal: the one owner of its pipe and handlers. The handler
// writes the signal's number to the pipe (async-signal-safe, and never
// blocks: the write end does not wait); a helper thread reads it, takes the
// snapshot and writes the dump to the descriptor chosen for that signal.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <sstream>
#include <string>

#include "quorl/debug/dump.hpp"
#include "quorl/interruption/interruption.hpp"
#include "quorl/sync/mutex.hpp"
#include "quorl/sync/unique_lock.hpp"
#include "quorl/system/detail/throw_errors.hpp"
#include "quorl/thread/thread.hpp"
#include "quorl/thread/thread_attributes.hpp"

namespace quorl {
namespace debug {
namespace {

constexpr int signal_count = 65;  // above every signal number of Linux and macOS

// Written once, under setup_guard, before any handler that reads it is installed.
std::atomic<int> wake_write{-1};
bool helper_started = false;  // guarded by setup_guard
// The descriptor to dump to, per signal; -1 for none.
std::atomic<int> dump_target[signal_count];

mutex& setup_guard() {
  static mutex* const m = new mutex;
  return *m;
}

void on_signal(int signal) {
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(signal);
  (void)!write(wake_write.load(std::memory_order_relaxed), &number, 1);
  errno = saved;
}

void write_all(int fd, const std::string& text) noexcept {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// The helper: lives as long as the process, not interruptible.
void serve_dumps(int wake_read) {
  this_thread::disable_interruption masked;
  for (;;) {
    unsigned char number = 0;
    const ssize_t n = read(wake_read, &number, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    const int fd = number < signal_count ? dump_target[number].load(std::memory_order_relaxed) : -1;
    if (fd < 0) continue;
    std::ostringstream text;
    dump(text);
    write_all(fd, text.str());
  }
}

// The pipe and the helper, made once. REQUIRES: setup_guard held.
void start_helper() {
  if (helper_started) return;
  for (std::atomic<int>& target : dump_target) target.store(-1, std::memory_order_relaxed);
  int ends[2];
  if (pipe(ends) != 0)
    detail::throw_thread_resource_error(errno, "quorl::debug::dump_on_signal failed in pipe");
  fcntl(ends[0], F_SETFD, FD_CLOEXEC);
  fcntl(ends[1], F_SETFD, FD_CLOEXEC);
  fcntl(ends[1], F_SETFL, O_NONBLOCK);
  try {
    thread_attributes attributes;
    attributes.set_name("quorl-dump");
    thread(attributes, [read_end = ends[0]] { serve_dumps(read_end); }).detach();
  } catch (...) {
    close(ends[0]);
    close(ends[1]);
    throw;
  }
  helper_started = true;
  wake_write.store(ends[1], std::memory_order_relaxed);
}

}  // namespace

void dump_on_signal(int signal, int fd) {
  if (signal <= 0 || signal >= signal_count) {
    detail::throw_invalid_thread_argument(EINVAL, "quorl::debug::dump_on_signal: no such signal");
  }
  lock_guard<mutex> hold(setup_guard());
  start_helper();
  dump_target[signal].store(fd, std::memory_order_relaxed);
  struct sigaction action {};
  action.sa_handler = &on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (sigaction(signal, &action, nullptr) != 0) {
    const int error = errno;
    dump_target[signal].store(-1, std::memory_order_relaxed);
    detail::throw_thread_resource_error(error, "quorl::debug::dump_on_signal failed in sigaction");
  }
}

void dump_on_signal() { dump_on_signal(SIGQUIT, STDERR_FILENO); }

}  // namespace debug
}  // namespace quorl
