// SPDX-License-Identifier: Apache-2.0
// The parking words of the lock-free waitables and their registered sleep
// (see quorl/sync/detail/parked_wait.hpp for the algorithm).
#include "quorl/sync/detail/parked_wait.hpp"

#include "quorl/system/thread_interrupted.hpp"
#include "sync/current_waiter.hpp"

namespace quorl {
namespace detail {
namespace {

// A word per cache line, so that unrelated objects' hand-overs do not
// share a line; never freed.
struct alignas(64) parking_slot {
  wait_word word{0};
};
constexpr unsigned slot_bits = 8;
parking_slot parking_slots[1u << slot_bits];

// Fibonacci hashing of the address: the top bits choose the slot, the next
// five the wake bit of the object's sleepers, so that objects of one slot
// mostly wake only their own.
std::uint64_t address_hash(const void* object) noexcept {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(object)) * 0x9e3779b97f4a7c15ull;
}
std::uint32_t object_bit(const void* object) noexcept {
  return 1u << ((address_hash(object) >> (64 - slot_bits - 5)) & 31u);
}

// Unregisters on every way out of the sleep, also the unwinding of a
// cancelled thread.
struct registration {
  waiting_thread* record;
  registration(const registration&) = delete;
  registration& operator=(const registration&) = delete;
  ~registration() {
    if (record != nullptr) record->unregister_wait();
  }
};

}  // namespace

wait_word& parking_word(const void* object) noexcept {
  return parking_slots[address_hash(object) >> (64 - slot_bits)].word;
}

void wake_parked(const void* object) noexcept {
  wait_word& word = parking_word(object);
  word.fetch_add(1);
  wake_word(&word, INT_MAX, object_bit(object));
}

int sleep_parked(const void* object, std::uint32_t seen, const deadline& until, bool interruptible) {
  waiting_thread* const record = interruptible ? interruptible_waiting_thread() : nullptr;
  wait_word& word = parking_word(object);
  std::uint32_t mask = object_bit(object);
  int r = 0;
  {
    registration registered{nullptr};
    if (record != nullptr) {
      // The interrupter moves the parking word (harmless: it means nothing)
      // and wakes the sleepers of this thread's bit.
      if (record->register_wait(&word)) {
        record->unregister_wait();
        record->take_interruption();  // pending: only this thread takes
        throw thread_interrupted();
      }
      registered.record = record;
      mask |= record->wake_bit();
    }
    r = wait_on_word(word, seen, until, true, mask);
  }
  if (record != nullptr && record->take_interruption()) throw thread_interrupted();
  return r;
}

void drain_parked(wait_word& inside) noexcept {
  // Waiters on their way out hold no lock until their last touch, so this
  // ends whatever the caller holds.
  std::uint32_t seen = inside.fetch_or(inside_draining) | inside_draining;
  while (seen != inside_draining) {
    (void)wait_on_word(inside, seen, deadline::none(), false);
    seen = inside.load();
  }
}

}  // namespace detail
}  // namespace quorl
