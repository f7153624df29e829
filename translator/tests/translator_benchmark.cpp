// What the translator costs: making one, the report of a refused reservation
// with 1, 10 and 100 routes in the way, the static description searched over
// 1,000 description files (found in the last one read, and not found), and
// the memory one translator holds.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <malloc.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "conflictPayload.h"
#include "support/tempTree.h"
#include "zuxlator.h"

namespace {

const std::string kRegistration =
    "{\"zuxlatorlua_xlator\":\"vekator\",\"zuxlatorlua_settings\":{\"driverName\":\"zusarn\","
    "\"zuSharedErrorsDir\":\"$_zuShared32Dir/errors\",\"KDErrorsDir\":\"$_zuShared32Dir/"
    "kderrors\"}}";

// Each result is a fresh malloc block that the benchmark frees itself with std::free.
void* allocate(void*, size_t size, void*, zuerr_Status*) { return std::malloc(size); }

// The status is released before the null check, so both outcomes give its payload back. Without a
// translator there is nothing to measure, and the program aborts.
zuxlator_Translator* create(const std::string& registration) {
  zuerr_Status status = ZUERR_STATUS_INIT;
  zuxlator_Translator* translator =
      zuxlator_exported_create("vekator_zusarn", registration.c_str(), &status);
  status.reallocate(&status, 0);
  if (!translator) std::abort();
  return translator;
}

void BM_CreateDestroy(benchmark::State& state) {
  for (auto _ : state) {
    zuxlator_Translator* translator = create(kRegistration);
    translator->destroy(translator);
  }
}
BENCHMARK(BM_CreateDestroy);

void BM_MemoryPerTranslator(benchmark::State& state) {
  constexpr int kTranslators = 16;
  double bytes = 0;
  for (auto _ : state) {
    std::vector<zuxlator_Translator*> translators;
    // Sixteen translators are alive at once, and the growth of malloc's bytes in use is divided by
    // 16. They must not be destroyed before the second reading.
    const size_t before = mallinfo2().uordblks;
    for (int i = 0; i < kTranslators; ++i) translators.push_back(create(kRegistration));
    bytes = static_cast<double>(mallinfo2().uordblks - before) / kTranslators;
    for (zuxlator_Translator* translator : translators) translator->destroy(translator);
  }
  // Each iteration overwrites bytes, so the counter shows the last of them.
  state.counters["bytes_per_translator"] = bytes;
}
BENCHMARK(BM_MemoryPerTranslator)->Iterations(3);

void BM_DynamicDesc(benchmark::State& state) {
  const std::string payload =
      zuxlator_test::refusedReservation(static_cast<int>(state.range(0))).payload;
  // Made outside the loop, so its cost, measured by BM_CreateDestroy, stays out of the report's
  // time.
  zuxlator_Translator* translator = create(kRegistration);
  for (auto _ : state) {
    zuerr_Status status = ZUERR_STATUS_INIT;
    char* report = translator->getDynamicDesc(translator, payload.c_str(), 0, "json1", allocate,
                                              nullptr, &status);
    // The buffer and the status are released within the iteration; their cost is part of the time,
    // and memory does not grow with the iteration count.
    if (!report) std::abort();
    std::free(report);
    status.reallocate(&status, 0);
  }
  state.counters["payload_bytes"] = static_cast<double>(payload.size());
  translator->destroy(translator);
}
BENCHMARK(BM_DynamicDesc)->Arg(1)->Arg(10)->Arg(100);

// 1,000 description files of five blocks each; the code 1 is only in the
// file that the directory lists last.
class DescriptionTree {
 public:
  DescriptionTree() {
    std::string blocks;
    // Each file holds the codes 100 to 104 only, so neither code 1 nor code 2 can end the search
    // early.
    for (int code = 100; code < 105; ++code)
      blocks += "<zuerror code=\"" + std::to_string(code) + "\">\nsome text\n</zuerror>\n";
    const std::string file = "<?xml version=\"1.0\"?>\n<zudocument>\n" + blocks + "</zudocument>\n";
    for (int i = 0; i < 1000; ++i)
      tree.write("errors/English/f" + std::to_string(i) + ".txt", file);
    std::string last;
    // The order of readdir is not sorted by name, so f999.txt need not come last; the directory
    // itself has to be asked.
    DIR* directory = ::opendir(tree.path("errors/English").c_str());
    while (const dirent* entry = ::readdir(directory)) {
      // Skips "." and "..", which may be listed anywhere, even at the end.
      if (entry->d_name[0] != '.') last = entry->d_name;
    }
    ::closedir(directory);
    // Writes over a name that is already listed, since a new file could turn up at any place in
    // the order. Code 1 stands after the five usual blocks.
    tree.write("errors/English/" + last,
               "<?xml version=\"1.0\"?>\n<zudocument>\n" + blocks +
                   "<zuerror code=\"1\">\nfound last\n</zuerror>\n</zudocument>\n");
  }
  std::string registration() const {
    return "{\"zuxlatorlua_xlator\":\"vekator\",\"zuxlatorlua_settings\":{\"zuSharedErrorsDir\":"
           "\"" +
           tree.path("errors") + "\"}}";
  }
  zusarn_test::TempTree tree;
};

// The tree and the translator are set up once, outside the timing. The text is compared in each
// iteration, so a search that ended with another answer aborts instead of being timed.
void staticDesc(benchmark::State& state, int32_t code, const char* expected) {
  DescriptionTree tree;
  zuxlator_Translator* translator = create(tree.registration());
  for (auto _ : state) {
    zuerr_Status status = ZUERR_STATUS_INIT;
    char* text = translator->getStaticDesc(translator, code, 0, allocate, nullptr, &status);
    if (!text || std::string(text) != expected) std::abort();
    std::free(text);
    status.reallocate(&status, 0);
  }
  translator->destroy(translator);
}

void BM_StaticDescMatchLast(benchmark::State& state) { staticDesc(state, 1, "found last"); }
BENCHMARK(BM_StaticDescMatchLast)->Unit(benchmark::kMillisecond);

void BM_StaticDescNotFound(benchmark::State& state) {
  // No file has code 2, so the search cannot stop at a match.
  staticDesc(state, 2, "Error description not found");
}
BENCHMARK(BM_StaticDescNotFound)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
