// What one rebuild of the daemon's device picture costs on the library's
// side: an enumeration that reads and parses the file, and the property
// reads of every item; and the cost of one notification delivery.
#include <benchmark/benchmark.h>

#include <string>

#include "tests/describedSystem.h"

namespace {

using namespace sysapi_test;

// The comma goes in front of each device but the first, so the text is valid JSON for any count:
// systemOf(0) gives an empty device list, and systemOf(2) gives PXI1Slot0, one comma and
// PXI1Slot1. Each device has two connected buses, which fixes the work readItem does per item.
std::string systemOf(int devices) {
  std::string text = R"({"devices": [)";
  for (int i = 0; i < devices; ++i) {
    const std::string n = std::to_string(i);
    text += std::string(i ? "," : "") + R"({"deviceName": "PXI1Slot)" + n +
            R"(", "adaptor": "libsimra3.so", "userVisibleName": "PXI1Slot)" + n +
            R"(", "secondName": "Module )" + n +
            R"(", "connectedBuses": [{"type": "PXI_Trig", "name": "PXI_Trig"},
                                     {"type": "PXI_Star", "name": "PXI_Star"}],
               "terminals": [{"name": "PXI_Trig0", "busType": "PXI_Trig", "busLine": 0}]})";
  }
  return text + "]}";
}

// Results are ignored because only the time of the reads matters. Each string read is an
// allocation the caller must give back through freeString, so its cost is part of the measurement.
void readItem(IqoSysItem* item) {
  for (uint32_t id : {zusys::kPropertyAdaptorLibraryPath, zusys::kPropertyDeviceName,
                      zusys::kPropertyUserVisibleName, zusys::kPropertySecondName}) {
    char32_t* text = nullptr;
    item->getStringProperty(id, &text);
    zusys::freeString(text);
  }
  int32_t isPrivate = 0;
  item->getBoolProperty(zusys::kPropertyIsPrivate, &isPrivate);
  uint32_t count = 0;
  item->getU32Property(zusys::kPropertyConnectedBusCount, &count);
  for (uint32_t i = 0; i < count; ++i) {
    // The name and type of bus i have the ids base + i, so the count must be read first to know
    // how far the ids go.
    for (uint32_t base : {zusys::kPropertyConnectedBusName, zusys::kPropertyConnectedBusType}) {
      char32_t* text = nullptr;
      item->getStringProperty(base + i, &text);
      zusys::freeString(text);
    }
  }
}

// The file is written and the framework created before the timed loop, so neither is measured.
// Each iteration makes a fresh enumerator, since one that has reached its end yields no more
// items.
void BM_EnumerateAndReadEveryItem(benchmark::State& state) {
  DescriptionFile file;
  file.write(systemOf(static_cast<int>(state.range(0))));
  Ref<IqoSysFramework> framework = instantiate();
  for (auto _ : state) {
    Ref<IqoSysEnumerator> enumerator;
    if (framework->enumerate(kLocalhost, enumerator.out()) != zusys::kOk) {
      state.SkipWithError("enumeration failed");
      break;
    }
    Ref<IqoSysItem> item;
    while (enumerator->next(1, item.out(), nullptr) == zusys::kOk) readItem(item.get());
  }
  // Counting devices instead of enumerations makes the rates for 1, 18 and 128 devices comparable.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EnumerateAndReadEveryItem)->Arg(1)->Arg(18)->Arg(128);

void BM_DeliverNotification(benchmark::State& state) {
  DescriptionFile file;
  CountingHandler handler;
  Ref<IqoSysFramework> framework = instantiate();
  framework->setNotificationHandler(kLocalhost, &handler, 0);
  for (auto _ : state) benchmark::DoNotOptimize(zusysapi_test_fireNotifications(1));
  // The handler is a local object the library holds a pointer to, so it is unregistered while it
  // still exists.
  framework->setNotificationHandler(kLocalhost, nullptr, 0);
}
BENCHMARK(BM_DeliverNotification);

}  // namespace

BENCHMARK_MAIN();
