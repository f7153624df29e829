// Load program: concurrent clients calling isDebug in a loop for a fixed
// window against a trivial handler, through the concurrent server with the
// APIv1 processor and then through Thrift's plain TThreadedServer with the
// generated processor, both on abstract Unix-domain sockets. Prints each
// connection's slowest count and the worst latency beside the throughput.
//
//   server_bench [seconds per round, default 2] [client counts, default 1,8,64]
//                [leader spin in microseconds, default the server's] [concurrent|stock|both]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <thrift/TOutput.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include "APIv1.h"
#include "APIv1ConcurrentProcessor.h"
#include "daemonProtocol.h"
#include "server/TConcurrentServer.h"
#include "support/callLoad.h"
#include "support/rawFramedClient.h"
#include "support/threadedApiServer.h"
#include "support/uniqueName.h"

namespace {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TFramedTransport;
using apache::thrift::transport::TSocket;
using zusarn_test::CallLoadOptions;
using zusarn_test::TrivialHandler;

zusarn_test::CallLoadResult drive(const std::string& name, const CallLoadOptions& options) {
  auto connect = [name]() -> std::function<void()> {
    auto transport =
        std::make_shared<TFramedTransport>(std::make_shared<TSocket>(std::string(1, '\0') + name));
    auto client =
        std::make_shared<zusarn::APIv1Client>(std::make_shared<TBinaryProtocol>(transport));
    transport->open();
    return [client, transport] { client->isDebug(); };
  };
  auto openIdle = [name]() -> std::shared_ptr<void> {
    return std::make_shared<zusarn_test::RawFramedClient>(
        zusarn_test::RawFramedClient::connect(name));
  };
  return zusarn_test::runCallLoad(options, connect, openIdle);
}

apache::thrift::server::ConcurrentServerTuning g_tuning;

void runConcurrent(const std::shared_ptr<TrivialHandler>& handler, const CallLoadOptions& options) {
  const std::string name = zusarn_test::uniqueName("rpcb-bench");
  apache::thrift::server::TConcurrentServer server(
      apache::thrift::server::makeAbstractServerSocket(name),
      apache::thrift::server::TConcurrentServer::kDefaultThreadsPerWorker, zusarn::kMaxFrameSize,
      std::make_shared<zusarn::APIv1ConcurrentProcessorFactory>(
          std::make_shared<zusarn::APIv1IfSingletonFactory>(handler)),
      zusarn::makeDaemonProtocolFactory(), g_tuning);
  server.serve();
  const auto before = server.leaderCounts(0);
  const auto result = drive(name, options);
  const auto after = server.leaderCounts(0);
  zusarn_test::printCallLoad("TConcurrentServer", options, result);
  // How the lead changed hands: taken by a spinning follower, or through a
  // sleep and a wake-up.
  const double calls = std::max<double>(1, static_cast<double>(result.total()));
  std::printf("%-20s pool threads=%zu per call: spun=%.2f sleeps=%.2f wakes=%.2f\n", "",
              server.threadCount(0), (after.spun - before.spun) / calls,
              (after.sleeps - before.sleeps) / calls, (after.wakes - before.wakes) / calls);
  server.stop();
  server.join();
}

void runThreaded(const std::shared_ptr<TrivialHandler>& handler, const CallLoadOptions& options) {
  const std::string name = zusarn_test::uniqueName("rpcb-bench");
  zusarn_test::ThreadedApiServer server(handler, std::string(1, '\0') + name);
  zusarn_test::printCallLoad("TThreadedServer", options, drive(name, options));
}

}  // namespace

int main(int argc, char** argv) {
  apache::thrift::GlobalOutput.setOutputFunction([](const char*) {});
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  std::vector<int> counts = {1, 8, 64};
  if (argc > 2) {
    counts.clear();
    std::stringstream list(argv[2]);
    for (std::string item; std::getline(list, item, ',');)
      counts.push_back(std::atoi(item.c_str()));
  }
  if (argc > 3) g_tuning.leaderSpinMicros = std::atoi(argv[3]);
  const std::string servers = argc > 4 ? argv[4] : "both";
  CallLoadOptions options;
  options.duration =
      std::chrono::milliseconds(static_cast<long>(std::clamp(seconds, 0.1, 60.0) * 1000));
  auto handler = std::make_shared<TrivialHandler>();
  for (int clients : counts) {
    options.clients = clients;
    options.idleConnections = 0;
    if (servers != "stock") runConcurrent(handler, options);
    if (servers != "concurrent") runThreaded(handler, options);
  }
  // An idle session must cost the active one nothing.
  options.clients = 1;
  options.idleConnections = 1000;
  if (servers == "both") runConcurrent(handler, options);
  return 0;
}
