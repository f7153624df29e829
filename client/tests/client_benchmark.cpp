// The client side alone: the C interface beside the generated client, both
// answered at once by a peer that sends canned replies, so that what differs
// is the library's own work (its transport, protocol and C conversions).
// The figures against the real daemon are in tests/e2e/capi_benchmark.cpp.
#include <benchmark/benchmark.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "APIv1.h"
#include "ClientSession.h"
#include "status/status.h"
#include "support/rawFramedPeer.h"
#include "support/uniqueName.h"
#include "zusarnapi.h"

namespace {

using zusarn_test::RawFramedPeer;

// Fixes the size of the canned terminal reply. The count is baked in when the peer is first used,
// so both thousand-terminal benchmarks decode the same bytes whatever device name they pass.
constexpr int kTerminals = 1000;
// The C call takes no count, so the null entry ends the list. The names match the vector that the
// generated client's benchmark sends.
const char* const kAttributeNames[] = {"name", "isExternal", nullptr};

// A whole reply message as the daemon's processor writes it.
template <class Result>
std::string replyMessage(const std::string& name, const Result& result) {
  // The message is written to memory first because its length has to stand before it on the wire;
  // frameOf adds that length once the bytes are complete.
  auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
  apache::thrift::protocol::TBinaryProtocol protocol(buffer);
  protocol.writeMessageBegin(name, apache::thrift::protocol::T_REPLY, 0);
  result.write(&protocol);
  protocol.writeMessageEnd();
  return zusarn_test::frameOf(buffer->getBufferAsString());
}

// A method without a branch of its own gets the terminal list, so a new canned method needs a
// branch here as well as an entry in the map in peer().
std::string cannedReply(const std::string& method) {
  if (method == "version") return replyMessage(method, zusarn::APIv1_version_result());
  if (method == "getSystemChangeNumber") {
    zusarn::APIv1_getSystemChangeNumber_result result;
    result.success = 7;
    // Assigning the field does not mark it as present, and write() leaves out a result whose flag
    // is unset. The client would then report an unknown result instead of 7.
    result.__isset.success = true;
    return replyMessage(method, result);
  }
  zusarn::APIv1_getTerminalNamesAndAttributesForDevice_result result;
  for (int i = 0; i < kTerminals; ++i) {
    zusarn::Attribute name;
    name.__set_attr_type(zusarn::AttributeType::STRING);
    name.__set_str_attr("Terminal" + std::to_string(i));
    zusarn::Attribute external;
    external.__set_attr_type(zusarn::AttributeType::BOOL);
    // Even indexes are external: Terminal0 gets true, Terminal1 false.
    external.__set_bool_attr(i % 2 == 0);
    result.success.push_back({{"name", name}, {"isExternal", external}});
  }
  result.__isset.success = true;
  return replyMessage(method, result);
}

// Builds the replies and the peer on first use and shares them among the benchmarks of the run.
// The replies are encoded before the peer exists, so a timed call costs the peer only a lookup.
// The map is declared first and therefore destroyed last, after the peer whose responder reads it.
RawFramedPeer& peer() {
  static const std::map<std::string, std::string> replies = {
      {"version", cannedReply("version")},
      {"getSystemChangeNumber", cannedReply("getSystemChangeNumber")},
      {"getTerminalNamesAndAttributesForDevice",
       cannedReply("getTerminalNamesAndAttributesForDevice")}};
  static RawFramedPeer peer(
      zusarn_test::uniqueName("zusarnapi-bench"), [](const std::string& payload, size_t) {
        // A call's name length is the big-endian number in bytes 4 to 7, and the name starts at
        // byte 8: 0 0 0 7 gives 7, and substr(8, 7) is "version". The casts to uint8_t keep a byte
        // above 127 from being sign-extended.
        const size_t length = (size_t{uint8_t(payload[4])} << 24) |
                              (size_t{uint8_t(payload[5])} << 16) |
                              (size_t{uint8_t(payload[6])} << 8) | uint8_t(payload[7]);
        return RawFramedPeer::Answer{replies.at(payload.substr(8, length))};
      });
  return peer;
}

struct GeneratedClient {
  GeneratedClient()
      : transport(std::make_shared<apache::thrift::transport::TFramedTransport>(
            std::make_shared<apache::thrift::transport::TSocket>(peer().socketPath()))),
        client(std::make_shared<apache::thrift::protocol::TBinaryProtocol>(transport)) {
    transport->open();
  }
  // Declared before the client, since members are initialized in this order and the client's
  // protocol is built on the transport.
  std::shared_ptr<apache::thrift::transport::TFramedTransport> transport;
  zusarn::APIv1Client client;
};

struct CSession {
  CSession() {
    zuerr_initStatus(&status);
    // release() gives up the smart pointer's ownership, so the destructor has to hand the session
    // to zusarnapi_destroySession.
    session = reinterpret_cast<zusarnapi_Session*>(
        zusarn::client::connectSession(peer().socketPath(), false, &status).release());
  }
  ~CSession() {
    zusarnapi_destroySession(session);
    status.reallocate(&status, 0);
  }
  zuerr::Status status;
  zusarnapi_Session* session = nullptr;
};

void BM_CannedTrivialCall_GeneratedClient(benchmark::State& state) {
  GeneratedClient connection;
  for (auto _ : state) benchmark::DoNotOptimize(connection.client.getSystemChangeNumber());
}
// Real time counts the wait for the peer's answer, which the CPU time of the calling thread would
// leave out.
BENCHMARK(BM_CannedTrivialCall_GeneratedClient)->UseRealTime();

void BM_CannedTrivialCall_CApi(benchmark::State& state) {
  CSession c;
  for (auto _ : state) {
    benchmark::DoNotOptimize(zusarnapi_getSystemChangeNumber(c.session, &c.status));
  }
  // Checked once after the loop to keep the check out of the timed part. The generated client
  // needs no such check because it reports failures by throwing.
  if (c.status.code != 0) state.SkipWithError("a call failed");
}
BENCHMARK(BM_CannedTrivialCall_CApi)->UseRealTime();

void BM_CannedThousandTerminals_GeneratedClient(benchmark::State& state) {
  GeneratedClient connection;
  const std::vector<std::string> names = {"name", "isExternal"};
  for (auto _ : state) {
    // Made anew in each round, so that building and freeing the result is timed, as it is for the
    // container in the C benchmark.
    std::vector<std::map<std::string, zusarn::Attribute>> terminals;
    connection.client.getTerminalNamesAndAttributesForDevice(terminals, "PXI1Slot9", names);
    benchmark::DoNotOptimize(terminals.data());
  }
}
BENCHMARK(BM_CannedThousandTerminals_GeneratedClient)->UseRealTime();

void BM_CannedThousandTerminals_CApi(benchmark::State& state) {
  CSession c;
  for (auto _ : state) {
    zusarnapi_TerminalContainer* terminals = zusarnapi_getTerminalNamesAndAttributesForDevice(
        c.session, "PXI1Slot9", kAttributeNames, &c.status);
    benchmark::DoNotOptimize(terminals);
    zusarnapi_TerminalContainer_destroy(terminals);
  }
  if (c.status.code != 0) state.SkipWithError("a call failed");
}
BENCHMARK(BM_CannedThousandTerminals_CApi)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
