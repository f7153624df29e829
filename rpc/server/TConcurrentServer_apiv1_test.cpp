// The server with the real APIv1 processor and a stub handler, driven by the
// generated client and by raw frames.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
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
#include "support/rawFramedClient.h"
#include "support/uniqueName.h"
#include "testing/StubAPIv1Handler.h"

namespace {

using namespace std::chrono_literals;
using apache::thrift::protocol::T_CALL;
using apache::thrift::protocol::T_STRING;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::server::TConcurrentServer;
using apache::thrift::transport::TFramedTransport;
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TSocket;
using zusarn_test::RawFramedClient;
using zusarn_test::StubAction;
using zusarn_test::StubAPIv1Handler;

constexpr auto kBound = 20s;

template <typename Predicate>
bool eventually(Predicate predicate) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// One stub handler per connection, each released exactly once.
class CountingHandlerFactory : public zusarn::APIv1IfFactory {
 public:
  explicit CountingHandlerFactory(std::shared_ptr<StubAPIv1Handler> shared)
      : shared_(std::move(shared)) {}
  zusarn::APIv1If* getHandler(const apache::thrift::TConnectionInfo&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++handed_;
    return new Forwarder(shared_);
  }
  void releaseHandler(zusarn::APIv1If* handler) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++released_;
    delete handler;
  }
  int handed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return handed_;
  }
  int released() {
    std::lock_guard<std::mutex> lock(mutex_);
    return released_;
  }

 private:
  // Forwards to the shared stub so that tests script one object.
  class Forwarder : public zusarn::APIv1If {
   public:
    explicit Forwarder(std::shared_ptr<StubAPIv1Handler> stub) : stub_(std::move(stub)) {}
    void version(const std::string& v) override { stub_->version(v); }
    int32_t calculateRoute(const std::string& s, const std::string& d,
                           const zusarn::RouteAttributes& a) override {
      return stub_->calculateRoute(s, d, a);
    }
    void reserveRoute(int32_t t) override { stub_->reserveRoute(t); }
    void programRoute(int32_t t) override { stub_->programRoute(t); }
    void unprogramRoute(int32_t t) override { stub_->unprogramRoute(t); }
    void unreserveRoute(int32_t t) override { stub_->unreserveRoute(t); }
    void destroyRoute(int32_t t) override { stub_->destroyRoute(t); }
    void destroyImmediateRoute(const std::string& s, const std::string& d) override {
      stub_->destroyImmediateRoute(s, d);
    }
    void destroyAllImmediateRoutes() override { stub_->destroyAllImmediateRoutes(); }
    void destroyImmediateRoutesFromSource(const std::string& s) override {
      stub_->destroyImmediateRoutesFromSource(s);
    }
    void destroyImmediateRoutesToDest(const std::string& d) override {
      stub_->destroyImmediateRoutesToDest(d);
    }
    void getRouteInfo(std::vector<zusarn::DeviceInfo>& r, int32_t t) override {
      stub_->getRouteInfo(r, t);
    }
    int32_t getSystemChangeNumber() override { return stub_->getSystemChangeNumber(); }
    bool hasTerminalInformationChanged(int32_t n) override {
      return stub_->hasTerminalInformationChanged(n);
    }
    void getRoutableDevices(std::vector<std::string>& r) override { stub_->getRoutableDevices(r); }
    void getTerminalNamesAndAttributesForDevice(
        std::vector<std::map<std::string, zusarn::Attribute>>& r, const std::string& d,
        const std::vector<std::string>& n) override {
      stub_->getTerminalNamesAndAttributesForDevice(r, d, n);
    }
    void resetTerminal(const std::string& u, const std::string& t) override {
      stub_->resetTerminal(u, t);
    }
    int32_t calculateResetTerminal(const std::string& u, const std::string& t) override {
      return stub_->calculateResetTerminal(u, t);
    }
    void initiateDeviceReset(const std::string& d) override { stub_->initiateDeviceReset(d); }
    void completeDeviceReset(const std::string& d) override { stub_->completeDeviceReset(d); }
    bool isDebug() override { return stub_->isDebug(); }
    bool validateTerminalURI(const std::string& u) override {
      return stub_->validateTerminalURI(u);
    }
    bool areTerminalURIsEqual(const std::string& a, const std::string& b) override {
      return stub_->areTerminalURIsEqual(a, b);
    }

   private:
    std::shared_ptr<StubAPIv1Handler> stub_;
  };

  std::shared_ptr<StubAPIv1Handler> shared_;
  std::mutex mutex_;
  int handed_ = 0;
  int released_ = 0;
};

