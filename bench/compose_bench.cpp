// SPDX-License-Identifier: Apache-2.0
// Composed futures on one thread. then_hop: one step chained on a result,
// with the result ready before the step is chained ("ready") or made ready
// after ("pending"), against the same hop written by hand with two
// std::promise/std::future pairs. when_all: 64 results gathered into one
// future, against waiting for 64 std::futures in turn. Every iteration makes
// its own states, as real code does.
#include <benchmark/benchmark.h>

#include <array>
#include <future>
#include <vector>

#include "quorl/future/future_all.hpp"

namespace {

constexpr int gathered = 64;

int step(int v) { return v + 1; }

void then_hop_quorl_ready(benchmark::State& state) {
  for (auto _ : state) {
    quorl::promise<int> p;
    quorl::future<int> f = p.get_future();
    p.set_value(1);
    quorl::future<int> next = f.then([](quorl::future<int> r) { return step(r.get()); });
    benchmark::DoNotOptimize(next.get());
  }
}

void then_hop_quorl_pending(benchmark::State& state) {
  for (auto _ : state) {
    quorl::promise<int> p;
    quorl::future<int> next = p.get_future().then([](quorl::future<int> r) { return step(r.get()); });
    p.set_value(1);
    benchmark::DoNotOptimize(next.get());
  }
}

// The hop by hand: take the first result, store the step's result in a
// second promise, take that. Ready or pending are the same code here.
void then_hop_std(benchmark::State& state) {
  for (auto _ : state) {
    std::promise<int> p;
    std::future<int> f = p.get_future();
    p.set_value(1);
    std::promise<int> q;
    std::future<int> next = q.get_future();
    q.set_value(step(f.get()));
    benchmark::DoNotOptimize(next.get());
  }
}

void when_all_quorl(benchmark::State& state) {
  for (auto _ : state) {
    std::array<quorl::promise<int>, gathered> promises;
    std::vector<quorl::future<int>> futures;
    futures.reserve(gathered);
    for (auto& p : promises) futures.push_back(p.get_future());
    quorl::future<std::vector<quorl::future<int>>> all = quorl::when_all(futures.begin(), futures.end());
    for (int i = 0; i < gathered; ++i) promises[i].set_value(i);
    std::vector<quorl::future<int>> ready = all.get();
    int sum = 0;
    for (auto& f : ready) sum += f.get();
    benchmark::DoNotOptimize(sum);
  }
}

void when_all_std(benchmark::State& state) {
  for (auto _ : state) {
    std::array<std::promise<int>, gathered> promises;
    std::vector<std::future<int>> futures;
    futures.reserve(gathered);
    for (auto& p : promises) futures.push_back(p.get_future());
    for (int i = 0; i < gathered; ++i) promises[i].set_value(i);
    for (auto& f : futures) f.wait();
    int sum = 0;
    for (auto& f : futures) sum += f.get();
    benchmark::DoNotOptimize(sum);
  }
}

}  // namespace

BENCHMARK(then_hop_quorl_ready)->Name("then_hop/quorl/ready");
BENCHMARK(then_hop_std)->Name("then_hop/std/ready");
BENCHMARK(then_hop_quorl_pending)->Name("then_hop/quorl/pending");
BENCHMARK(then_hop_std)->Name("then_hop/std/pending");
BENCHMARK(when_all_quorl)->Name("when_all/quorl/64");
BENCHMARK(when_all_std)->Name("when_all/std/64");
