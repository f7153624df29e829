// Soak: the daemon on the simulated system, in a network namespace of its
// own, under ordinary sessions, immediate clients and device resets mixed with
// hostile peers (garbage frames, a peer that never reads its replies, partial
// frames of huge announced length, stalled and vanishing peers). Throughout,
// the daemon's threads stay bounded and no bus line is driven twice; at the
// end nothing is left in the simulated adaptor, the descriptors are back to
// where they started, a fresh session reserves every route, and SIGTERM ends
// the daemon by that signal within a second.
//
//   zusarn_soak [--seconds=N] [--only=ACTOR]
// CI runs a short soak; run it longer by hand. --only keeps the actors whose
// name starts with ACTOR.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <thrift/TOutput.h>
#include <thrift/Thrift.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include "APIv1.h"
#include "adaptorProbe.h"
#include "serviceNames.h"
#include "support/daemonProcess.h"
#include "support/rawFramedClient.h"
#include "support/uniqueName.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TFramedTransport;
using apache::thrift::transport::TSocket;
using nlohmann::json;
using zusarn_test::RawFramedClient;

struct Route {
  const char* source;
  const char* destination;
};
// Within one device, and across devices over the chassis' trigger lines; no
// two share a destination, so that one session can hold them all at once.
const std::vector<Route> kRoutes = {
    {"/PXI1Slot2/PFI0", "/PXI1Slot3/AI/StartTrigger"},
    {"/PXI1Slot4/PFI0", "/PXI1Slot4/AO/StartTrigger"},
    {"/PXI1Slot2/PFI1", "/PXI1Slot2/Ctr0Out"},
    {"/PXI1Slot3/PFI0", "/PXI1Slot4/PFI1"},
    {"/PXI1Slot2/PFI2", "/PXI1Slot3/AI/ReferenceTrigger"},
};

// Bounds that only a fault reaches.
constexpr auto kCallBound = 15s;
// Beyond the threads it started with, the daemon's pools hold one for each
// call in progress, and each server a few more: the follower a hand-off
// found missing, one building an accepted connection, one on its way back
// from a call.
constexpr int kSpareThreadsPerServer = 3;

int g_failures = 0;
std::mutex g_reportMutex;

void check(bool ok, const std::string& what) {
  std::lock_guard<std::mutex> lock(g_reportMutex);
  std::printf("%s %s\n", ok ? "ok    " : "FAILED", what.c_str());
  std::fflush(stdout);
  if (!ok) ++g_failures;
}

struct Session {
  explicit Session(const std::string& path)
      : transport(std::make_shared<TFramedTransport>(std::make_shared<TSocket>(path))),
        client(std::make_shared<TBinaryProtocol>(transport)) {
    transport->open();
  }
  std::shared_ptr<TFramedTransport> transport;
  zusarn::APIv1Client client;
};

// The daemon, its probe, and what the soak measured of it.
class SoakedDaemon {
 public:
  bool start() {
    const std::string systemFile =
        "/tmp/" + zusarn_test::uniqueName("zusarn-soak-system") + ".json";
    std::ifstream in(SIMPXI_SYSTEM_FILE);
    json system = json::parse(in);
    for (auto& device : system["devices"]) device["adaptor"] = library_;
    std::ofstream(systemFile) << system.dump();
    systemFile_ = systemFile;
    zusarn_test::DaemonProcess::Options options;
    options.executable = ZUSARN_DAEMON_PATH;
    options.environment = {"ZUSYSAPI_SYSTEM_FILE=" + systemFile,
                           "ZUSARN_SIMPXI_SYSTEM=" + systemFile};
    try {
      probe_.prepare(options);
    } catch (const std::runtime_error&) {
      return false;
    }
    process_ = std::make_unique<zusarn_test::DaemonProcess>(options);
    probe_.started();
    return zusarn_test::waitUntil(
        [] {
          try {
            Session probe(zusarn::getServiceName());
            return true;
          } catch (const apache::thrift::TException&) {
            return false;
          }
        },
        20s);
  }
  ~SoakedDaemon() {
    if (!systemFile_.empty()) std::remove(systemFile_.c_str());
  }

