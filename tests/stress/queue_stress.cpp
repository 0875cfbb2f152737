// SPDX-License-Identifier: Apache-2.0
// A bounded queue between producers and consumers that are interrupted at
// random moments and cut off by close() at a random point. Every item is
// numbered; producers record a receipt for each item the queue accepted,
// consumers one for each item they got. Each accepted item is received
// exactly once, nothing else is received, each consumer sees each
// producer's items in the order they were pushed, and an interrupted or
// refused push or pop is simply retried or ends the thread: it neither
// stores nor consumes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

#include "quorl/quorl.hpp"
#include "stress_support.hpp"

namespace {

// Ids run from producer * items_per_producer + seq, so with 3 producers of 300 items producer 1
// owns 300 to 599. Dividing an id by 300 gives its producer back, which consume() relies on.
constexpr int producers = 3;
constexpr int consumers = 3;
constexpr int items_per_producer = 300;
constexpr int total_items = producers * items_per_producer;

// Shared by the threads of one round and built anew for the next, so receipts start at zero. The
// workers hold it by reference and must be joined before it goes away.
struct round_state {
  explicit round_state(std::size_t capacity) : queue(capacity) {}
  quorl::bounded_queue<std::unique_ptr<int>> queue;
  std::atomic<int> accepted[total_items] = {};  // receipts of the producers
  std::atomic<int> received[total_items] = {};  // receipts of the consumers
  std::atomic<int> consumed{0};
  std::atomic<long> interruptions{0};
  std::atomic<int> out_of_order{0};
  // Also raised when a refused or interrupted push left its argument empty, or an interrupted pop
  // filled its target.
  std::atomic<int> foreign{0};  // items received that no producer made
};

// Pushes one producer's items in rising id order, moving on only once the current item is
// accepted. When the queue closes it returns at once; the ids it never got in keep zero in both
// receipt arrays and still compare equal.
void produce(round_state& s, int producer, std::mt19937_64 g) {
  using quorl::queue_op_status;
  for (int seq = 0; seq < items_per_producer; ++seq) {
    const int id = producer * items_per_producer + seq;
    // Made outside the retry loop, so a full queue or an interruption retries the same item under
    // the same id.
    auto item = std::make_unique<int>(id);
    for (;;) {
      try {
        // push() sets no status and reports a closed queue by throwing, so success must be the
        // starting value; the other three forms overwrite it.
        queue_op_status status = queue_op_status::success;
        switch (stress::pick(g, 4)) {
          case 0:
            s.queue.push(std::move(item));
            break;
          case 1:
            status = s.queue.try_push(std::move(item));
            break;
          case 2:
            status = s.queue.push_for(std::move(item), std::chrono::microseconds(stress::pick(g, 100)));
            break;
          default:
            status = s.queue.push_until(std::move(item), std::chrono::steady_clock::now() +
                                                             std::chrono::microseconds(stress::pick(g, 100)));
        }
        if (status == queue_op_status::closed) return;
        if (status == queue_op_status::full) {
          if (!item) ++s.foreign;  // a refused push moved from its argument
          continue;
        }
        // Counted after the push returns, so a consumer may already have raised received[id]. The
        // two arrays can be compared only once the workers are joined.
        ++s.accepted[id];
        break;
      } catch (const quorl::thread_interrupted&) {
        ++s.interruptions;
        if (!item) ++s.foreign;  // an interrupted push moved from its argument
      } catch (const quorl::queue_closed&) {
        return;
      }
    }
  }
}

// Pops through a randomly chosen call until the queue reports closed, by status or by exception.
// An empty queue or an interruption only leads to another try.
void consume(round_state& s, std::mt19937_64 g) {
  using quorl::queue_op_status;
  int last_seen[producers];
  for (int& last : last_seen) last = -1;
  for (;;) {
    // Fresh and null for each attempt, so a non-null item in the interruption handler can only
    // come from the interrupted call.
    std::unique_ptr<int> item;
    try {
      queue_op_status status = queue_op_status::success;
      switch (stress::pick(g, 4)) {
        case 0:
          item = s.queue.pop();
          break;
        case 1:
          status = s.queue.try_pop(item);
          break;
        case 2:
          status = s.queue.pop_for(item, std::chrono::microseconds(stress::pick(g, 100)));
          break;
        default:
          status = s.queue.pop_until(
              item, std::chrono::steady_clock::now() + std::chrono::microseconds(stress::pick(g, 100)));
      }
      if (status == queue_op_status::closed) return;
      if (status == queue_op_status::empty) continue;
    } catch (const quorl::thread_interrupted&) {
      ++s.interruptions;
      if (item) ++s.foreign;  // an interrupted pop delivered
      continue;
    } catch (const quorl::queue_closed&) {
      return;
    }
    const int id = *item;
    // Checked before id is used as an index into received and last_seen.
    if (id < 0 || id >= total_items) {
      ++s.foreign;
      continue;
    }
    ++s.received[id];
    const int producer = id / items_per_producer;
    // Ids from one producer must rise within one consumer, though gaps are normal because other
    // consumers take items too. Id 650 belongs to producer 650 / 300 = 2 and must exceed
    // last_seen[2]; an equal id, a duplicate, is caught as well. Starting at -1 lets id 0 pass.
    if (id <= last_seen[producer]) ++s.out_of_order;
    last_seen[producer] = id;
    ++s.consumed;
  }
}

TEST(QueueStress, InterruptedAndClosedProducersAndConsumersLoseAndDuplicateNothing) {
  stress::budget budget(200);
  auto g = stress::generator(0x51);
  long rounds = 0;
  long operations = 0;
  long interruptions = 0;
  for (; budget.another_round(rounds); ++rounds) {
    // A capacity of 1 to 4 against three producers and three consumers makes both the full and the
    // empty case common.
    auto s = std::make_unique<round_state>(1 + stress::pick(g, 4));
    // The + 1 makes total_items itself possible: then close() comes only after all 900 items were
    // consumed, while 0 closes without waiting for any.
    const int close_at = stress::pick(g, total_items + 1);
    std::atomic<bool> stop_interrupting{false};
    std::vector<quorl::thread> workers;
    for (int p = 0; p < producers; ++p) {
      workers.emplace_back(produce, std::ref(*s), p, stress::generator(g()));
    }
    for (int c = 0; c < consumers; ++c) workers.emplace_back(consume, std::ref(*s), stress::generator(g()));
    // Started after the last emplace_back, since it indexes workers while running. The seed is
    // drawn here on the test thread, so g is never shared.
    quorl::thread interrupter([&, seed = g()] {
      auto mine = stress::generator(seed);
      while (!stop_interrupting.load()) {
        workers[static_cast<std::size_t>(stress::pick(mine, producers + consumers))].interrupt();
        for (int spin = stress::pick(mine, 2000); spin > 0; --spin) quorl::this_thread::yield();
      }
    });
    // Bounds the wait, so that a stall fails the assertion below instead of hanging the test.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (s->consumed.load() < close_at && std::chrono::steady_clock::now() < give_up) {
      quorl::this_thread::yield();
    }
    ASSERT_GE(s->consumed.load(), close_at) << "the consumers stalled";
    s->queue.close();
    stop_interrupting = true;
    // Joined before the workers are, so no interrupt() call overlaps the joins on the same thread
    // objects.
    interrupter.join();
    for (auto& t : workers) {
      ASSERT_TRUE(t.try_join_for(std::chrono::seconds(20))) << "a caller was left blocked after close";
    }
    for (int id = 0; id < total_items; ++id) {
      ASSERT_LE(s->accepted[id].load(), 1) << id;
      // Holds for items still queued at close() too: consumers have to drain them before they are
      // told closed.
      ASSERT_EQ(s->received[id].load(), s->accepted[id].load()) << "item " << id;
    }
    ASSERT_EQ(s->out_of_order.load(), 0);
    ASSERT_EQ(s->foreign.load(), 0);
    operations += s->consumed.load();
    interruptions += s->interruptions.load();
  }
  stress::report("bounded queue with interrupted callers and close", rounds, producers + consumers + 1,
                 operations, budget.elapsed());
  std::printf("[ stress ] %ld interruptions delivered\n", interruptions);
}

}  // namespace

