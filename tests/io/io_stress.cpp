// SPDX-License-Identifier: Apache-2.0
// Interrupts racing completing transfers: a reader, a writer and an acceptor
// run their calls in a loop while another thread interrupts them at random
// moments. Every byte arrives once and in order, every connection is
// accepted once, and no descriptor is left open. Bounded by a count of
// calls and by QUORL_STRESS_SECONDS.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "../stress/stress_support.hpp"
#include "io_support.hpp"
#include "quorl/quorl.hpp"

namespace {

using namespace std::chrono_literals;

constexpr long calls_wanted = 100000;

// Interrupts `target` at random moments until `done`; counts its requests.
class interrupter {
 public:
  interrupter(quorl::thread& target, std::uint64_t stream)
      : worker([this, &target, stream] {
          std::mt19937_64 g = stress::generator(stream);
          while (!done.load()) {
            for (int spin = stress::pick(g, 4000); spin > 0; --spin)
              std::atomic_signal_fence(std::memory_order_seq_cst);
            target.interrupt();
            ++requests;
          }
        }) {}
  ~interrupter() { stop(); }
  long stop() {
    done = true;
    if (worker.joinable()) worker.join();
    return requests;
  }

 private:
  std::atomic<bool> done{false};
  long requests = 0;
  std::thread worker;
};

std::uint8_t sequence_byte(long i) { return static_cast<std::uint8_t>(i % 251); }

// Feeds a pipe with a numbered sequence; a quorl thread reads it in pieces
// of random size while being interrupted.
TEST(IoStress, InterruptedReadsLoseNoByte) {
  const int descriptors = io_test::open_descriptors();
  io_test::descriptor_pair p = io_test::make_pipe();
  const stress::budget budget(calls_wanted);
  std::atomic<long> calls{0}, interrupted{0};
  long received = 0;
  bool in_order = true;
  quorl::thread reader([&] {
    std::mt19937_64 g = stress::generator(1);
    std::uint8_t buffer[512];
    for (;;) {
      try {
        const std::size_t n = quorl::io::read(p.first.get(), buffer, 1 + stress::pick(g, sizeof buffer));
        ++calls;
        if (n == 0) return;
        for (std::size_t i = 0; i < n; ++i)
          in_order = in_order && buffer[i] == sequence_byte(received + long(i));
        received += static_cast<long>(n);
      } catch (const quorl::thread_interrupted&) {
        ++interrupted;
      }
    }
  });
  long sent = 0;
  {
    interrupter requests(reader, 2);
    std::mt19937_64 g = stress::generator(3);
    std::uint8_t buffer[512];
    while (budget.another_round(calls.load())) {
      const int n = 1 + stress::pick(g, sizeof buffer);
      for (int i = 0; i < n; ++i) buffer[i] = sequence_byte(sent + i);
      ASSERT_EQ(::write(p.second.get(), buffer, static_cast<std::size_t>(n)), n);
      sent += n;
    }
    requests.stop();
  }
  p.second.reset();  // end of file ends the reader
  reader.join();
  EXPECT_EQ(received, sent);
  EXPECT_TRUE(in_order);
  p.first.reset();
  EXPECT_EQ(io_test::open_descriptors(), descriptors);
  stress::report("io reads against interrupts", calls.load(), 3, interrupted.load(), budget.elapsed());
}

// A quorl thread writes a numbered sequence in pieces of random size (up to
// beyond a pipe's capacity, so that writes are cut short by requests), each
// piece resumed after the count it returned.
TEST(IoStress, InterruptedWritesReturnWhatTheyWrote) {
  const int descriptors = io_test::open_descriptors();
  io_test::descriptor_pair p = io_test::make_pipe();
  const stress::budget budget(calls_wanted);
  std::atomic<long> calls{0}, interrupted{0}, partial{0};
  std::atomic<bool> finish{false};
  long sent = 0;
  quorl::thread writer([&] {
    std::mt19937_64 g = stress::generator(4);
    std::vector<std::uint8_t> buffer(200000);
    while (!finish.load()) {
      const std::size_t n =
          1 + static_cast<std::size_t>(stress::pick(g, stress::pick(g, 8) == 0 ? 200000 : 600));
      for (std::size_t i = 0; i < n; ++i) buffer[i] = sequence_byte(sent + long(i));
      std::size_t done = 0;
      while (done < n) {
        try {
          const std::size_t w = quorl::io::write(p.second.get(), buffer.data() + done, n - done);
          ++calls;
          if (w < n - done) ++partial;
          done += w;
        } catch (const quorl::thread_interrupted&) {
          ++interrupted;
        }
      }
      sent += static_cast<long>(n);
    }
    p.second.reset();
  });
  long received = 0;
  bool in_order = true;
  {
    interrupter requests(writer, 5);
    std::uint8_t buffer[4096];
    for (;;) {
      if (!budget.another_round(calls.load())) finish = true;
      const ssize_t n = ::read(p.first.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) in_order = in_order && buffer[i] == sequence_byte(received + long(i));
      received += n;
    }
    requests.stop();
  }
  writer.join();
  EXPECT_EQ(received, sent);
  EXPECT_TRUE(in_order);
  p.first.reset();
  EXPECT_EQ(io_test::open_descriptors(), descriptors);
  stress::report("io writes against interrupts", calls.load(), 3, partial.load(), budget.elapsed());
}

// Clients connect while a quorl thread accepts and closes; every connection
// is accepted exactly once and every accepted descriptor is closed.
TEST(IoStress, InterruptedAcceptsLeakNoDescriptor) {
  const int descriptors = io_test::open_descriptors();
  sockaddr_in address{};
  io_test::descriptor listener = io_test::listen_on_loopback(128, &address);
  const stress::budget budget(calls_wanted / 10);  // each connection is a handshake
  std::atomic<long> accepted{0}, interrupted{0};
  std::atomic<long> connected{0};
  std::atomic<bool> clients_done{false};
  quorl::thread acceptor([&] {
    while (!clients_done.load() || accepted.load() < connected.load()) {
      try {
        quorl::system::error_code ec;
        const int fd = quorl::io::accept_for(listener.get(), nullptr, nullptr, SOCK_CLOEXEC, 100ms, ec);
        if (fd >= 0) {
          close(fd);
          ++accepted;
        }
      } catch (const quorl::thread_interrupted&) {
        ++interrupted;
      }
    }
  });
  {
    interrupter requests(acceptor, 6);
    while (budget.another_round(connected.load())) {
      io_test::descriptor client = io_test::connect_client(address);
      ++connected;
      // At most a backlog's worth ahead of the acceptor.
      while (connected.load() - accepted.load() > 64) std::this_thread::yield();
    }
    clients_done = true;
    requests.stop();
  }
  acceptor.join();
  EXPECT_EQ(accepted.load(), connected.load());
  listener.reset();
  EXPECT_EQ(io_test::open_descriptors(), descriptors);
  stress::report("io accepts against interrupts", connected.load(), 3, interrupted.load(), budget.elapsed());
}

}  // namespace