  // The simulated adaptor's state as the probe sees it.
  json adaptor() { return probe_.report(); }
  zusarn_test::AdaptorProbe& probe() { return probe_; }
  int threads() const { return zusarn_test::threadCount(process_->pid()); }
  int descriptors() const {
    std::error_code error;
    const std::filesystem::directory_iterator entries(
        "/proc/" + std::to_string(process_->pid()) + "/fd", error);
    return error ? -1
                 : static_cast<int>(std::distance(entries, std::filesystem::directory_iterator()));
  }
  zusarn_test::DaemonProcess& process() { return *process_; }

 private:
  const std::string library_ = std::string(SIMRA_LIBRARY_DIR) + "/libsimra3.so";
  std::string systemFile_;
  zusarn_test::AdaptorProbe probe_{library_};
  std::unique_ptr<zusarn_test::DaemonProcess> process_;
};

// Runs body until the soak ends; every call it makes is answered or fails
// within kCallBound, or the soak fails.
class Actors {
 public:
  Actors(Clock::time_point end, std::string only) : end_(end), only_(std::move(only)) {}
  // callsAtOnce: how many of its calls the daemon may be running at a time.
  void add(const std::string& name, std::function<void(std::mt19937&)> body, int callsAtOnce = 1) {
    if (!only_.empty() && name.compare(0, only_.size(), only_) != 0) return;
    callsAtOnce_ += callsAtOnce;
    threads_.emplace_back([this, name, body, seed = threads_.size()] {
      std::mt19937 random(static_cast<unsigned>(seed) * 7919u + 1u);
      long rounds = 0;
      while (Clock::now() < end_) {
        try {
          body(random);
          ++rounds;
        } catch (const std::exception& e) {
          std::lock_guard<std::mutex> lock(errorsMutex_);
          errors_.push_back(name + ": " + e.what());
        }
      }
      check(rounds > 0, name + " made " + std::to_string(rounds) + " rounds");
    });
  }
  void join() {
    for (auto& t : threads_) t.join();
    std::lock_guard<std::mutex> lock(errorsMutex_);
    check(errors_.empty(), "no actor met an unexpected failure" +
                               (errors_.empty() ? std::string() : ": " + errors_.front()));
  }
  bool running() const { return Clock::now() < end_; }
  int callsAtOnce() const { return callsAtOnce_; }

 private:
  Clock::time_point end_;
  int callsAtOnce_ = 0;
  const std::string only_;
  std::vector<std::thread> threads_;
  std::mutex errorsMutex_;
  std::vector<std::string> errors_;
};

// A call that the daemon refuses is part of the game; one that takes longer
// than the bound is not.
template <typename Call>
void timed(const char* what, Call call) {
  const auto start = Clock::now();
  try {
    call();
  } catch (const zusarn::ThriftStatus&) {
  }
  if (Clock::now() - start > kCallBound) throw std::runtime_error(std::string(what) + " hung");
}

void ordinarySession(std::mt19937& random) {
  Session session(zusarn::getServiceName());
  for (int round = 0; round < 20; ++round) {
    const Route& route = kRoutes[random() % kRoutes.size()];
    int32_t ticket = 0;
    timed("calculateRoute",
          [&] { ticket = session.client.calculateRoute(route.source, route.destination, {}); });
    if (ticket == 0) continue;
    timed("reserveRoute", [&] { session.client.reserveRoute(ticket); });
    timed("programRoute", [&] { session.client.programRoute(ticket); });
    // Now and then the session ends with its routes in place.
    if (random() % 8 == 0) return;
    if (random() % 2 == 0) {
      timed("unprogramRoute", [&] { session.client.unprogramRoute(ticket); });
      timed("unreserveRoute", [&] { session.client.unreserveRoute(ticket); });
    }
    timed("destroyRoute", [&] { session.client.destroyRoute(ticket); });
  }
}

