// Cost of building and reading a status-sized payload in place.
#include "json/jsonz.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A kept jsonz buffer is made ready for its next text by clearing only what
// the last text used: the rest is still NUL fill, and jsonz_init would fill
// the whole buffer again. Returns the position of the new text's last character.
char* reuse(std::vector<char>& buffer, const char* text) {
  memset(buffer.data(), 0, strlen(buffer.data()));
  const size_t length = strlen(text);
  memcpy(buffer.data(), text, length);
  return buffer.data() + length - 1;
}

char* noGrowth(char*, void*) { return nullptr; }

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

// Members of every kind appended one after the other to an object in a
// 64 KiB buffer, as the growing writers of a calculation's texts do.
void BM_AppendMembers(benchmark::State& state) {
  std::vector<char> buffer(64 * 1024);
  jsonz_init(buffer.data(), buffer.size(), "{}");
  const JsonzGrowContext grow{noGrowth, nullptr};
  const std::string token = "/lib/libra.so(PXI1Slot2)->PXI_Trig";
  for (auto _ : state) {
    char* p = reuse(buffer, "{}");
    for (int64_t i = 0; i < state.range(0); i += 4) {
      p = jsonz_addStdStringGrow(p, "srcDeviceToken", token, grow);
      p = jsonz_addUInt32Grow(p, "cost", static_cast<uint32_t>(i), grow);
      p = jsonz_addBoolGrow(p, "inversionNeeded", true, grow);
      p = jsonz_addStringGrow(p, "terminal", "PXI_Trig7", grow);
    }
    if (!p) state.SkipWithError("the members did not fit");
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AppendMembers)->Arg(16)->Arg(256)->Arg(1024);

// A refused reservation's payload: per adaptor failure, usage annotations go
// into the translator section and the adaptor's payload is appended to
// "nested_error" behind it, so both insertion points move as the text grows.
void BM_NestedErrorPayload(benchmark::State& state) {
  std::vector<char> buffer(16 * 1024);
  jsonz_init(buffer.data(), buffer.size(), "{}");
  for (auto _ : state) {
    char* p = reuse(buffer, "{}") + 1;
    p = jsonz_addString(p, "error_constant", "raStatus.code");
    p = jsonz_addString(p, "file", "lua-c/RoutingAdaptorWrapper");
    p = jsonz_addInt32(p, "line", 530);
    p = jsonz_addString(p, "component", "zusarn");
    p = jsonz_addString(p, "translator", "vekator_zusarn");
    char* info = jsonz_beginObject(p, "translator_info") - 1;
    info = jsonz_addString(info, "is_debug", "0");
    info = jsonz_addInt32(info, "version", 1);
    char* annotations = jsonz_beginArray(info, "ordered_data") - 1;
    char* nested = jsonz_beginArray(jsonz_end(jsonz_end(annotations)), "nested_error") - 1;
    for (int64_t i = 0; i < state.range(0); ++i) {
      const char* before = annotations;
      for (const char* usage : {"source_device", "source_terminal", "destination_device"}) {
        char* annotation = jsonz_beginObject(annotations, nullptr) - 1;
        annotation = jsonz_addString(annotation, "type", "usage");
        annotation = jsonz_addString(annotation, "usage", usage);
        annotation = jsonz_addString(annotation, "value", "PXI1Slot3");
        annotation = jsonz_addString(annotation, "value_type", "string");
        annotations = jsonz_end(annotation);
      }
      nested += annotations - before;
      char* error = jsonz_beginObject(nested, nullptr) - 1;
      error = jsonz_addString(error, "error_constant", "zuorsaerr_resourceInUse");
      error = jsonz_addString(error, "file", "simAdaptor");
      error = jsonz_addInt32(error, "line", 1200 + static_cast<int32_t>(i));
      error = jsonz_addString(error, "component", "simra3");
      char* debug = jsonz_beginObject(error, "simra3_debug") - 1;
      debug =
          jsonz_addString(debug, "msg", "trigger line \"PXI_Trig3\" is driven by another route");
      nested = jsonz_end(jsonz_end(debug));
    }
    if (!nested) state.SkipWithError("the payload did not fit");
    benchmark::DoNotOptimize(nested);
  }
}
BENCHMARK(BM_NestedErrorPayload)->Arg(1)->Arg(16);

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
