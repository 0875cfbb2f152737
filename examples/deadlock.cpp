// SPDX-License-Identifier: Apache-2.0
// A program that hangs on purpose: two threads take two shared mutexes in
// opposite orders. It finds the deadlock while it happens, prints the thread
// dump and the cycle, then interrupts one of the two (a shared mutex's lock
// is an interruption point while it waits) so that both can finish.
#include <chrono>
#include <cstdio>
#include <iostream>

#include "quorl/quorl.hpp"

namespace {

// Takes `first`, waits until the other thread holds its own first mutex,
// then takes `second`.
void transfer(quorl::shared_mutex& first, quorl::shared_mutex& second, quorl::latch& both_hold) {
  try {
    quorl::unique_lock<quorl::shared_mutex> a(first);
    both_hold.arrive_and_wait();
    quorl::unique_lock<quorl::shared_mutex> b(second);
  } catch (const quorl::thread_interrupted&) {
    std::cout << "interrupted, gave its first mutex back\n";
  }
}

}  // namespace

int main() {
  quorl::shared_mutex accounts;
  quorl::shared_mutex audit_log;
  quorl::debug::label(&accounts, "accounts");
  quorl::debug::label(&audit_log, "audit log");
  quorl::thread_pool pool(2);  // idle workers, shown under their pool
  quorl::debug::label(&pool, "reports");

  quorl::latch both_hold(2);
  quorl::thread_attributes payer_attributes;
  payer_attributes.set_name("payer");
  quorl::thread payer(payer_attributes, [&] { transfer(accounts, audit_log, both_hold); });
  quorl::thread_attributes auditor_attributes;
  auditor_attributes.set_name("auditor");
  quorl::thread auditor(auditor_attributes, [&] { transfer(audit_log, accounts, both_hold); });

  // The hang, seen from the outside: look until the cycle shows.
  std::vector<quorl::debug::deadlock> found;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (found.empty() && std::chrono::steady_clock::now() < give_up) {
    quorl::this_thread::no_interruption_point::sleep_for(std::chrono::milliseconds(10));
    found = quorl::debug::find_deadlocks();
  }
  quorl::debug::dump(std::cout);
  std::cout << '\n';
  for (const quorl::debug::deadlock& cycle : found) std::cout << cycle;
  std::cout.flush();

  payer.interrupt();
  payer.join();
  auditor.join();
  quorl::debug::label(&accounts, "");
  quorl::debug::label(&audit_log, "");
  quorl::debug::label(&pool, "");
  return found.size() == 1 ? 0 : 1;
}