void immediateClient(std::mt19937& random) {
  Session session(zusarn::getImmediateServiceName());
  zusarn::RouteAttributes immediate;
  immediate.__set_lifetime(zusarn::RouteLifetime::IMMEDIATE);
  for (int round = 0; round < 20; ++round) {
    const Route& route = kRoutes[random() % kRoutes.size()];
    timed("immediate calculateRoute",
          [&] { session.client.calculateRoute(route.source, route.destination, immediate); });
    timed("destroyImmediateRoute",
          [&] { session.client.destroyImmediateRoute(route.source, route.destination); });
  }
}

void resetter(std::mt19937& random) {
  Session session(zusarn::getServiceName());
  const char* device = random() % 2 ? "PXI1Slot4" : "PXI1Slot3";
  timed("initiateDeviceReset", [&] { session.client.initiateDeviceReset(device); });
  std::this_thread::sleep_for(20ms);
  timed("completeDeviceReset", [&] { session.client.completeDeviceReset(device); });
  std::this_thread::sleep_for(200ms);
}

// Demotes a device at once, from inside one of the adaptor's calls soon to
// come or from a thread of the adaptor's own, while the others route.
void demoter(SoakedDaemon& daemon, std::mt19937& random) {
  static const char* const kEntryPoints[] = {"getHandledConstraints",
                                             "calculateRoute",
                                             "reserveRoute",
                                             "programRoute",
                                             "unprogramRoute",
                                             "unreserveRoute",
                                             "destroyRoute",
                                             "beginExceptionalRouteDestruction",
                                             "getRouteTerminalPath",
                                             "getAllTerminals",
                                             "TerminalIterator_next",
                                             "TerminalIterator_getBoolAttribute",
                                             "createSessionWithDemotionFunc"};
  if (random() % 2 == 0) {
    const char* entryPoint = kEntryPoints[random() % (sizeof kEntryPoints / sizeof *kEntryPoints)];
    daemon.probe().injectDemotion(entryPoint, 1 + random() % 20, 100);
  } else {
    const std::vector<uint64_t> sessions = zusarn_test::adaptorSessionsOf(daemon.adaptor(), "");
    if (!sessions.empty())
      daemon.probe().demoteFromThread(sessions[random() % sessions.size()], 100);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 100));
}

// Random bytes, a huge announced length, or a real call with bytes flipped.
void garbagePeer(std::mt19937& random) {
  static const std::string call = [] {
    auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
    zusarn::APIv1Client client(std::make_shared<TBinaryProtocol>(buffer));
    client.send_calculateRoute("/PXI1Slot2/PFI0", "/PXI1Slot3/AI/StartTrigger", {});
    return buffer->getBufferAsString();
  }();
  RawFramedClient peer = RawFramedClient::connect(zusarn::getServiceName().substr(1));
  std::string bytes;
  switch (random() % 3) {
    case 0:
      bytes.resize(random() % 200);
      for (char& c : bytes) c = static_cast<char>(random());
      break;
    case 1:
      bytes = RawFramedClient::header(0x10000001u + random() % 1000) + "abc";
      break;
    default:
      bytes = call;
      for (int flips = 1 + random() % 4; flips > 0; --flips) {
        bytes[4 + random() % (bytes.size() - 4)] ^= static_cast<char>(1 + random() % 255);
      }
  }
  try {
    peer.sendBytes(bytes);
  } catch (const std::runtime_error&) {
    // Dropped while it was still sending.
  }
  // Whatever it answers, the peer is gone soon after.
  peer.close();
  // Fast, but leaving the machine to the rest of a parallel test run.
  std::this_thread::sleep_for(1ms);
}