class ApiClient {
 public:
  explicit ApiClient(const std::string& name)
      : socket_(std::make_shared<TSocket>(std::string(1, '\0') + name)),
        transport_(std::make_shared<TFramedTransport>(socket_)),
        client_(std::make_shared<TBinaryProtocol>(transport_)) {
    transport_->open();
  }
  zusarn::APIv1Client* operator->() { return &client_; }

 private:
  std::shared_ptr<TSocket> socket_;
  std::shared_ptr<TFramedTransport> transport_;
  zusarn::APIv1Client client_;
};

// A CALL of version(text) as it goes on the wire, without the frame header.
std::string versionCall(const std::string& text) {
  auto buffer = std::make_shared<TMemoryBuffer>();
  TBinaryProtocol protocol(buffer);
  protocol.writeMessageBegin("version", T_CALL, 0);
  protocol.writeStructBegin("APIv1_version_args");
  protocol.writeFieldBegin("version_string", T_STRING, 1);
  protocol.writeString(text);
  protocol.writeFieldEnd();
  protocol.writeFieldStop();
  protocol.writeStructEnd();
  protocol.writeMessageEnd();
  return buffer->getBufferAsString();
}

class Apiv1ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    apache::thrift::GlobalOutput.setOutputFunction([](const char*) {});
  }
  void SetUp() override {
    name_ = zusarn_test::uniqueName("rpcb-api");
    stub_ = std::make_shared<StubAPIv1Handler>();
    handlers_ = std::make_shared<CountingHandlerFactory>(stub_);
    server_ = std::make_unique<TConcurrentServer>(
        apache::thrift::server::makeAbstractServerSocket(name_),
        TConcurrentServer::kDefaultThreadsPerWorker, zusarn::kMaxFrameSize,
        std::make_shared<zusarn::APIv1ConcurrentProcessorFactory>(handlers_),
        zusarn::makeDaemonProtocolFactory());
    server_->serve();
  }
  void TearDown() override {
    stub_->release();
    server_->stop();
    server_->join();
    server_.reset();
    EXPECT_EQ(handlers_->handed(), handlers_->released());
  }

  std::string name_;
  std::shared_ptr<StubAPIv1Handler> stub_;
  std::shared_ptr<CountingHandlerFactory> handlers_;
  std::unique_ptr<TConcurrentServer> server_;
};

TEST_F(Apiv1ServerTest, ServesCallsAndStatusesFromConcurrentClients) {
  stub_->setI32Result("calculateRoute", 7);
  stub_->script("reserveRoute", {StubAction::kThrowStatus, -89129, "{\"error_constant\":\"x\"}"});
  constexpr int kClients = 8;
  constexpr int kCalls = 50;
  std::vector<std::future<void>> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(std::async(std::launch::async, [&] {
      ApiClient client(name_);
      for (int i = 0; i < kCalls; ++i) {
        client->version("1.0");
        EXPECT_EQ(client->calculateRoute("a", "b", zusarn::RouteAttributes()), 7);
        try {
          client->reserveRoute(7);
          ADD_FAILURE() << "reserveRoute did not fail";
        } catch (const zusarn::ThriftStatus& status) {
          EXPECT_EQ(status.code, -89129);
          EXPECT_EQ(status.description, "{\"error_constant\":\"x\"}");
        }
      }
    }));
  }
  for (auto& c : clients) {
    c.get();
  }
  EXPECT_EQ(stub_->calls("calculateRoute"), kClients * kCalls);
  EXPECT_TRUE(eventually([&] { return handlers_->released() == kClients; }));
}

