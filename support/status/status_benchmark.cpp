// Cost of the payload writes every raiser makes, and of growth by doubling.
#include <benchmark/benchmark.h>

#include <string>

#include "status/status.h"

namespace {

// Every iteration starts without a buffer, and the payload stays well under 512 bytes, so the time
// includes one allocation and one release.
void BM_RaiseWithLocation(benchmark::State& state) {
  const zuerr::SourceLocation where{"CommandRunner", 1234, "zusarn"};
  for (auto _ : state) {
    zuerr::Status status;
    zuerr_initStatus(&status);
    if (zuerr_setCode(&status, -89110)) {
      zuerr::StatusJsonBuilder(&status)
          .addString("error_constant", "zusarn::kErrorInvalidTicket")
          .addSourceLocation(where)
          .beginObject("zusarn_debug")
          .addString("msg", "ticket not held by the session")
          .end();
    }
    benchmark::DoNotOptimize(status.json);
    status.reallocate(&status, 0);
  }
}
BENCHMARK(BM_RaiseWithLocation);

// Appends members until the payload reaches the given size.
void BM_GrowPayload(benchmark::State& state) {
  const size_t target = static_cast<size_t>(state.range(0));
  const std::string value(48, 'v');
  for (auto _ : state) {
    zuerr::Status status;
    zuerr_initStatus(&status);
    // No code is set: the builder itself allocates the "{}" that the members go into.
    zuerr::StatusJsonBuilder builder(&status);
    builder.beginObject("nested_error");
    size_t written = 0;
    // A failed growth leaves the builder without a position; testing ok() ends the loop instead of
    // counting members that were not written.
    while (builder.ok() && written < target) {
      builder.addStdString("m", value);
      // The six are the characters of "m":"" around the value; separating commas are not counted.
      // A target of 512 thus takes ten members, 540 counted bytes, and already outgrows the first
      // buffer.
      written += value.size() + 6;
    }
    benchmark::DoNotOptimize(status.json);
    status.reallocate(&status, 0);
  }
  // Throughput is based on the target, which the counted bytes exceed by less than one member.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * target));
}
BENCHMARK(BM_GrowPayload)->Arg(512)->Arg(4096)->Arg(65536);

void BM_TranslatorAnnotation(benchmark::State& state) {
  // Declared outside the loop so that its buffer is reused: zuerr_setJson resets the text but
  // keeps the memory, and later iterations measure the writes without the first allocation.
  zuerr::Status status;
  zuerr_initStatus(&status);
  for (auto _ : state) {
    zuerr_setJson(&status, "{\"error_constant\":\"raStatus.code\",\"file\":\"CommandRunner\"}");
    // The first pass creates the translator section; the other three find it and append to its
    // array.
    for (int i = 0; i < 4; ++i) {
      zuerr::StatusJsonBuilder annotations =
          zuerr::openTranslatorOrderedData("vekator_zusarn", &status);
      // Array elements have no name, hence the null. The object is never closed explicitly, since
      // its bracket is already in the text.
      annotations.position = jsonz_beginObjectGrow(annotations.position, nullptr, annotations.grow);
      annotations.addString("usage", "device");
    }
    benchmark::DoNotOptimize(status.json);
  }
  status.reallocate(&status, 0);
}
BENCHMARK(BM_TranslatorAnnotation);

// A refused reservation over several adaptors: per failure the route's
// endpoints are annotated for the translator and the adaptor's payload is
// appended to "nested_error", each step finding its place in the payload anew.
void BM_NestedErrorPayload(benchmark::State& state) {
  const zuerr::SourceLocation where{"lua-c/RoutingAdaptorWrapper", 530, "zusarn"};
  const std::string adaptorPayload =
      "{\"error_constant\":\"zuorsaerr_resourceInUse\",\"file\":\"simAdaptor\",\"line\":1200,"
      "\"component\":\"simra3\",\"simra3_debug\":{\"msg\":\"trigger line is driven by another "
      "route\"},\"code\":-89200}";
  for (auto _ : state) {
    zuerr::Status status;
    zuerr_initStatus(&status);
    zuerr_setCode(&status, -89200);
    zuerr::StatusJsonBuilder(&status)
        .addString("error_constant", "raStatus.code")
        .addSourceLocation(where);
    // Each round adds four annotations and one nested payload, so an argument of 3 gives twelve
    // annotations and three payloads.
    for (int64_t i = 0; i < state.range(0); ++i) {
      // Opened anew in each round, because the nested payload added by the round before may have
      // moved the buffer.
      zuerr::StatusJsonBuilder annotations =
          zuerr::openTranslatorOrderedData("vekator_zusarn", &status);
      for (const char* usage :
           {"source_device", "source_terminal", "destination_device", "destination_terminal"}) {
        annotations.beginObject(nullptr)
            .addString("type", "usage")
            .addString("usage", usage)
            .addString("value", "PXI1Slot3")
            .addString("value_type", "string")
            .end();
      }
      // Missing only in the first round, which creates the array; later rounds insert before its
      // closing bracket.
      if (char* nested = jsonz_findMember(status.json, "nested_error")) {
        zuerr::StatusJsonBuilder(jsonz_findEndOfCompound(nested), &status)
            .addRaw(nullptr, adaptorPayload);
      } else {
        // A new cursor at the end of the whole payload is needed here, as annotations still points
        // into "ordered_data".
        zuerr::StatusJsonBuilder builder(&status);
        builder.position = jsonz_beginArrayGrow(builder.position, "nested_error", builder.grow);
        builder.addRaw(nullptr, adaptorPayload);
      }
    }
    benchmark::DoNotOptimize(status.json);
    status.reallocate(&status, 0);
  }
}
BENCHMARK(BM_NestedErrorPayload)->Arg(1)->Arg(3)->Arg(16);

}  // namespace

BENCHMARK_MAIN();
