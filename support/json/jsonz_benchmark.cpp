// Cost of building and reading a status-sized payload in place.
#include "json/jsonz.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

void BM_WritePayload(benchmark::State& state) {
  std::vector<char> buffer(4096);
  for (auto _ : state) {
    char* p = jsonz_init(buffer.data(), buffer.size(), "{}");
    p = jsonz_addString(p, "error_constant", "zusarn::errors::kErrorInvalidTerm");
    p = jsonz_addString(p, "file", "CommandRunner");
    p = jsonz_addInt32(p, "line", 412);
    p = jsonz_addString(p, "component", "zusarn");
    char* debug = jsonz_end(jsonz_beginObject(p, "zusarn_debug") - 1) - 1;
    jsonz_addString(debug, "msg", "terminal \"/Dev1/PFI0\" not found\n");
    benchmark::DoNotOptimize(buffer.data());
  }
}
BENCHMARK(BM_WritePayload);

// Inserting at the front moves the whole tail each time.
void BM_InsertAtFront(benchmark::State& state) {
  std::vector<char> buffer(static_cast<size_t>(state.range(0)) * 16 + 64);
  for (auto _ : state) {
    jsonz_init(buffer.data(), buffer.size(), "[]");
    for (int64_t i = 0; i < state.range(0); ++i) jsonz_addInt32(buffer.data(), nullptr, 1234);
    benchmark::DoNotOptimize(buffer.data());
  }
}
BENCHMARK(BM_InsertAtFront)->Arg(16)->Arg(256);

void BM_FindLastMember(benchmark::State& state) {
  std::string text = "{";
  for (int i = 0; i < state.range(0); ++i) {
    text += "\"member" + std::to_string(i) + "\":{\"v\":[1,2.5,\"x\\u00e9\"]},";
  }
  text += "\"last\":1}";
  for (auto _ : state) benchmark::DoNotOptimize(jsonz_findMember(text.c_str(), "last"));
}
BENCHMARK(BM_FindLastMember)->Arg(8)->Arg(128);

void BM_ParseValue(benchmark::State& state) {
  std::string text = "[";
  for (int i = 0; i < 256; ++i) text += "{\"a\":\"text with \\\"escapes\\\"\",\"b\":-12.5e3},";
  text += "null]";
  for (auto _ : state) benchmark::DoNotOptimize(jsonz_parseValue(text.c_str(), nullptr));
}
BENCHMARK(BM_ParseValue);

}  // namespace

BENCHMARK_MAIN();
