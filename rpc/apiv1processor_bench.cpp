// Cost of one call through the APIv1 processor, without sockets: header and
// argument reading, dispatch to a trivial handler, and the framed reply.

#include <benchmark/benchmark.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "APIv1ConcurrentProcessor.h"
#include "testing/ProcessorHarness.h"
#include "testing/StubAPIv1Handler.h"

namespace {

using zusarn::APIv1Client;
using zusarn::Attribute;

// Shared by every connection of a server, so taken atomically as there.
class SharedBudget : public zusarn::DecodeBudget {
 public:
  // Keeps a running total and never refuses, so the benchmark pays for the accounting but no call
  // is turned down. Relaxed ordering is enough because no other data is published through the
  // counter.
  bool take(uint64_t bytes) override {
    held_.fetch_add(bytes, std::memory_order_relaxed);
    return true;
  }
  void give(uint64_t bytes) override { held_.fetch_sub(bytes, std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> held_{0};
};

// The call arrives already encoded and is replayed unchanged on each iteration, so client-side
// encoding and the setup of harness and stub stay outside the timed loop.
void runCalls(benchmark::State& state, const std::string& call,
              const std::shared_ptr<zusarn_test::StubAPIv1Handler>& stub) {
  zusarn_test::ProcessorHarness harness(std::make_shared<zusarn::APIv1ConcurrentProcessor>(stub));
  SharedBudget budget;
  harness.decodeBudget = &budget;
  size_t bytes = 0;
  for (auto _ : state) {
    harness.feed(call);
    bytes += harness.takeSent().size();
    // Cleared on each pass so that what one call left in the context is not carried into the next.
    harness.context.clear();
  }
  state.SetItemsProcessed(state.iterations());
  // Average reply size per iteration: 400 bytes over 10 iterations would report 40. The casts keep
  // the fraction that integer division would drop.
  state.counters["reply_bytes"] =
      static_cast<double>(bytes) / static_cast<double>(state.iterations());
}

void BM_ReserveRoute(benchmark::State& state) {
  // The send_ half of a Thrift client method writes the request without waiting for a reply, which
  // is what allows a call to be captured as bytes.
  runCalls(state, zusarn_test::encodeCall([](APIv1Client& c) { c.send_reserveRoute(1); }),
           std::make_shared<zusarn_test::StubAPIv1Handler>());
}
BENCHMARK(BM_ReserveRoute);

void BM_CalculateRouteWithAttributes(benchmark::State& state) {
  zusarn::RouteAttributes attrs;
  attrs.__set_owner_name("bench");
  std::map<std::string, Attribute> constraints;
  for (int i = 0; i < state.range(0); ++i) {
    Attribute attribute;
    attribute.attr_type = zusarn::AttributeType::STRING;
    attribute.__set_str_attr("value" + std::to_string(i));
    constraints["name" + std::to_string(i)] = attribute;
  }
  // Set even when the argument is 0, so that run still carries a map header with count 0 and shows
  // the cost without entries.
  attrs.__set_constraints(constraints);
  runCalls(state, zusarn_test::encodeCall([&](APIv1Client& c) {
             c.send_calculateRoute("/Dev1/PFI0", "/Dev2/PFI1", attrs);
           }),
           std::make_shared<zusarn_test::StubAPIv1Handler>());
}
BENCHMARK(BM_CalculateRouteWithAttributes)->Arg(0)->Arg(8)->Arg(64);

// The request is the same for each argument; just the terminal list handed to the stub grows, one
// single-entry map per terminal.
void BM_TerminalListReply(benchmark::State& state) {
  auto stub = std::make_shared<zusarn_test::StubAPIv1Handler>();
  std::vector<std::map<std::string, Attribute>> terminals(static_cast<size_t>(state.range(0)));
  for (auto& terminal : terminals) {
    Attribute name;
    name.attr_type = zusarn::AttributeType::STRING;
    name.__set_str_attr("PXI_Trig0");
    terminal["name"] = name;
  }
  stub->setTerminals(terminals);
  runCalls(state, zusarn_test::encodeCall([](APIv1Client& c) {
             c.send_getTerminalNamesAndAttributesForDevice("Dev1", {"name"});
           }),
           stub);
}
BENCHMARK(BM_TerminalListReply)->Arg(10)->Arg(1000);

// Reading many requested attribute names, as a client asking for a long list does.
void BM_TerminalNamesArguments(benchmark::State& state) {
  auto stub = std::make_shared<zusarn_test::StubAPIv1Handler>();
  // A single empty map keeps the stub's list small, so the argument scales the request and not
  // this data.
  stub->setTerminals(std::vector<std::map<std::string, Attribute>>(1));
  std::vector<std::string> names;
  for (int i = 0; i < state.range(0); ++i) {
    // Alternates short and long names, such as name0 with 5 characters and
    // a_longer_attribute_name_1 with 25. Common std::string implementations store the first inline
    // and allocate for the second, so both paths are measured.
    names.push_back((i % 2 == 0 ? "name" : "a_longer_attribute_name_") + std::to_string(i));
  }
  runCalls(state, zusarn_test::encodeCall([&](APIv1Client& c) {
             c.send_getTerminalNamesAndAttributesForDevice("Dev1", names);
           }),
           stub);
}
BENCHMARK(BM_TerminalNamesArguments)->Arg(1000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
