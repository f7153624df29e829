// The phases in-process on the simulated system: whatever routes the clients
// of both sockets hold when the stop comes, teardown takes every one down.
#include <gtest/gtest.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "APIv1.h"
#include "server.h"
#include "serviceNames.h"
#include "support/daemonProcess.h"
#include "tests/runnerHarness.h"

namespace {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TFramedTransport;
using apache::thrift::transport::TSocket;

// The phases bind the machine-wide socket names.
const bool kInPrivateNetwork = zusarn_test::enterPrivateNetworkNamespace();

struct Connection {
  explicit Connection(std::shared_ptr<TFramedTransport> opened)
      : transport(std::move(opened)), client(std::make_shared<TBinaryProtocol>(transport)) {}
  // Declared before client, because members are built in declaration order and the client's
  // protocol wraps this transport.
  std::shared_ptr<TFramedTransport> transport;
  zusarn::APIv1Client client;
};

// The servers begin serving on the run's thread, a moment after it starts.
std::unique_ptr<Connection> connect(const std::string& name) {
  // Up to 400 attempts with a 50 ms pause after a failed one: about 20 seconds of waiting before
  // the result is null.
  for (int attempt = 0; attempt < 400; ++attempt) {
    // A new socket and framed transport for each attempt, so nothing of a failed open carries
    // over.
    auto transport = std::make_shared<TFramedTransport>(std::make_shared<TSocket>(name));
    try {
      transport->open();
      return std::make_unique<Connection>(transport);
    } catch (const apache::thrift::TException&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return nullptr;
}

TEST(ServerRoutes, TeardownTakesDownTheRoutesOfBothSocketsStillConnected) {
  if (!kInPrivateNetwork) {
    GTEST_SKIP() << "cannot enter a network namespace of its own (" << std::strerror(errno) << ")";
  }
  // Connection attempts made before the servers listen may fail; the library's messages about them
  // are discarded.
  apache::thrift::GlobalOutput.setOutputFunction([](const char*) {});
  runner_testing::Simulator sim;
  ASSERT_TRUE(sim.ready()) << dlerror();
  sim.reset();
  discovery_testing::DescriptionFile file;
  file.write(discovery_testing::exampleSystem());

  ASSERT_GE(zusarn::serverInit(), 0);
  // serverRun blocks until the stop, so it gets a thread of its own while this one plays both
  // clients.
  auto run = std::async(std::launch::async, [] { return zusarn::serverRun(); });
  // Whatever fails here, the run is stopped and torn down below.
  std::unique_ptr<Connection> session = connect(zusarn::getServiceName());
  std::unique_ptr<Connection> immediate = connect(zusarn::getImmediateServiceName());
  try {
    // A throw rather than a fatal assertion: an early return would skip serverStop, and the
    // destructor of the async future would then wait for a run nobody ends.
    if (!session || !immediate) throw std::runtime_error("the servers do not answer");
    const int32_t ticket =
        session->client.calculateRoute("/PXI1Slot2/PFI0", "/PXI1Slot3/AI/StartTrigger", {});
    session->client.reserveRoute(ticket);
    session->client.programRoute(ticket);
    zusarn::RouteAttributes lifetime;
    lifetime.__set_lifetime(zusarn::RouteLifetime::IMMEDIATE);
    immediate->client.calculateRoute("/PXI1Slot4/PFI0", "/PXI1Slot4/AO/StartTrigger", lifetime);
    session->client.calculateRoute("/PXI1Slot2/PFI1", "/PXI1Slot2/Ctr0Out", {});
    // Three calculateRoute calls went before, two on the session socket and one on the immediate
    // socket, hence at least 3.
    EXPECT_GE(sim.liveRoutes(), 3u);
  } catch (const zusarn::ThriftStatus& err) {
    ADD_FAILURE() << err.code << " " << err.description;
  } catch (const std::exception& error) {
    ADD_FAILURE() << error.what();
  }

  // Both connections stay open until the test returns, so neither stop nor teardown can count on a
  // client having left.
  zusarn::serverStop();
  ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(run.get());
  zusarn::serverTeardown();
  EXPECT_EQ(sim.liveRoutes(), 0u);
  EXPECT_EQ(sim.doubleDrives(), 0);
}

}  // namespace