// Pipelines listings and never reads: the daemon must hold it back and cut
// it off after its reply time-out. Counts the peers cut off.
std::atomic<int> g_nonReadersDropped{0};
void nonReader(Actors& actors) {
  auto socket = std::make_shared<TSocket>(zusarn::getServiceName());
  auto transport = std::make_shared<TFramedTransport>(socket);
  zusarn::APIv1Client client(std::make_shared<TBinaryProtocol>(transport));
  transport->open();
  const std::vector<std::string> attributes = {"name",    "canonicalName", "isAlias", "isExternal",
                                               "isOwned", "busType",       "busName", "busLine"};
  try {
    // The daemon stops reading long before the last of these.
    for (int i = 0; i < 400 && actors.running(); ++i) {
      client.send_getTerminalNamesAndAttributesForDevice("PXI1Slot2", attributes);
    }
    char byte;
    while (actors.running() &&
           ::recv(socket->getSocketFD(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) != 0) {
      std::this_thread::sleep_for(50ms);
    }
    if (!actors.running()) return;
  } catch (const apache::thrift::transport::TTransportException&) {
    // Cut off while it was still sending.
  }
  ++g_nonReadersDropped;
}

// Frames announcing almost the largest length, each stopping part of the way.
void partialFrames(std::mt19937& random) {
  std::vector<RawFramedClient> peers;
  for (int i = 0; i < 4; ++i) {
    peers.push_back(RawFramedClient::connect(zusarn::getServiceName().substr(1)));
    try {
      peers.back().sendBytes(RawFramedClient::header(0x0FFFFFF0u) +
                             std::string((1 + random() % 8) << 20, 'p'));
    } catch (const std::runtime_error&) {
    }
  }
  std::this_thread::sleep_for(500ms);
}

// Half a header, then nothing until it goes; or a call and gone before the answer.
void vanishingPeer(std::mt19937& random) {
  RawFramedClient peer = RawFramedClient::connect(zusarn::getServiceName().substr(1));
  if (random() % 2) {
    peer.sendBytes(std::string("\0\0", 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 300));
  } else {
    Session session(zusarn::getServiceName());
    session.client.send_calculateRoute(kRoutes[0].source, kRoutes[0].destination, {});
  }
}

bool adaptorIsEmpty(const json& report, std::string& why) {
  why = zusarn_test::heldInAdaptor(report);
  return why.empty();
}

}  // namespace

