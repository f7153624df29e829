// libzusarnapi's C interface against the real daemon on the simulated
// system, in a network namespace of the benchmark's own. The C layer's cost
// shows beside the generated client on the same daemon in the same run: a
// trivial call, and the terminal list of a device with 1,000 terminals. Also
// the rate of session create and destroy, and the full cycle of a route
// through three devices. The terminal lists also count the daemon's CPU time
// per call ("daemon_cpu"): beside the client's CPU time it shows how little of
// such a call's real time is the client's at all.
//
//   zusarnapi_benchmark [Google Benchmark flags]
#include <benchmark/benchmark.h>
#include <signal.h>
#include <thrift/Thrift.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "APIv1.h"
#include "serviceNames.h"
#include "status/status.h"
#include "support/daemonProcess.h"
#include "support/uniqueName.h"
#include "zusarnapi.h"

namespace {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TFramedTransport;
using apache::thrift::transport::TSocket;

constexpr char kBigDevice[] = "PXI1Slot9";
constexpr int kBigDeviceTerminals = 1000;
const char* const kAttributeNames[] = {"name", "isExternal", nullptr};

struct Connection {
  Connection()
      : transport(std::make_shared<TFramedTransport>(
            std::make_shared<TSocket>(zusarn::getServiceName()))),
        client(std::make_shared<TBinaryProtocol>(transport)) {
    transport->open();
    client.version("1.0");
  }
  std::shared_ptr<TFramedTransport> transport;
  zusarn::APIv1Client client;
};

struct Status : zuerr::Status {
  Status() { zuerr_initStatus(this); }
  ~Status() { reallocate(this, 0); }
};

struct SessionDeleter {
  void operator()(zusarnapi_Session* session) const { zusarnapi_destroySession(session); }
};
using Session = std::unique_ptr<zusarnapi_Session, SessionDeleter>;

// One daemon for the whole run: the example system and one more device with
// 1,000 terminals.
class Daemon {
 public:
  static bool ready() { return instance().serving_; }

  // CPU seconds the daemon has used so far, all its threads together.
  static double cpuSeconds() {
    const Daemon& daemon = instance();
    if (!daemon.process_) return 0;
    std::ifstream in("/proc/" + std::to_string(daemon.process_->pid()) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command name, which is in parentheses and may hold
    // spaces, start with the third; user and system time are the 14th and 15th.
    const size_t nameEnd = text.rfind(')');
    if (nameEnd == std::string::npos) return 0;
    std::istringstream fields(text.substr(nameEnd + 1));
    std::string field;
    double ticks = 0;
    for (int number = 3; number <= 15 && fields >> field; ++number) {
      if (number >= 14) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  }

 private:
  static Daemon& instance() {
    static Daemon daemon;
    return daemon;
  }

  Daemon() {
    apache::thrift::GlobalOutput.setOutputFunction([](const char*) {});
    if (!zusarn_test::enterPrivateNetworkNamespace()) return;
    file_ = "/tmp/" + zusarn_test::uniqueName("zusarnapi-bench-system") + ".json";
    std::ifstream in(SIMPXI_SYSTEM_FILE);
    nlohmann::json system = nlohmann::json::parse(in);
    nlohmann::json big = {{"deviceName", kBigDevice},
                          {"userVisibleName", kBigDevice},
                          {"terminals", nlohmann::json::array()}};
    for (int i = 0; i < kBigDeviceTerminals; ++i) {
      big["terminals"].push_back(
          {{"name", "Terminal" + std::to_string(i)}, {"isExternal", i % 2 == 0}});
    }
    system["devices"].push_back(big);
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
          Status status;
          Session session(zusarnapi_createSession(&status));
          return session != nullptr;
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

#define REQUIRE_DAEMON(state)                                           \
  if (!Daemon::ready()) {                                               \
    state.SkipWithError("no daemon in a network namespace of its own"); \
    return;                                                             \
  }

// The daemon's CPU time per call since daemonStart, as the counter "daemon_cpu".
void countDaemonCpu(benchmark::State& state, double daemonStart) {
  state.counters["daemon_cpu"] =
      benchmark::Counter(Daemon::cpuSeconds() - daemonStart, benchmark::Counter::kAvgIterations);
}

void BM_TrivialCall_GeneratedClient(benchmark::State& state) {
  REQUIRE_DAEMON(state);
  Connection connection;
  for (auto _ : state) benchmark::DoNotOptimize(connection.client.getSystemChangeNumber());
}
BENCHMARK(BM_TrivialCall_GeneratedClient)->UseRealTime();

void BM_TrivialCall_CApi(benchmark::State& state) {
  REQUIRE_DAEMON(state);
  Status status;
  Session session(zusarnapi_createSession(&status));
  for (auto _ : state) {
    benchmark::DoNotOptimize(zusarnapi_getSystemChangeNumber(session.get(), &status));
  }
  if (status.code != 0) state.SkipWithError("a call failed");
}
BENCHMARK(BM_TrivialCall_CApi)->UseRealTime();

void BM_ThousandTerminals_GeneratedClient(benchmark::State& state) {
  REQUIRE_DAEMON(state);
  Connection connection;
  const std::vector<std::string> names = {"name", "isExternal"};
  const double daemonStart = Daemon::cpuSeconds();
  for (auto _ : state) {
    std::vector<std::map<std::string, zusarn::Attribute>> terminals;
    connection.client.getTerminalNamesAndAttributesForDevice(terminals, kBigDevice, names);
    if (terminals.size() != kBigDeviceTerminals) state.SkipWithError("wrong terminal count");
  }
  countDaemonCpu(state, daemonStart);
}
BENCHMARK(BM_ThousandTerminals_GeneratedClient)->UseRealTime();

void BM_ThousandTerminals_CApi(benchmark::State& state) {
  REQUIRE_DAEMON(state);
  Status status;
  Session session(zusarnapi_createSession(&status));
  const double daemonStart = Daemon::cpuSeconds();
  for (auto _ : state) {
    zusarnapi_TerminalContainer* terminals = zusarnapi_getTerminalNamesAndAttributesForDevice(
        session.get(), kBigDevice, kAttributeNames, &status);
    if (zusarnapi_TerminalIterator_isEnd(terminals, kBigDeviceTerminals - 1)) {
      state.SkipWithError("wrong terminal count");
    }
    zusarnapi_TerminalContainer_destroy(terminals);
  }
  countDaemonCpu(state, daemonStart);
}
BENCHMARK(BM_ThousandTerminals_CApi)->UseRealTime();

void BM_SessionCreateDestroy_CApi(benchmark::State& state) {
  REQUIRE_DAEMON(state);
  for (auto _ : state) {
    Status status;
    Session session(zusarnapi_createSession(&status));
    if (!session) state.SkipWithError("no session");
  }
}
BENCHMARK(BM_SessionCreateDestroy_CApi)->UseRealTime();

void BM_RouteCycleThroughThreeDevices_CApi(benchmark::State& state) {
  REQUIRE_DAEMON(state);
  Status status;
  Session session(zusarnapi_createSession(&status));
  for (auto _ : state) {
    const int32_t ticket = zusarnapi_calculateRoute(session.get(), "/PXI1Slot2/PFI0",
                                                    "/PXI1Slot3/AI/StartTrigger", nullptr, &status);
    zusarnapi_reserveRoute(session.get(), ticket, &status);
    zusarnapi_programRoute(session.get(), ticket, &status);
    zusarnapi_destroyRoute(session.get(), ticket, &status);
  }
  if (status.code != 0) state.SkipWithError("a route step failed");
}
BENCHMARK(BM_RouteCycleThroughThreeDevices_CApi)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