TEST_F(Apiv1ServerTest, BlockedHandlerLeavesOtherConnectionsServed) {
  stub_->script("calculateRoute", {StubAction::kBlock, 0, ""});
  stub_->setI32Result("getSystemChangeNumber", 42);
  auto blocked = std::async(std::launch::async, [&] {
    ApiClient client(name_);
    return client->calculateRoute("a", "b", zusarn::RouteAttributes());
  });
  ASSERT_TRUE(stub_->waitForBlocked(1, kBound));
  ApiClient other(name_);
  EXPECT_EQ(other->getSystemChangeNumber(), 42);
  stub_->release();
  EXPECT_EQ(blocked.get(), 0);
}

TEST_F(Apiv1ServerTest, ConnectAndCloseReleasesEachHandlerOnce) {
  for (int i = 0; i < 20; ++i) {
    RawFramedClient::connect(name_).close();
  }
  {
    ApiClient client(name_);
    client->version("x");
  }
  EXPECT_TRUE(eventually([&] { return handlers_->released() == 21; }));
  EXPECT_EQ(handlers_->handed(), 21);
}

TEST_F(Apiv1ServerTest, LargestFrameReachesTheHandlerAndOneByteMoreIsDropped) {
  const std::string probe = versionCall("");
  const size_t textLength = zusarn::kMaxFrameSize - probe.size();
  {
    RawFramedClient client = RawFramedClient::connect(name_);
    const std::string call = versionCall(std::string(textLength, 'v'));
    ASSERT_EQ(call.size(), zusarn::kMaxFrameSize);
    std::string reply;
    client.sendFrame(call);
    ASSERT_EQ(client.readFrame(reply, 60s), RawFramedClient::ReadResult::kFrame);
    EXPECT_EQ(stub_->calls("version"), 1);
    EXPECT_EQ(stub_->lastArguments("version").strings.at(0).size(), textLength);
  }
  RawFramedClient client = RawFramedClient::connect(name_);
  // The server drops the connection at the header, so only a start is sent.
  client.sendBytes(RawFramedClient::header(zusarn::kMaxFrameSize + 1) + probe.substr(0, 20));
  EXPECT_TRUE(client.waitClosed(kBound));
  EXPECT_EQ(stub_->calls("version"), 1);
}

TEST_F(Apiv1ServerTest, SizesInsideAFrameAreBoundedByTheFrame) {
  // version("…") whose string claims far more bytes than the frame holds.
  std::string call = versionCall("abcd");
  // The length precedes "abcd" and the field stop.
  const size_t lengthAt = call.size() - 1 - 4 - 4;
  ASSERT_EQ(call.substr(lengthAt + 4, 4), "abcd");
  call[lengthAt] = '\x7f';
  for (char& byte :
       {std::ref(call[lengthAt + 1]), std::ref(call[lengthAt + 2]), std::ref(call[lengthAt + 3])}) {
    byte = '\xff';
  }
  RawFramedClient client = RawFramedClient::connect(name_);
  client.sendFrame(call);
  EXPECT_TRUE(client.waitClosed(kBound));
  EXPECT_EQ(stub_->calls("version"), 0);
  EXPECT_TRUE(eventually([&] { return handlers_->released() == 1; }));
}

TEST_F(Apiv1ServerTest, StopUnderLoadReleasesEveryHandlerOnce) {
  stub_->setI32Result("getSystemChangeNumber", 1);
  std::atomic<bool> done{false};
  std::atomic<int> calls{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 16; ++c) {
    clients.emplace_back([&] {
      try {
        ApiClient client(name_);
        while (!done) {
          client->getSystemChangeNumber();
          ++calls;
        }
      } catch (const std::exception&) {
        // The server stopped under the call.
      }
    });
  }
  ASSERT_TRUE(eventually([&] { return calls.load() > 500; }));
  auto stopped = std::async(std::launch::async, [&] {
    server_->stop();
    server_->join();
  });
  EXPECT_EQ(stopped.wait_for(kBound), std::future_status::ready);
  done = true;
  for (auto& t : clients) {
    t.join();
  }
}

}  // namespace