namespace {

// An item whose copy throws when its producer asks it to, at random: the
// throwing pushes leave no item, or a hole that no pop delivers, while the
// other producers' pushes claim the positions after it.
struct fragile_item {
  // Per thread, so a sender arms only its own next copy; the consumer never sets it and its copies
  // do not throw.
  static thread_local bool fail_next_copy;
  explicit fragile_item(int id) : id(id) {}
  fragile_item(const fragile_item& other) : id(other.id) {
    if (fail_next_copy) {
      // Cleared before the throw, so one arming fails one copy.
      fail_next_copy = false;
      throw std::runtime_error("fragile_item copy");
    }
  }
  // Moves ignore the flag and cannot throw, which confines the failures to copies.
  fragile_item(fragile_item&&) noexcept = default;
  fragile_item& operator=(fragile_item&&) noexcept = default;
  int id;
};
thread_local bool fragile_item::fail_next_copy = false;

TEST(QueueStress, ThrowingCopiesStoreNothingAndHolesDeliverNothing) {
  constexpr int senders = 3;
  constexpr int per_sender = 2000;
  stress::budget budget(100);
  auto g = stress::generator(0x52);
  long rounds = 0;
  long thrown = 0;
  for (; budget.another_round(rounds); ++rounds) {
    quorl::bounded_queue<fragile_item> q(1 + static_cast<std::size_t>(stress::pick(g, 3)));
    std::vector<std::atomic<int>> accepted(senders * per_sender);
    std::vector<std::atomic<int>> received(senders * per_sender);
    std::atomic<long> failures{0};
    std::atomic<int> out_of_order{0};
    std::vector<quorl::thread> threads;
    for (int p = 0; p < senders; ++p) {
      threads.emplace_back([&, p, mine = stress::generator(g())]() mutable {
        for (int seq = 0; seq < per_sender; ++seq) {
          const int id = p * per_sender + seq;
          // Being const, the item cannot be moved from, so push() has to copy it and meets the
          // flag.
          const fragile_item item(id);
          fragile_item::fail_next_copy = stress::pick(mine, 8) == 0;
          try {
            q.push(item);
            ++accepted[static_cast<std::size_t>(id)];
          } catch (const std::runtime_error&) {
            // A failed id is not retried: accepted stays 0, and the final comparison then demands
            // that it was never received.
            ++failures;
          }
        }
      });
    }
    quorl::thread consumer([&] {
      int last_seen[senders] = {-1, -1, -1};
      for (;;) {
        try {
          const int id = q.pop().id;
          ++received[static_cast<std::size_t>(id)];
          // With a single consumer this checks the order of each sender's whole sequence; ids
          // missing because their push threw leave gaps, which pass.
          if (id <= last_seen[id / per_sender]) ++out_of_order;
          last_seen[id / per_sender] = id;
        } catch (const quorl::queue_closed&) {
          return;
        }
      }
    });
    // Senders finish before close(), so no push is cut off by it and a copy failure is the one
    // expected reason for a missing id.
    for (int p = 0; p < senders; ++p) threads[static_cast<std::size_t>(p)].join();
    q.close();
    ASSERT_TRUE(consumer.try_join_for(std::chrono::seconds(20))) << "the consumer was left blocked";
    for (std::size_t id = 0; id < accepted.size(); ++id) {
      ASSERT_EQ(received[id].load(), accepted[id].load()) << "item " << id;
    }
    ASSERT_EQ(out_of_order.load(), 0);
    // Holes left by throwing pushes must not count as items once the consumer has drained the
    // queue.
    ASSERT_EQ(q.size(), 0u);
    thrown += failures.load();
  }
  // Counts attempted pushes, 3 * 2000 = 6000 a round, including those that threw.
  stress::report("bounded queue with throwing copies", rounds, senders + 1, rounds * senders * per_sender,
                 budget.elapsed());
  std::printf("[ stress ] %ld pushes threw\n", thrown);
}

}  // namespace