int main(int argc, char** argv) {
  apache::thrift::GlobalOutput.setOutputFunction([](const char*) {});
  ::signal(SIGPIPE, SIG_IGN);
  double seconds = 20;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--seconds=", 10) == 0) seconds = std::atof(argv[i] + 10);
    if (std::strncmp(argv[i], "--only=", 7) == 0) only = argv[i] + 7;
  }
  if (!zusarn_test::enterPrivateNetworkNamespace()) {
    std::printf("soak skipped: no network namespace of its own (%s)\n", std::strerror(errno));
    return 0;
  }
  SoakedDaemon daemon;
  if (!daemon.start()) {
    check(false, "the daemon serves");
    return 1;
  }
  // Warm up, so that discovery and the adaptors' sessions exist before the
  // descriptors are counted.
  std::vector<Route> routes;
  {
    Session session(zusarn::getServiceName());
    for (const Route& route : kRoutes) {
      try {
        const int32_t ticket = session.client.calculateRoute(route.source, route.destination, {});
        session.client.reserveRoute(ticket);
        session.client.destroyRoute(ticket);
        routes.push_back(route);
      } catch (const zusarn::ThriftStatus& status) {
        std::printf("route %s -> %s not used: %d\n", route.source, route.destination, status.code);
      }
    }
  }
  check(routes.size() >= 3, "the soak's routes reserve on an idle daemon");
  // The warm-up session's connection goes away a moment after it closed.
  int startDescriptors = daemon.descriptors();
  for (int steady = 0; steady < 10;) {
    std::this_thread::sleep_for(50ms);
    const int now = daemon.descriptors();
    steady = now == startDescriptors ? steady + 1 : 0;
    startDescriptors = now;
  }
  const int startThreads = daemon.threads();

  const auto end = Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  std::atomic<int> mostThreads{startThreads};
  std::atomic<int> doubleDrives{0};
  std::atomic<bool> monitoring{true};
  std::thread monitor([&] {
    for (int tick = 0; monitoring; ++tick) {
      mostThreads = std::max(mostThreads.load(), daemon.threads());
      if (tick % 25 == 0) {
        const json report = daemon.adaptor();
        doubleDrives = std::max(doubleDrives.load(), report.value("doubleDrives", 0));
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  int threadBound = startThreads + 2 * kSpareThreadsPerServer;
  {
    Actors actors(end, only);
    for (int i = 0; i < 4; ++i) actors.add("session " + std::to_string(i), ordinarySession);
    for (int i = 0; i < 2; ++i) actors.add("immediate " + std::to_string(i), immediateClient);
    actors.add("resetter", resetter);
    actors.add("garbage", garbagePeer);
    actors.add("partial frames", partialFrames, 0);
    // Gone before the answer, so several of its calls may still run.
    actors.add("vanishing", vanishingPeer, 4);
    // The daemon holds four calls of a connection at most.
    actors.add(
        "non-reader", [&](std::mt19937&) { nonReader(actors); }, 4);
    actors.add("demoter", [&](std::mt19937& random) { demoter(daemon, random); });
    threadBound += actors.callsAtOnce();
    actors.join();
  }
  monitoring = false;
  monitor.join();
  // A demotion still armed would fall on the checks below; the misuse seen
  // so far is counted in with theirs.
  const int misuseDuringSoak = daemon.adaptor().value("misuse", 0);
  daemon.probe().reset();
  // The daemon cuts a peer off after ten seconds without taking a reply.
  if (seconds >= 15 && (only.empty() || only == "non-reader")) {
    check(g_nonReadersDropped > 0, "peers that take no replies are cut off (" +
                                       std::to_string(g_nonReadersDropped.load()) + ")");
  }

  try {
    Session immediate(zusarn::getImmediateServiceName());
    immediate.client.destroyAllImmediateRoutes();
  } catch (const std::exception& e) {
    check(false, std::string("the immediate routes are destroyed: ") + e.what());
  }
  std::string why;
  const bool empty =
      zusarn_test::waitUntil([&] { return adaptorIsEmpty(daemon.adaptor(), why); }, 30s);
  check(empty, "no route, reservation or drive is left in the simulated adaptor" +
                   (empty ? std::string() : ": " + why));
  const json report = daemon.adaptor();
  check(std::max(doubleDrives.load(), report.value("doubleDrives", 0)) == 0,
        "no bus line was driven twice");
  const int misuse = misuseDuringSoak + report.value("misuse", 0);
  check(misuse == 0, "the adaptor saw no misuse (" + std::to_string(misuse) + ")");
  check(mostThreads <= threadBound,
        "threads stayed bounded: at most " + std::to_string(mostThreads.load()) + " of " +
            std::to_string(threadBound) + " (from " + std::to_string(startThreads) + ")");
  int descriptors = -1;
  const bool closed = zusarn_test::waitUntil(
      [&] { return (descriptors = daemon.descriptors()) == startDescriptors; }, 30s);
  check(closed, "descriptors are back at " + std::to_string(startDescriptors) + " (" +
                    std::to_string(descriptors) + ")");
  {
    bool all = true;
    Session fresh(zusarn::getServiceName());
    for (const Route& route : routes) {
      try {
        fresh.client.reserveRoute(fresh.client.calculateRoute(route.source, route.destination, {}));
      } catch (const zusarn::ThriftStatus& status) {
        all = false;
        std::printf("  %s -> %s: %d %s\n", route.source, route.destination, status.code,
                    status.description.substr(0, 300).c_str());
      }
    }
    check(all, "a fresh session reserves every route");
  }
  const auto signalled = Clock::now();
  daemon.process().sendSignal(SIGTERM);
  const auto ended = daemon.process().waitForEnd(1s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled);
  check(ended && *ended == zusarn_test::ProcessEnd::killedBy(SIGTERM),
        "SIGTERM ends the daemon by that signal in " + std::to_string(took.count()) + " ms");
  std::printf("%d passed, %d failed\n", 12 - std::min(12, g_failures), g_failures);
  return g_failures == 0 ? 0 : 1;
}
