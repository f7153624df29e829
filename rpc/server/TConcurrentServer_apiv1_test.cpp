// The server with the real APIv1 processor and a stub handler, driven by the
// generated client and by raw frames.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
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
using apache::thrift::server::ConcurrentServerTuning;
using apache::thrift::server::FrameReader;
using apache::thrift::server::TConcurrentServer;
using apache::thrift::transport::TFramedTransport;
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TSocket;
using zusarn_test::RawFramedClient;
using zusarn_test::StubAction;
using zusarn_test::StubAPIv1Handler;

// Long enough that a slow machine does not fail a test; waits normally end far sooner.
constexpr auto kBound = 20s;

// Polls every 2 ms until the predicate holds, or returns false after kBound. It is needed wherever
// the server acts on its own threads after the client has moved on, as when it releases a handler
// for a closed connection. The predicate is tried before the first sleep, so a condition that
// already holds costs no delay.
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
  // The caller owns the returned object until it passes it to releaseHandler. The count is raised
  // under the mutex because the test thread reads it while the server is running.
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
    // Holds the stub by shared pointer, so deleting one connection's forwarder leaves the stub and
    // its call counts intact for the others.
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
  // Both counts are guarded by mutex_. They differ while connections are open and must be equal
  // once the server is gone.
  int handed_ = 0;
  int released_ = 0;
};

class ApiClient {
 public:
  // Opens the connection at once, so a failure to connect throws here and not at the first call.
  // The leading NUL matches the abstract name that makeAbstractServerSocket listens on.
  explicit ApiClient(const std::string& name)
      : socket_(std::make_shared<TSocket>(std::string(1, '\0') + name)),
        transport_(std::make_shared<TFramedTransport>(socket_)),
        client_(std::make_shared<TBinaryProtocol>(transport_)) {
    transport_->open();
  }
  zusarn::APIv1Client* operator->() { return &client_; }

 private:
  // Declaration order matters: each member is built from the one before it. When the client goes
  // out of scope the socket closes, which is how the tests end a connection.
  std::shared_ptr<TSocket> socket_;
  std::shared_ptr<TFramedTransport> transport_;
  zusarn::APIv1Client client_;
};

