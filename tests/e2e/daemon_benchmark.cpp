// Calls against the real daemon on the simulated system, in a network
// namespace of the benchmark's own: trivial calls at 1, 8 and 64 sessions,
// and the full cycle of a route through three devices. The trivial calls also
// run against Thrift's stock TThreadedServer with the stub handler on the same
// kind of socket, as the baseline.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <thrift/Thrift.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "APIv1.h"
#include "serviceNames.h"
#include "support/daemonProcess.h"
#include "support/threadedApiServer.h"
#include "support/uniqueName.h"

namespace {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TFramedTransport;
using apache::thrift::transport::TSocket;

struct Connection {
  explicit Connection(const std::string& socketPath = zusarn::getServiceName())
      : transport(std::make_shared<TFramedTransport>(std::make_shared<TSocket>(socketPath))),
        client(std::make_shared<TBinaryProtocol>(transport)) {
    transport->open();
  }
  std::shared_ptr<TFramedTransport> transport;
  zusarn::APIv1Client client;
};

// One daemon for the whole run, started on first use.
class Daemon {
 public:
  static bool ready() {
    static Daemon daemon;
    return daemon.serving_;
  }

 private:
  Daemon() {
    apache::thrift::GlobalOutput.setOutputFunction([](const char*) {});
    if (!zusarn_test::enterPrivateNetworkNamespace()) return;
    file_ = "/tmp/" + zusarn_test::uniqueName("zusarn-bench-system") + ".json";
    std::ifstream in(SIMPXI_SYSTEM_FILE);
    nlohmann::json system = nlohmann::json::parse(in);
    for (auto& device : system["devices"]) {
      device["adaptor"] = std::string(SIMRA_LIBRARY_DIR) + "/libsimra3.so";
    }
    std::ofstream(file_) << system.dump();
    zusarn_test::DaemonProcess::Options options;
    options.executable = ZUSARN_DAEMON_PATH;
    options.environment = {"ZUSYSAPI_SYSTEM_FILE=" + file_, "ZUSARN_SIMPXI_SYSTEM=" + file_};
    process_ = std::make_unique<zusarn_test::DaemonProcess>(options);
    serving_ = zusarn_test::waitUntil(
        [] {
          try {
            Connection probe;
            return true;
          } catch (const apache::thrift::TException&) {
            return false;
          }
        },
        std::chrono::seconds(20));
  }
  ~Daemon() {
    if (process_) {
      process_->sendSignal(SIGTERM);
      process_->waitForEnd(std::chrono::seconds(20));
    }
    if (!file_.empty()) std::remove(file_.c_str());
  }

  std::string file_;
  std::unique_ptr<zusarn_test::DaemonProcess> process_;
  bool serving_ = false;
};

void BM_TrivialCall(benchmark::State& state) {
  if (!Daemon::ready()) {
    state.SkipWithError("no daemon in a network namespace of its own");
    return;
  }
  Connection connection;
  for (auto _ : state) benchmark::DoNotOptimize(connection.client.isDebug());
}
BENCHMARK(BM_TrivialCall)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

// The baseline, in the daemon's network namespace so that both see the same
// socket layer.
const std::string& stockServerPath() {
  static const std::string path =
      std::string(1, '\0') + zusarn_test::uniqueName("zusarn-bench-stock");
  static zusarn_test::ThreadedApiServer server(std::make_shared<zusarn_test::TrivialHandler>(),
                                               path);
  return path;
}

void BM_TrivialCallStockThreadedServer(benchmark::State& state) {
  if (!Daemon::ready()) {
    state.SkipWithError("no network namespace of its own");
    return;
  }
  Connection connection(stockServerPath());
  for (auto _ : state) benchmark::DoNotOptimize(connection.client.isDebug());
}
BENCHMARK(BM_TrivialCallStockThreadedServer)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

void BM_RouteCycleThroughThreeDevices(benchmark::State& state) {
  if (!Daemon::ready()) {
    state.SkipWithError("no daemon in a network namespace of its own");
    return;
  }
  Connection connection;
  for (auto _ : state) {
    const int32_t ticket = connection.client.calculateRoute(
        "/PXI1Slot2/PFI0", "/PXI1Slot3/AI/StartTrigger", zusarn::RouteAttributes());
    connection.client.reserveRoute(ticket);
    connection.client.programRoute(ticket);
    connection.client.destroyRoute(ticket);
  }
}
BENCHMARK(BM_RouteCycleThroughThreeDevices)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
