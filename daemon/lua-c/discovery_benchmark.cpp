// Costs of discovery on the example system: a terminal lookup through the
// published snapshot, a whole rebuild, the terminal listing with every
// attribute, and name folding.
#include <benchmark/benchmark.h>

#include "simulatedSystem.h"
#include "sysapi.h"
#include "text/utf8Text.h"

namespace {

using namespace discovery_testing;
namespace sysapi = zusarn::sysapi;

const std::string kSlot3 = deviceId("simra3", "PXI1Slot3");

// Discovery running on the example system for the whole benchmark run.
class ExampleDiscovery {
 public:
  // The description is written before discovery is initialized on it.
  ExampleDiscovery() {
    file_.write(exampleSystem());
    sysapi::initialize();
    sysapi::getSystemChangeNumber();
  }
  ~ExampleDiscovery() {
    // Discovery stops before its interfaces are released. The description file is a member, so it
    // is destroyed after this body and still exists during both calls.
    sysapi::shutdown();
    sysapi::releaseInterfaces();
  }

 private:
  DescriptionFile file_;
};

// Built on the first call and kept until exit. The benchmarks that need discovery call this before
// their timed loop, so the start is not measured, and they all share the one instance.
ExampleDiscovery& discovery() {
  static ExampleDiscovery running;
  return running;
}

void BM_TerminalLookup(benchmark::State& state) {
  discovery();
  for (auto _ : state) {
    benchmark::DoNotOptimize(sysapi::getCanonicalTerminalName(kSlot3, "starttrigger"));
  }
}
BENCHMARK(BM_TerminalLookup);

void BM_ResolveDeviceName(benchmark::State& state) {
  discovery();
  for (auto _ : state) benchmark::DoNotOptimize(sysapi::resolveDeviceName("Digitizer 1"));
}
BENCHMARK(BM_ResolveDeviceName);

void BM_Rebuild(benchmark::State& state) {
  discovery();
  for (auto _ : state) {
    // Advancing the counter makes the published snapshot out of date, so taking the lock has to
    // rebuild it. Without this step the loop would measure the lock alone. The lock is dropped at
    // the end of each round.
    sysapi::state().changeCounter.fetch_add(1);
    sysapi::SnapshotLock lock;
  }
}
BENCHMARK(BM_Rebuild)->Unit(benchmark::kMillisecond);

void BM_TerminalListing(benchmark::State& state) {
  discovery();
  const std::vector<const char*> every = {
      "isOwned", "canonicalName", "visibility",  "allowBounceOff", "isExternal", "name",
      "isAlias", "busType",       "isMaskedOut", "busName",        "busLine"};
  // Declared outside the loop, so constructing the vector is not part of the measured time.
  std::vector<sysapi::TerminalAttributes> listing;
  for (auto _ : state) {
    sysapi::getTerminalNamesAndAttributesForDevice(&listing, kSlot3, every);
    benchmark::DoNotOptimize(listing.data());
  }
}
BENCHMARK(BM_TerminalListing)->Unit(benchmark::kMicrosecond);

void BM_FoldName(benchmark::State& state) {
  // The escape puts one non-ASCII letter into the name, so folding is not measured on single-byte
  // characters alone.
  const std::string name = "Waveform Generator Stra\u00dfe 1";
  for (auto _ : state) benchmark::DoNotOptimize(zuwlk::foldName(name));
}
BENCHMARK(BM_FoldName);

}  // namespace

BENCHMARK_MAIN();
