// Reference counting under the one process-wide lock, and bus lookups in a
// database of a large system.
#include <benchmark/benchmark.h>

#include <string>

#include "BusDatabase.h"
#include "SysapiNotifier.h"
#include "comRuntime.h"

namespace {

void AddRefRelease(benchmark::State& state) {
  // Static because each benchmark thread runs this function itself, yet all must count on the same
  // object.
  static CZUComObject<zusarn::sysapi::SysapiNotifier>* object = nullptr;
  // The threads wait for one another at the start of the timed loop, so thread 0 has the object
  // ready before the others use it. They meet again at its end, which makes the final release
  // below the last use.
  if (state.thread_index() == 0) {
    CZUComObject<zusarn::sysapi::SysapiNotifier>::createInstance(&object);
    object->AddRef();
  }
  for (auto _ : state) {
    object->AddRef();
    object->Release();
  }
  if (state.thread_index() == 0) object->Release();
}
BENCHMARK(AddRefRelease)->Threads(1)->Threads(4);

void BusQuery(benchmark::State& state) {
  const int devices = static_cast<int>(state.range(0));
  zusarn::sysapi::SysapiDeviceMap map;
  for (int i = 0; i < devices; ++i) {
    zusarn::sysapi::SysapiDevice d;
    d.deviceId = "/libsim.so(Dev" + std::to_string(i) + ")";
    for (int line = 0; line < 8; ++line) {
      d.connectedBusTypes.push_back("PXI_Trig");
      // Sixteen devices share a chassis: Dev5 gives 5 / 16 = 0 and is connected to Chassis0Trig0
      // through Chassis0Trig7.
      d.connectedBusNames.push_back("Chassis" + std::to_string(i / 16) + "Trig" +
                                    std::to_string(line));
    }
    // The first device of each chassis also provides its buses, so Dev0 is a provider and Dev5 is
    // merely connected. The queries below measure one of each.
    if (i % 16 == 0) {
      d.providedBusTypes = d.connectedBusTypes;
      d.providedBusNames = d.connectedBusNames;
    }
    map.emplace(d.deviceId, d);
  }
  zusarn::BusDatabase db;
  db.addSysapiDevices(map);
  const std::string module = "/libsim.so(Dev5)";
  const std::string controller = "/libsim.so(Dev0)";
  for (auto _ : state) {
    benchmark::DoNotOptimize(db.query(module, "PXI_Trig", "Chassis0Trig3"));
    benchmark::DoNotOptimize(db.query(controller, "PXI_Trig", "Chassis0Trig3"));
    benchmark::DoNotOptimize(db.getBusesOfTypeOnDevice(module, "PXI_Trig"));
  }
}
// Gives one chassis of 16 devices, then 16 chassis.
BENCHMARK(BusQuery)->Arg(16)->Arg(256);

}  // namespace

BENCHMARK_MAIN();