// A CALL of version(text) as it goes on the wire, without the frame header.
std::string versionCall(const std::string& text) {
  // With empty text this gives 27 bytes: 19 for the message header (version 4, name length 4, name
  // 7, sequence id 4), 3 for the field header, 4 for the string length and 1 for the field stop.
  // Each character of text adds one byte, which the size tests rely on.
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
    // Several tests make the server drop connections on purpose, and its messages about them would
    // clutter the test output.
    apache::thrift::GlobalOutput.setOutputFunction([](const char*) {});
  }
  void SetUp() override {
    // A fresh name for each test keeps a client from reaching the server of another one.
    name_ = zusarn_test::uniqueName("rpcb-api");
    stub_ = std::make_shared<StubAPIv1Handler>();
    handlers_ = std::make_shared<CountingHandlerFactory>(stub_);
    server_ = std::make_unique<TConcurrentServer>(
        apache::thrift::server::makeAbstractServerSocket(name_),
        TConcurrentServer::kDefaultThreadsPerWorker, zusarn::kMaxFrameSize,
        std::make_shared<zusarn::APIv1ConcurrentProcessorFactory>(handlers_),
        zusarn::makeDaemonProtocolFactory(), tuning());
    // The socket is already listening when serve returns, so tests may connect without waiting.
    server_->serve();
  }
  // Called from SetUp and not from a constructor, so the overrides in derived fixtures take
  // effect.
  virtual ConcurrentServerTuning tuning() { return {}; }
  void TearDown() override {
    // Blocked handlers must be let go first, or join would wait for them. The counts are compared
    // only after the server is destroyed, when no connection is left that could still release its
    // handler. Tests that have already stopped the server pass through here too, so stop and join
    // run a second time.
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
  // Eight clients with 50 rounds each make 400 calls of each method, which is the number checked
  // for calculateRoute below.
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(std::async(std::launch::async, [&] {
      ApiClient client(name_);
      for (int i = 0; i < kCalls; ++i) {
        client->version("1.0");
        EXPECT_EQ(client->calculateRoute("a", "b", zusarn::RouteAttributes()), 7);
        try {
          // The status must arrive as an ordinary answer and leave the connection usable, since
          // the next round goes on with the same client.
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
    // Passes on any exception that escaped a client, such as a transport failure, so that it fails
    // the test.
    c.get();
  }
  EXPECT_EQ(stub_->calls("calculateRoute"), kClients * kCalls);
  // The clients have closed by now, but the server notices that in its own time.
  EXPECT_TRUE(eventually([&] { return handlers_->released() == kClients; }));
}

TEST_F(Apiv1ServerTest, BlockedHandlerLeavesOtherConnectionsServed) {
  stub_->script("calculateRoute", {StubAction::kBlock, 0, ""});
  stub_->setI32Result("getSystemChangeNumber", 42);
  auto blocked = std::async(std::launch::async, [&] {
    ApiClient client(name_);
    return client->calculateRoute("a", "b", zusarn::RouteAttributes());
  });
  // Makes sure that the handler really occupies a thread before the second client calls; otherwise
  // the test could pass without any overlap.
  ASSERT_TRUE(stub_->waitForBlocked(1, kBound));
  ApiClient other(name_);
  EXPECT_EQ(other->getSystemChangeNumber(), 42);
  stub_->release();
  // No result was set for calculateRoute here, so 0 is expected once the handler is let go.
  EXPECT_EQ(blocked.get(), 0);
}

TEST_F(Apiv1ServerTest, ConnectAndCloseReleasesEachHandlerOnce) {
  // These connections send nothing, yet each still receives a handler that must be released. With
  // the one real client that makes 21.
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
  // The empty call gives the fixed overhead of 27 bytes, so this text length fills the frame to
  // exactly kMaxFrameSize.
  const size_t textLength = zusarn::kMaxFrameSize - probe.size();
  {
    RawFramedClient client = RawFramedClient::connect(name_);
    const std::string call = versionCall(std::string(textLength, 'v'));
    ASSERT_EQ(call.size(), zusarn::kMaxFrameSize);
    std::string reply;
    client.sendFrame(call);
    // A longer bound than kBound, as the largest frame has to be sent, read and decoded first.
    ASSERT_EQ(client.readFrame(reply, 60s), RawFramedClient::ReadResult::kFrame);
    EXPECT_EQ(stub_->calls("version"), 1);
    EXPECT_EQ(stub_->lastArguments("version").strings.at(0).size(), textLength);
  }
  RawFramedClient client = RawFramedClient::connect(name_);
  // The server drops the connection at the header, so only a start is sent.
  client.sendBytes(RawFramedClient::header(zusarn::kMaxFrameSize + 1) + probe.substr(0, 20));
  EXPECT_TRUE(client.waitClosed(kBound));
  // Still the one call from the full-size frame: the oversized one never reached the handler.
  EXPECT_EQ(stub_->calls("version"), 1);
}

TEST_F(Apiv1ServerTest, SizesInsideAFrameAreBoundedByTheFrame) {
  // version("…") whose string claims far more bytes than the frame holds.
  std::string call = versionCall("abcd");
  // The length precedes "abcd" and the field stop.
  const size_t lengthAt = call.size() - 1 - 4 - 4;
  // Guards the offset computed above. The call is 31 bytes long, so the length field starts at 31
  // - 1 - 4 - 4 = 22, right after the 19-byte message header and the 3-byte field header.
  ASSERT_EQ(call.substr(lengthAt + 4, 4), "abcd");
  // Together with the three 0xff bytes this makes 0x7fffffff, the largest positive signed length.
  // It therefore cannot be refused merely for being negative and has to be checked against the
  // frame.
  call[lengthAt] = '\x7f';
  // Reference wrappers are used because an initializer list copies its elements; with plain chars
  // the loop would change the copies and leave the call as it was.
  for (char& byte :
       {std::ref(call[lengthAt + 1]), std::ref(call[lengthAt + 2]), std::ref(call[lengthAt + 3])}) {
    byte = '\xff';
  }
  RawFramedClient client = RawFramedClient::connect(name_);
  // The frame header still states the true size, so only the string length inside the frame is
  // false.
  client.sendFrame(call);
  EXPECT_TRUE(client.waitClosed(kBound));
  EXPECT_EQ(stub_->calls("version"), 0);
  EXPECT_TRUE(eventually([&] { return handlers_->released() == 1; }));
}

TEST_F(Apiv1ServerTest, StopUnderLoadReleasesEveryHandlerOnce) {
  stub_->setI32Result("getSystemChangeNumber", 1);
  constexpr int kClients = 16;
  std::atomic<bool> done{false};
  std::atomic<int> calls{0};
  std::atomic<int> served{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    // The whole body sits in a try block because an exception that leaves a std::thread function
    // ends the process, and the stop is expected to break calls.
    clients.emplace_back([&] {
      try {
        ApiClient client(name_);
        client->getSystemChangeNumber();
        // Counts a client once its first call is answered, which proves that its connection was
        // accepted. Later calls go to calls, whose threshold of 500 ensures that the stop meets
        // real traffic.
        ++served;
        while (!done) {
          client->getSystemChangeNumber();
          ++calls;
        }
      } catch (const std::exception&) {
        // The server stopped under the call.
      }
    });
  }
  // Every client accepted first: one that connects after the stop waits in
  // the listen queue, where nothing ever answers it.
  ASSERT_TRUE(eventually([&] { return served.load() == kClients && calls.load() > 500; }));
  // Run on another thread so that the test can put a time limit on stop and join together.
  auto stopped = std::async(std::launch::async, [&] {
    server_->stop();
    server_->join();
  });
  EXPECT_EQ(stopped.wait_for(kBound), std::future_status::ready);
  // Ends a client loop that no exception has broken. The handler counts themselves are compared in
  // TearDown.
  done = true;
  for (auto& t : clients) {
    t.join();
  }
}

// With one call held per connection, every answer posts its connection's
// release to the worker, so a stop under load finds some of those posted
// after the worker has shut down.
class Apiv1OneCallTest : public Apiv1ServerTest {
 protected:
  ConcurrentServerTuning tuning() override {
    ConcurrentServerTuning one;
    one.maxCallsPerConnection = 1;
    return one;
  }
};

TEST_F(Apiv1OneCallTest, StopUnderLoadClosesEveryConnectionByJoin) {
  constexpr int kClients = 16;
  const std::string call = versionCall("1.0");
  std::atomic<bool> done{false};
  std::atomic<int> calls{0};
  std::atomic<int> served{0};
  // A vector of char and not of bool: each thread writes its own element, and the packed bits of a
  // bool vector would make those writes race.
  std::vector<char> closed(kClients, 0);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    // The index is captured by value because the loop goes on changing c while the thread runs.
    clients.emplace_back([&, c] {
      RawFramedClient client = RawFramedClient::connect(name_);
      try {
        client.call(call, kBound);
        ++served;
        while (!done) {
          client.call(call, kBound);
          ++calls;
        }
      } catch (const std::runtime_error&) {
        // The server stopped under the call.
      }
      // Once join is back, nobody is left to answer: the connection must be
      // closed already, not held open with the call unread.
      closed[c] = client.waitClosed(kBound);
    });
  }
  ASSERT_TRUE(eventually([&] { return served.load() == kClients && calls.load() > 500; }));
  auto stopped = std::async(std::launch::async, [&] {
    server_->stop();
    server_->join();
  });
  EXPECT_EQ(stopped.wait_for(kBound), std::future_status::ready);
  done = true;
  for (auto& t : clients) {
    t.join();
  }
  // Read only after all threads are joined, so every result has been written.
  for (int c = 0; c < kClients; ++c) {
    EXPECT_TRUE(closed[c]) << "client " << c;
  }
}

// Gives the byte order of lengths and counts in the binary protocol: 20000, which is 0x4e20,
// becomes 00 00 4e 20.
std::string bigEndian32(uint32_t value) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<char>((value >> (24 - 8 * i)) & 0xff);
  }
  return out;
}

// A CALL whose argument structure is written by hand.
std::string callOf(const std::string& method, const std::string& arguments) {
  auto buffer = std::make_shared<TMemoryBuffer>();
  TBinaryProtocol protocol(buffer);
  protocol.writeMessageBegin(method, T_CALL, 0);
  // The final zero byte is the field stop of the argument structure, so callers pass only the
  // fields. The binary protocol writes nothing for the begin or end of a structure.
  return buffer->getBufferAsString() + arguments + std::string(1, '\0');
}

std::string repeated(const std::string& bytes, uint32_t count) {
  std::string out;
  out.reserve(bytes.size() * count);
  for (uint32_t i = 0; i < count; ++i) {
    out += bytes;
  }
  return out;
}

const char kTerminals[] = "getTerminalNamesAndAttributesForDevice";
// An empty string in the binary protocol is just its four-byte length of zero. The same four bytes
// also read as one i32, which lets the tests change a declared type without changing the size.
const std::string kEmptyString(4, '\0');

// getTerminalNamesAndAttributesForDevice("D", names): the names list declares
// elementType and holds count copies of element.
std::string terminalsCall(uint8_t elementType, uint32_t count, const std::string& element) {
  // Each three-byte literal is a field header, a type followed by a 16-bit field id. Its length is
  // passed explicitly because the literal holds a NUL, where the string would otherwise end.
  return callOf(kTerminals, std::string("\x0b\x00\x01", 3) + bigEndian32(1) + "D" +
                                std::string("\x0f\x00\x02", 3) +
                                std::string(1, static_cast<char>(elementType)) +
                                bigEndian32(count) + repeated(element, count));
}

// calculateRoute("a", "b", attrs) whose constraints map declares the key type
// and holds count entries of an empty key and an empty Attribute.
std::string constraintsCall(uint8_t keyType, uint32_t count) {
  // An entry takes 5 bytes, 4 for the key and 1 for the stop of the empty Attribute, so 20000
  // entries take 100000. The last zero byte closes the attributes structure; callOf adds the one
  // that closes the arguments.
  return callOf(
      "calculateRoute",
      std::string("\x0b\x00\x01", 3) + bigEndian32(1) + "a" + std::string("\x0b\x00\x02", 3) +
          bigEndian32(1) + "b" + std::string("\x0c\x00\x03", 3) + std::string("\x0d\x00\x04", 3) +
          std::string(1, static_cast<char>(keyType)) + std::string("\x0c", 1) + bigEndian32(count) +
          repeated(kEmptyString + std::string(1, '\0'), count) + std::string(1, '\0'));
}

// A budget small enough to be reached with frames of a few hundred KiB.
constexpr uint64_t kBudget = 4 << 20;

class Apiv1BudgetTest : public Apiv1ServerTest {
 protected:
  ConcurrentServerTuning tuning() override {
    ConcurrentServerTuning small;
    small.frameMemoryBudget = kBudget;
    small.connectionMemoryShare = kBudget;
    return small;
  }
  // A call on a fresh connection is answered.
  bool othersAreServed() {
    RawFramedClient other = RawFramedClient::connect(name_);
    std::string reply;
    other.sendFrame(versionCall("1.0"));
    return other.readFrame(reply, kBound) == RawFramedClient::ReadResult::kFrame;
  }
};

TEST_F(Apiv1BudgetTest, ContainersDeclaringAnotherTypeThanTheFieldDropTheCaller) {
  // Each body reads whole as the field's own type, so only the declared
  // types tell the refused ones from the first.
  constexpr uint32_t kCount = 20000;
  // The million bools show why the type matters: they take 1 MiB in the frame, but kept as string
  // objects of 32 bytes each they would need 32 MiB, eight times the budget.
  const struct {
    const char* name;
    std::string call;
    bool served;
  } cases[] = {
      {"names declared as strings", terminalsCall(11, kCount, kEmptyString), true},
      {"the same names declared as i32", terminalsCall(8, kCount, kEmptyString), false},
      {"a million names declared as bools", terminalsCall(2, 1 << 20, std::string(1, '\0')), false},
      {"constraint keys declared as i32", constraintsCall(8, kCount), false},
      {"constraint keys declared as strings", constraintsCall(11, kCount), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case because othersAreServed makes a call of its own at the end of every
    // round.
    const int before = stub_->totalCalls();
    RawFramedClient client = RawFramedClient::connect(name_);
    client.sendFrame(c.call);
    if (c.served) {
      std::string reply;
      EXPECT_EQ(client.readFrame(reply, kBound), RawFramedClient::ReadResult::kFrame);
      EXPECT_EQ(stub_->totalCalls(), before + 1);
    } else {
      EXPECT_TRUE(client.waitClosed(kBound));
      // The caller is dropped while its arguments are being read, before the handler is entered.
      EXPECT_EQ(stub_->totalCalls(), before);
    }
    EXPECT_TRUE(othersAreServed());
    client.close();
    // Waits until everything is given back, so that the next case starts with the whole budget.
    EXPECT_TRUE(eventually([&] { return server_->frameMemoryBudget().held() == 0; }));
  }
  // The refused calls left no arguments behind, so the last ones recorded are those of the string
  // case.
  EXPECT_EQ(stub_->lastArguments(kTerminals).attributeNames.size(), kCount);
}

TEST_F(Apiv1BudgetTest, DecodedArgumentsHoldTheBudgetWhileTheirCallsRun) {
  stub_->script(kTerminals, {StubAction::kBlock, 0, ""});
  const uint64_t quarter = kBudget / 4;
  // Empty names take 4 bytes in the frame and a string object each once read.
  const uint32_t quarterOfNames = static_cast<uint32_t>(quarter / sizeof(std::string));
  RawFramedClient first = RawFramedClient::connect(name_);
  first.sendFrame(terminalsCall(11, quarterOfNames, kEmptyString));
  ASSERT_TRUE(stub_->waitForBlocked(1, kBound));
  EXPECT_GE(server_->frameMemoryBudget().held(), quarter);

  // Calls of half the budget each, at once: with the first holding its
  // quarter, one more may fit, never two.
  constexpr int kHostile = 6;
  std::vector<RawFramedClient> hostile;
  // Decoded, each of these needs 2 MiB of the 4 MiB budget. With 1 MiB held by the first call, one
  // brings the total to 3 MiB and a second would bring it to 5.
  const std::string halfOfNames = terminalsCall(11, 2 * quarterOfNames, kEmptyString);
  for (int i = 0; i < kHostile; ++i) {
    hostile.push_back(RawFramedClient::connect(name_));
  }
  for (RawFramedClient& client : hostile) {
    // The server may close the connection before the frame is fully sent, which is a valid outcome
    // here.
    try {
      client.sendFrame(halfOfNames);
    } catch (const std::runtime_error&) {
      // Dropped while it was still sending.
    }
  }
  // Each either is dropped or waits in the handler.
  ASSERT_TRUE(
      eventually([&] { return handlers_->released() + stub_->calls(kTerminals) - 1 == kHostile; }));
  // One is taken off for the first call, which is blocked in the same method. The wait above ended
  // when dropped and admitted callers added up to all six, so this number is settled.
  const int admitted = stub_->calls(kTerminals) - 1;
  EXPECT_LE(admitted, 1);
  EXPECT_LE(server_->frameMemoryBudget().held(), kBudget);
  EXPECT_TRUE(othersAreServed());

  // A call's arguments stay charged while it runs, even when its peer is gone.
  ASSERT_TRUE(eventually([&] { return handlers_->released() == kHostile - admitted + 1; }));
  // Read only after the dropped connections and the one from othersAreServed have been released,
  // six in all if one caller was admitted. From here on, closing the first connection alone
  // accounts for a change of one.
  const uint64_t tasks = server_->taskCount(0);
  first.close();
  EXPECT_TRUE(eventually([&] { return server_->taskCount(0) == tasks - 1; }));
  // The connection has left the worker, but its call is still blocked in the handler and goes on
  // using the arguments.
  EXPECT_GE(server_->frameMemoryBudget().held(), quarter);
  stub_->release();
  hostile.clear();
  // Once the handlers return, the last charges are given back and the count must come to exactly
  // zero.
  EXPECT_TRUE(eventually([&] { return server_->frameMemoryBudget().held() == 0; }));
  EXPECT_TRUE(othersAreServed());
}

// The frame budget of a server whose peers hold all of it in partial frames.
constexpr uint64_t kHoggedBudget = 16 << 20;

class Apiv1HoggedBudgetTest : public Apiv1ServerTest {
 protected:
  ConcurrentServerTuning tuning() override {
    ConcurrentServerTuning hogged;
    hogged.frameMemoryBudget = kHoggedBudget;
    return hogged;
  }
};

// Calls of every method with texts and containers that the server has to
// decode into memory of its own.
std::vector<std::pair<const char*, std::function<void(ApiClient&)>>> everyKindOfCall() {
  const std::string uri = "/a/device/with/a/long/name/PFI0";
  const std::string other = "/another/device/with/a/long/name/PFI1";
  zusarn::RouteAttributes attrs;
  zusarn::Attribute attribute;
  attribute.__set_attr_type(zusarn::AttributeType::STRING);
  attribute.__set_str_attr("a value longer than fifteen bytes");
  attrs.__set_constraints({{"a constraint name of some length", attribute}});
  attrs.__set_owner_name("an owner with a long name");
  return {
      {"version", [](ApiClient& c) { c->version("a version text longer than fifteen"); }},
      {"calculateRoute", [=](ApiClient& c) { c->calculateRoute(uri, other, attrs); }},
      {"reserveRoute", [](ApiClient& c) { c->reserveRoute(1); }},
      {"programRoute", [](ApiClient& c) { c->programRoute(1); }},
      {"unprogramRoute", [](ApiClient& c) { c->unprogramRoute(1); }},
      {"unreserveRoute", [](ApiClient& c) { c->unreserveRoute(1); }},
      {"destroyRoute", [](ApiClient& c) { c->destroyRoute(1); }},
      {"destroyImmediateRoute", [=](ApiClient& c) { c->destroyImmediateRoute(uri, other); }},
      {"destroyAllImmediateRoutes", [](ApiClient& c) { c->destroyAllImmediateRoutes(); }},
      {"destroyImmediateRoutesFromSource",
       [=](ApiClient& c) { c->destroyImmediateRoutesFromSource(uri); }},
      {"destroyImmediateRoutesToDest", [=](ApiClient& c) { c->destroyImmediateRoutesToDest(uri); }},
      {"getRouteInfo",
       [](ApiClient& c) {
         std::vector<zusarn::DeviceInfo> info;
         c->getRouteInfo(info, 1);
       }},
      {"getSystemChangeNumber", [](ApiClient& c) { c->getSystemChangeNumber(); }},
      {"hasTerminalInformationChanged", [](ApiClient& c) { c->hasTerminalInformationChanged(3); }},
      {"getRoutableDevices",
       [](ApiClient& c) {
         std::vector<std::string> devices;
         c->getRoutableDevices(devices);
       }},
      {"getTerminalNamesAndAttributesForDevice",
       [](ApiClient& c) {
         std::vector<std::map<std::string, zusarn::Attribute>> terminals;
         c->getTerminalNamesAndAttributesForDevice(
             terminals, "a device name of some length",
             {"canonicalName", "an attribute name longer than fifteen", "busLine"});
       }},
      {"resetTerminal", [=](ApiClient& c) { c->resetTerminal(uri, "a type of reset, long"); }},
      {"calculateResetTerminal",
       [=](ApiClient& c) { c->calculateResetTerminal(uri, "a type of reset, long"); }},
      {"initiateDeviceReset",
       [](ApiClient& c) { c->initiateDeviceReset("a device name of some length"); }},
      {"completeDeviceReset",
       [](ApiClient& c) { c->completeDeviceReset("a device name of some length"); }},
      {"isDebug", [](ApiClient& c) { c->isDebug(); }},
      {"validateTerminalURI", [=](ApiClient& c) { c->validateTerminalURI(uri); }},
      {"areTerminalURIsEqual", [=](ApiClient& c) { c->areTerminalURIsEqual(uri, other); }},
  };
}

TEST_F(Apiv1HoggedBudgetTest, PartialFramesThatFillTheBudgetCannotShutOutOrdinaryCalls) {
  // Each announces a frame and sends all of it but a byte: three a quarter
  // of the budget, the fourth what is left of it.
  const uint32_t quarter = static_cast<uint32_t>(kHoggedBudget / 4);
  const uint32_t charged = quarter + 4 - static_cast<uint32_t>(FrameReader::kInitialSize);
  std::vector<RawFramedClient> hogs;
  for (uint32_t length :
       {quarter, quarter, quarter, static_cast<uint32_t>(kHoggedBudget - 3 * charged) + 1024 - 4}) {
    hogs.push_back(RawFramedClient::connect(name_));
    hogs.back().sendBytes(RawFramedClient::header(length) + std::string(length - 1, 'h'));
  }
  ASSERT_TRUE(eventually([&] { return server_->frameMemoryBudget().held() == kHoggedBudget; }));
  const auto calls = everyKindOfCall();
  ASSERT_EQ(calls.size(), 23u);
  ApiClient client(name_);
  for (const auto& call : calls) {
    SCOPED_TRACE(call.first);
    // A connection that was dropped would fail every call after it.
    EXPECT_NO_THROW(call.second(client));
  }
  EXPECT_EQ(stub_->totalCalls(), 23);
  for (const auto& call : calls) {
    SCOPED_TRACE(call.first);
    ApiClient fresh(name_);
    EXPECT_NO_THROW(call.second(fresh));
  }
  EXPECT_LE(server_->frameMemoryBudget().held(), kHoggedBudget);
}

}  // namespace
