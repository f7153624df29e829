// Calls against the real daemon on the simulated system, in a network
// namespace of the benchmark's own: trivial calls at 1, 8 and 64 sessions and
// one beside 1,000 idle sessions, each for a fixed window with every
// connection counted, and the full cycle of a route through three devices. The
// trivial calls also run against Thrift's stock TThreadedServer with the stub
// handler on the same kind of socket, as the baseline.
//
//   daemon_benchmark [--trivial-seconds=S] [Google Benchmark flags]
#include <benchmark/benchmark.h>
#include <signal.h>
#include <thrift/Thrift.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "APIv1.h"
#include "serviceNames.h"
#include "support/callLoad.h"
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
  static Daemon& instance() {
    static Daemon daemon;
    return daemon;
  }
  static bool ready() { return instance().serving_; }
  pid_t pid() const { return process_ ? process_->pid() : -1; }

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

// The baseline, in the daemon's network namespace so that both see the same
// socket layer.
const std::string& stockServerPath() {
  static const std::string path =
      std::string(1, '\0') + zusarn_test::uniqueName("zusarn-bench-stock");
  static zusarn_test::ThreadedApiServer server(std::make_shared<zusarn_test::TrivialHandler>(),
                                               path);
  return path;
}

// User and system CPU of a process, from /proc.
double processCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // State is field 3; utime and stime are fields 14 and 15.
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14) utime = std::stoull(field);
    if (index == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / ::sysconf(_SC_CLK_TCK);
}

void BM_RouteCycleThroughThreeDevices(benchmark::State& state) {
  if (!Daemon::ready()) {
    state.SkipWithError("no daemon in a network namespace of its own");
    return;
  }
  Connection connection;
  const pid_t daemon = Daemon::instance().pid();
  const double cpuBefore = processCpuSeconds(daemon);
  for (auto _ : state) {
    const int32_t ticket = connection.client.calculateRoute(
        "/PXI1Slot2/PFI0", "/PXI1Slot3/AI/StartTrigger", zusarn::RouteAttributes());
    connection.client.reserveRoute(ticket);
    connection.client.programRoute(ticket);
    connection.client.destroyRoute(ticket);
  }
  // The daemon's CPU per cycle, adaptor included: the client's CPU column
  // leaves it out.
  state.counters["daemon_cpu_us"] = benchmark::Counter(
      (processCpuSeconds(daemon) - cpuBefore) * 1e6 / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_RouteCycleThroughThreeDevices)->UseRealTime();

zusarn_test::CallLoadResult trivialLoad(const std::string& socketPath,
                                        const zusarn_test::CallLoadOptions& options) {
  auto connect = [socketPath]() -> std::function<void()> {
    auto connection = std::make_shared<Connection>(socketPath);
    return [connection] { connection->client.isDebug(); };
  };
  auto openIdle = [socketPath]() -> std::shared_ptr<void> {
    return std::make_shared<Connection>(socketPath);
  };
  return zusarn_test::runCallLoad(options, connect, openIdle);
}

void runTrivialCalls(std::chrono::milliseconds window) {
  if (!Daemon::ready()) {
    std::printf("trivial calls skipped: no daemon in a network namespace of its own\n");
    return;
  }
  const pid_t daemon = Daemon::instance().pid();
  zusarn_test::CallLoadOptions options;
  options.duration = window;
  for (int clients : {1, 8, 64}) {
    options.clients = clients;
    options.cpuSeconds = [daemon] { return processCpuSeconds(daemon); };
    zusarn_test::printCallLoad("daemon isDebug", options,
                               trivialLoad(zusarn::getServiceName(), options));
    // The stock server runs in this process, so its CPU is ours.
    options.cpuSeconds = nullptr;
    zusarn_test::printCallLoad("stock isDebug", options, trivialLoad(stockServerPath(), options));
  }
  options.clients = 1;
  options.idleConnections = 1000;
  options.cpuSeconds = [daemon] { return processCpuSeconds(daemon); };
  zusarn_test::printCallLoad("daemon isDebug", options,
                             trivialLoad(zusarn::getServiceName(), options));
}

}  // namespace

int main(int argc, char** argv) {
  double trivialSeconds = 2.0;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const char kFlag[] = "--trivial-seconds=";
    if (std::strncmp(argv[i], kFlag, sizeof kFlag - 1) == 0) {
      trivialSeconds = std::atof(argv[i] + sizeof kFlag - 1);
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (trivialSeconds > 0) {
    runTrivialCalls(std::chrono::milliseconds(static_cast<long>(trivialSeconds * 1000)));
  }
  int restCount = static_cast<int>(rest.size());
  benchmark::Initialize(&restCount, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
