/*
 * Times compareUtf8NoCase where it stops early and where it runs on: identical names end at the
 * memcmp shortcut, the case and sharp s pairs fold to the end, and the last pair folds one code
 * point a side.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "text/utf8Compare.h"

namespace {

void compareNames(benchmark::State& state, const std::string& a, const std::string& b) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        zuwlk::compareUtf8NoCase(a.data(), a.data() + a.size(), b.data(), b.data() + b.size()));
  }
  // Counts both names in full, even when the comparison stops early.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (a.size() + b.size())));
}

BENCHMARK_CAPTURE(compareNames, identical, std::string("PXI1Slot2/PFI0"),
                  std::string("PXI1Slot2/PFI0"));
BENCHMARK_CAPTURE(compareNames, asciiCase, std::string("PXI1Slot2/PFI0"),
                  std::string("pxi1slot2/pfi0"));
BENCHMARK_CAPTURE(compareNames, sharpS, std::string("Stra\u00DFenMessger\u00E4t"),
                  std::string("STRASSENMESSGER\u00C4T"));
BENCHMARK_CAPTURE(compareNames, differAtFirst, std::string("Dev1"), std::string("Xev1"));

}  // namespace

BENCHMARK_MAIN();
