/*
 * Times an uncontended lock and unlock, an event set and then consumed by the same thread, and a
 * thread's start and join.
 */
#include <benchmark/benchmark.h>

#include "quarks/synchronization.h"
#include "quarks/thread.h"

namespace {

using nZUORSAS100::makePlatformStatus;

void BM_UncontendedGuard(benchmark::State& state) {
  auto status = makePlatformStatus();
  zuorsa::Mutex mutex(&status);
  for (auto _ : state) {
    zuorsa::MutexGuard lock(mutex);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_UncontendedGuard);

void BM_SetThenWait(benchmark::State& state) {
  auto status = makePlatformStatus();
  // Auto-reset makes each wait consume the signal just set, and a timeout of 0 never blocks.
  zuorsa::Event event(&status, true, false);
  for (auto _ : state) {
    event.set();
    benchmark::DoNotOptimize(event.wait(0, &status));
  }
}
BENCHMARK(BM_SetThenWait);

void BM_StartAndJoin(benchmark::State& state) {
  for (auto _ : state) {
    // Created inside the loop, so its cost is part of the measured time.
    auto status = makePlatformStatus();
    zuorsa::Thread thread(
        &status, [](void*) {}, nullptr, "zusarn bench");
    thread.join();
  }
}
BENCHMARK(BM_StartAndJoin);

}  // namespace

BENCHMARK_MAIN();
