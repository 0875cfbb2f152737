// SPDX-License-Identifier: Apache-2.0
// A three-stage pipeline on bounded queues, stopped mid-run: a source makes
// numbers, a squarer squares them, a sink adds them up. Once the sink has
// handled enough, the stages are interrupted and the queues closed, each
// stage reports what it handled, and the books are checked: an interrupted
// pop takes nothing and an interrupted push stores nothing, so every number
// is in exactly one place (handled further on, still queued, or in the hand
// of the stage that was stopped while passing it on).
#include <iostream>
#include <string>

#include "quorl/quorl.hpp"

namespace {

struct stage_report {
  long taken = 0;    // items popped from the stage's input
  long passed = 0;   // items pushed to its output
  long in_hand = 0;  // taken but not passed on when it stopped
  std::string stopped_by;
};

// Runs `body` until an interruption or a closed queue ends it, and records
// which one it was.
template <class Body>
void run_stage(stage_report& report, Body body) {
  try {
    body();
  } catch (const quorl::thread_interrupted&) {
    report.stopped_by = "an interruption";
  } catch (const quorl::queue_closed&) {
    report.stopped_by = "a closed queue";
  }
}

}  // namespace

int main() {
  quorl::bounded_queue<long> numbers(8);
  quorl::bounded_queue<long> squares(8);
  quorl::latch enough(1000);  // the sink counts its first thousand items down
  stage_report source_report;
  stage_report squarer_report;
  stage_report sink_report;
  long total = 0;

  quorl::thread source([&] {
    run_stage(source_report, [&] {
      for (long n = 1;; ++n) {
        source_report.in_hand = 1;
        numbers.push(n);
        source_report.in_hand = 0;
        ++source_report.passed;
      }
    });
  });
  quorl::thread squarer([&] {
    run_stage(squarer_report, [&] {
      for (;;) {
        const long n = numbers.pop();
        ++squarer_report.taken;
        squarer_report.in_hand = 1;
        squares.push(n * n);
        squarer_report.in_hand = 0;
        ++squarer_report.passed;
      }
    });
  });
  quorl::thread sink([&] {
    run_stage(sink_report, [&] {
      for (;;) {
        total += squares.pop();
        ++sink_report.taken;
        if (!enough.try_wait()) enough.count_down();
      }
    });
  });

  enough.wait();
  // Stop mid-run: every stage is interrupted wherever it is (blocked in a
  // push or pop, or about to be), and the queues are closed, so that a
  // stage that is not blocked now stops at its next push or pop.
  source.interrupt();
  squarer.interrupt();
  sink.interrupt();
  numbers.close();
  squares.close();
  source.join();
  squarer.join();
  sink.join();

  const stage_report* reports[] = {&source_report, &squarer_report, &sink_report};
  const char* names[] = {"source", "squarer", "sink"};
  for (int i = 0; i < 3; ++i) {
    std::cout << names[i] << ": took " << reports[i]->taken << ", passed on " << reports[i]->passed
              << ", held " << reports[i]->in_hand << " when stopped by " << reports[i]->stopped_by << '\n';
  }
  std::cout << "left queued: " << numbers.size() << " numbers, " << squares.size() << " squares; sum "
            << total << '\n';

  // Every number made is either still queued or taken by the next stage,
  // and every one a stage took it passed on or held when it stopped.
  const bool numbers_balance =
      source_report.passed == squarer_report.taken + static_cast<long>(numbers.size());
  const bool squares_balance = squarer_report.passed == sink_report.taken + static_cast<long>(squares.size());
  const bool squarer_balances = squarer_report.taken == squarer_report.passed + squarer_report.in_hand;
  const bool ok = numbers_balance && squares_balance && squarer_balances && sink_report.taken >= 1000;
  std::cout << (ok ? "every item is accounted for\n" : "items were lost or duplicated\n");
  return ok ? 0 : 1;
}
