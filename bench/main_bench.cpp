// SPDX-License-Identifier: Apache-2.0
// The entry point of quorl_bench; the cases register themselves from the
// other *_bench.cpp files.
#include <benchmark/benchmark.h>

BENCHMARK_MAIN();
