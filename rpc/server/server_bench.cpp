// Load program: N concurrent clients (1, 8, 64) making small calls
// (getSystemChangeNumber) against a trivial handler, first through the
// concurrent server with the APIv1 processor, then through Thrift's plain
// TThreadedServer with the generated processor, both on abstract Unix-domain
// sockets. Each round runs for a fixed time and stops by itself.
//
//   server_bench [seconds per round, default 2]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <thrift/TOutput.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include "APIv1.h"
#include "APIv1ConcurrentProcessor.h"
#include "daemonProtocol.h"
#include "server/TConcurrentServer.h"
#include "support/threadedApiServer.h"
#include "support/uniqueName.h"

namespace {

using Clock = std::chrono::steady_clock;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TBinaryProtocolFactory;
using apache::thrift::transport::TFramedTransport;
using apache::thrift::transport::TFramedTransportFactory;
using apache::thrift::transport::TSocket;

using zusarn_test::TrivialHandler;

struct Result {
  double callsPerSecond;
  double p50us;
  double p99us;
  long failures;
  size_t threads = 0;
};

Result drive(const std::string& name, int clients, std::chrono::milliseconds duration) {
  std::vector<std::vector<double>> latencies(clients);
  std::atomic<long> failures{0};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  Clock::time_point end;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      try {
        auto socket = std::make_shared<TSocket>(std::string(1, '\0') + name);
        auto transport = std::make_shared<TFramedTransport>(socket);
        zusarn::APIv1Client client(std::make_shared<TBinaryProtocol>(transport));
        transport->open();
        latencies[c].reserve(1 << 20);
        ++ready;
        while (!go) {
          std::this_thread::yield();
        }
        while (Clock::now() < end) {
          const auto start = Clock::now();
          client.getSystemChangeNumber();
          latencies[c].push_back(
              std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        transport->close();
      } catch (const std::exception&) {
        ++failures;
        ++ready;
      }
    });
  }
  while (ready < clients) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  end = Clock::now() + duration;
  go = true;
  for (auto& t : threads) {
    t.join();
  }
  std::vector<double> all;
  for (auto& l : latencies) {
    all.insert(all.end(), l.begin(), l.end());
  }
  std::sort(all.begin(), all.end());
  auto percentile = [&](double p) {
    return all.empty() ? 0.0 : all[static_cast<size_t>(p * (all.size() - 1))];
  };
  const double seconds = std::chrono::duration<double>(duration).count();
  return {all.size() / seconds, percentile(0.50), percentile(0.99), failures.load(), 0};
}

void report(const char* server, int clients, const Result& r) {
  std::printf("%-18s clients=%-3d calls/s=%10.0f  p50=%8.1f us  p99=%8.1f us", server, clients,
              r.callsPerSecond, r.p50us, r.p99us);
  if (r.threads > 0) {
    std::printf("  pool threads=%zu", r.threads);
  }
  std::printf("%s\n", r.failures ? "  (client failures!)" : "");
  std::fflush(stdout);
}

Result runConcurrent(const std::shared_ptr<TrivialHandler>& handler, int clients,
                     std::chrono::milliseconds d) {
  const std::string name = zusarn_test::uniqueName("rpcb-bench");
  apache::thrift::server::TConcurrentServer server(
      apache::thrift::server::makeAbstractServerSocket(name),
      apache::thrift::server::TConcurrentServer::kDefaultThreadsPerWorker, zusarn::kMaxFrameSize,
      std::make_shared<zusarn::APIv1ConcurrentProcessorFactory>(
          std::make_shared<zusarn::APIv1IfSingletonFactory>(handler)),
      zusarn::makeDaemonProtocolFactory());
  server.serve();
  Result r = drive(name, clients, d);
  r.threads = server.threadCount(0);
  server.stop();
  server.join();
  return r;
}

Result runThreaded(const std::shared_ptr<TrivialHandler>& handler, int clients,
                   std::chrono::milliseconds d) {
  const std::string name = zusarn_test::uniqueName("rpcb-bench");
  zusarn_test::ThreadedApiServer server(handler, std::string(1, '\0') + name);
  return drive(name, clients, d);
}

}  // namespace

int main(int argc, char** argv) {
  apache::thrift::GlobalOutput.setOutputFunction([](const char*) {});
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const auto duration =
      std::chrono::milliseconds(static_cast<long>(std::clamp(seconds, 0.1, 30.0) * 1000));
  auto handler = std::make_shared<TrivialHandler>();
  for (int clients : {1, 8, 64}) {
    report("TConcurrentServer", clients, runConcurrent(handler, clients, duration));
    report("TThreadedServer", clients, runThreaded(handler, clients, duration));
  }
  return 0;
}
