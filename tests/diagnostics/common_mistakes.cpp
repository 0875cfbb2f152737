// SPDX-License-Identifier: Apache-2.0
// Calls that start a function the library cannot run, one per
// QUORL_MISTAKE_* macro, each compiled on its own: each must fail with the
// library's static_assert, naming the line right below its #elif, in a few
// lines. Compiled, never run.
#include <memory>
#include <quorl/quorl.hpp>

void mistake() {
  int counter = 0;
  std::unique_ptr<int> owned;
  quorl::thread_pool pool(1);
  quorl::promise<int> producer;
  quorl::future<int> result = producer.get_future();
  quorl::thread_attributes attributes;
  (void)counter;
  (void)result;
  (void)attributes;
  const auto set_to_one = [](int& r) { r = 1; };
  (void)set_to_one;
#if defined(QUORL_MISTAKE_THREAD_REFERENCE_WITHOUT_REF)
  quorl::thread t([](int& r) { r = 1; }, counter);
#elif defined(QUORL_MISTAKE_THREAD_MOVE_ONLY_LVALUE)
  quorl::thread t([](std::unique_ptr<int>) {}, owned);
#elif defined(QUORL_MISTAKE_THREAD_ARGUMENT_MISSING)
  quorl::thread t([](int, int) {}, 1);
#elif defined(QUORL_MISTAKE_THREAD_WITH_ATTRIBUTES_REFERENCE_WITHOUT_REF)
  quorl::thread t(attributes, set_to_one, counter);
#elif defined(QUORL_MISTAKE_JOINING_THREAD_REFERENCE_WITHOUT_REF)
  quorl::joining_thread t([](int& r) { r = 1; }, counter);
#elif defined(QUORL_MISTAKE_ASYNC_REFERENCE_WITHOUT_REF)
  auto f = quorl::async([](int& r) { return r; }, counter);
#elif defined(QUORL_MISTAKE_ASYNC_MOVE_ONLY_LVALUE)
  auto f = quorl::async(
      quorl::launch::async, [](std::unique_ptr<int>) {}, owned);
#elif defined(QUORL_MISTAKE_SUBMIT_REFERENCE_WITHOUT_REF)
  auto f = pool.submit([](int& r) { return r; }, counter);
#elif defined(QUORL_MISTAKE_POST_WITH_A_PARAMETER)
  pool.post([](int) {});
#elif defined(QUORL_MISTAKE_SPAWN_REFERENCE_WITHOUT_REF)
  quorl::scope([&](quorl::thread_scope& s) { s.spawn([](int& r) { r = 1; }, counter); });
#elif defined(QUORL_MISTAKE_THEN_TAKES_THE_VALUE)
  auto next = result.then([](int v) { return v; });
#elif defined(QUORL_MISTAKE_SHARED_THEN_ON_A_POOL_TAKES_THE_VALUE)
  auto next = result.share().then(pool, [](int v) { return v; });
#else
#error "name one mistake"
#endif
}
