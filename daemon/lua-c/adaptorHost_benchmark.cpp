// What a forwarded call costs on top of the adaptor's own work (the strong
// reference and call marker around every entry point), and what sharing one
// device's wrapper through the registry costs per lookup.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include "AdaptorRegistry.h"
#include "RoutingAdaptorWrapper.h"

namespace {

const std::string kLibrary = std::string(TESTRA_DIR) + "/libtestra_v3.so";

void BM_ForwardedProgramRoute(benchmark::State& state) {
  auto wrapper = zusarn::routingAdaptorWrapper::RoutingAdaptorWrapper::create(kLibrary, "Bench");
  for (auto _ : state) wrapper->programRoute(1);
}
BENCHMARK(BM_ForwardedProgramRoute)->ThreadRange(1, 4);

// The adaptor's own symbol, called as the wrapper would but around it.
void BM_DirectProgramRoute(benchmark::State& state) {
  auto wrapper = zusarn::routingAdaptorWrapper::RoutingAdaptorWrapper::create(kLibrary, "Bench");
  void* library = dlopen(kLibrary.c_str(), RTLD_NOW | RTLD_NOLOAD);
  auto program = reinterpret_cast<zusarn_ra_programRoute_fn>(
      dlsym(library, "zusarn_ra_testra_v3_programRoute"));
  for (auto _ : state) {
    zuerr::Status status = ZUERR_STATUS_INIT;
    program(wrapper->session(), 1, &status);
    benchmark::DoNotOptimize(status.code);
  }
  dlclose(library);
}
BENCHMARK(BM_DirectProgramRoute)->ThreadRange(1, 4);

void BM_RegistryLookup(benchmark::State& state) {
  static std::shared_ptr<zusarn::AdaptorRegistry> registry =
      std::make_shared<zusarn::AdaptorRegistry>();
  registry->getOrCreate(kLibrary, "Shared");
  for (auto _ : state) benchmark::DoNotOptimize(registry->getOrCreate(kLibrary, "Shared"));
}
BENCHMARK(BM_RegistryLookup)->ThreadRange(1, 4);

}  // namespace

BENCHMARK_MAIN();
