// Costs of the route model's per-request work: ticket lookups in a busy
// session, the exchange texts of one calculation, reading a reply, and
// building a refused reservation's payload.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "RoutingAdaptorWrapper.h"
#include "RoutingAdaptorWrapperAnnotations.h"
#include "adaptorExchange.h"
#include "routeDatabase.h"

namespace {

// Fixtures are built before the timing loops, and the range arguments set how many routes, seeds
// or possibilities each one holds. The refusal benchmark differs: it takes no argument and
// rebuilds its failures on each pass, so that set-up is part of its figure. The routes made here
// carry nothing but a new attribute set, which leaves the two database benchmarks measuring
// bookkeeping rather than route contents.
std::unique_ptr<zusarn::Route> emptyRoute() {
  auto route = std::make_unique<zusarn::Route>();
  route->attributes = std::make_unique<zusarn::RouteAttributeSet>();
  return route;
}

// Lookups walk the tickets in order and wrap, on the premise that a new database numbers its
// routes from 1. With 16 routes, ticket 15 gives 15 % 16 + 1 = 16, and 16 gives 16 % 16 + 1 = 1.
void BM_GetRouteAmongMany(benchmark::State& state) {
  zusarn::RouteDatabase database;
  const auto count = static_cast<uint32_t>(state.range(0));
  for (uint32_t i = 0; i < count; ++i) database.addRoute(emptyRoute());
  uint32_t ticket = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(database.getRoute(ticket));
    ticket = ticket % count + 1;
  }
}
BENCHMARK(BM_GetRouteAmongMany)->Arg(16)->Arg(1024)->Arg(65536);

void BM_AddAndRemoveRoute(benchmark::State& state) {
  zusarn::RouteDatabase database;
  for (int i = 0; i < state.range(0); ++i) database.addRoute(emptyRoute());
  // Removing the ticket just added keeps the database at its starting size on each pass.
  // Allocating the route is timed too.
  for (auto _ : state) database.removeRoute(database.addRoute(emptyRoute()));
}
BENCHMARK(BM_AddAndRemoveRoute)->Arg(0)->Arg(1024);

void BM_WriteCalculationTexts(benchmark::State& state) {
  zusarn::AttributeList constraints;
  constraints.addBool(zusarn::kInversionNeeded, true);
  constraints.addString("edge", "rising");
  // Sized once and never grown, because seeds keeps pointers to the elements and a reallocation
  // would leave them dangling.
  std::vector<zusarn::HopRecord> records(static_cast<size_t>(state.range(0)));
  std::vector<zusarn::HopRecord*> seeds;
  for (size_t i = 0; i < records.size(); ++i) {
    records[i].terminal = "PXI_Trig" + std::to_string(i);
    records[i].srcDeviceToken = "/lib/libra.so(PXI1Slot2)->PXI_Trig" + std::to_string(i);
    records[i].constraints = &constraints;
    seeds.push_back(&records[i]);
  }
  const std::set<std::string> handled{zusarn::kInversionNeeded};
  zusarn::AttributeList required, optional;
  optional.addBool(zusarn::kCalculateIgnoresReservations, true);
  // The array carries no length, so the null entry marks its end.
  const char* destinations[] = {"PXI_Trig0", "PXI_Trig1", nullptr};
  // As a search writes them: into buffers kept from the last calculation.
  std::vector<char> seedsText, destinationsText, resourcesText;
  for (auto _ : state) {
    namespace raw = zusarn::routingAdaptorWrapper;
    benchmark::DoNotOptimize(raw::writeSeeds(seeds, handled, seedsText));
    benchmark::DoNotOptimize(raw::writeDestinations(destinations, destinationsText));
    benchmark::DoNotOptimize(raw::writeResources(required, optional, resourcesText));
  }
}
BENCHMARK(BM_WriteCalculationTexts)->Arg(1)->Arg(16);

void BM_ReadPossibilities(benchmark::State& state) {
  std::string reply = "[";
  for (int i = 0; i < state.range(0); ++i) {
    if (i) reply += ",";
    reply += "{\"ticket\":" + std::to_string(i) +
             ",\"cost\":2,\"indexOfStartingSeed\":0,\"destination\":\"PXI_Trig" +
             std::to_string(i) + "\",\"constraints\":{\"inversionNeeded\":true}}";
  }
  reply += "]";
  for (auto _ : state) {
    // The header has no step expression: the position returned by parsePossibility is what
    // jsonz_nextElement continues from, so an element must be parsed before the loop can advance.
    for (const char* element = jsonz_firstElement(reply.c_str()); element;) {
      zusarn::RouteSegment segment;
      element = jsonz_nextElement(zusarn::SarnUtils::parsePossibility(element, segment));
      benchmark::DoNotOptimize(segment.ticket);
    }
  }
}
BENCHMARK(BM_ReadPossibilities)->Arg(1)->Arg(8);

void BM_MergeRefusedReservations(benchmark::State& state) {
  namespace raw = zusarn::routingAdaptorWrapper;
  for (auto _ : state) {
    raw::FailureList failures;
    for (int i = 0; i < 3; ++i) {
      raw::OwnedStatus adaptor;
      adaptor.code = -89200;
      zuerr_setJson(&adaptor, "{\"error_constant\":\"busy\"}");
      failures.emplace_back();
      // The entry is appended first and filled in place. The pointer from back() is good only
      // until the next emplace_back, which may move the elements.
      raw::mergeReserveFailure("benchra", "[{\"sessionId\":1,\"ticket\":2}]", &adaptor,
                               &failures.back());
    }
    raw::OwnedStatus out;
    raw::mergeAdaptorStatuses("PXI1Slot3", "PFI0", "PXI1Slot4", "PXI_Trig1", failures, &out);
    benchmark::DoNotOptimize(out.json);
  }
}
BENCHMARK(BM_MergeRefusedReservations);

}  // namespace

BENCHMARK_MAIN();
