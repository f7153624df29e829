// Every allocation of an operation fails in turn, on the calling thread only
// (the fake daemon in this process allocates as it likes): the operation
// reports -52000 and returns its neutral value, frees what it allocated
// (LeakSanitizer checks the sanitizer build), and the next call on the same
// session either works with its own result or fails as a closed connection.
// The session, and with it the daemon's routes, is closed only for a call
// that has left and whose reply was not read to its end.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerSocket.h>

#include "clientHarness.h"
#include "support/daemonProcess.h"
#include "support/threadedApiServer.h"
#include "support/uniqueName.h"
#include "testing/StubAPIv1Handler.h"

namespace {

// The allocation that fails: 1 for the next one, 0 for none.
thread_local long failAtAllocation = 0;
thread_local bool failureInjected = false;
// Another thread may fail the next allocation of a thread that watches for it.
thread_local bool watchesForFailure = false;
std::atomic<bool> failNextWatchedAllocation{false};

void* allocate(size_t size) {
  if ((failAtAllocation > 0 && --failAtAllocation == 0) ||
      (watchesForFailure && failNextWatchedAllocation.exchange(false))) {
    failureInjected = true;
    throw std::bad_alloc();
  }
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

}  // namespace

// Replaces the global operators for the whole test program. The new and delete forms have to be
// replaced together, because these blocks come from malloc and must go back through free. Direct
// malloc calls are not counted.
void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, size_t) noexcept { std::free(block); }
void operator delete[](void* block, size_t) noexcept { std::free(block); }

namespace zusarn_client_test {
namespace {

// Ceiling that makes a loop fail instead of running forever when an operation never completes
// without an injected failure.
constexpr long kMostAllocations = 5000;

class AllocationFailure : public ::testing::Test {
 protected:
  AllocationFailure()
      : handler_(std::make_shared<zusarn_test::StubAPIv1Handler>()),
        path_(std::string(1, '\0') + zusarn_test::uniqueName("zusarnapi-oom")),
        server_(handler_, path_) {
    // Two devices with two terminals apiece let a failure strike after a first element is already
    // complete, when there is something to clean up. The numbers 31 and 12 differ from 0, so a
    // real result cannot pass for a neutral one.
    zusarn::Attribute name;
    name.__set_attr_type(zusarn::AttributeType::STRING);
    name.__set_str_attr("PFI0");
    zusarn::DeviceInfo device;
    device.deviceName = "PXI1Slot2";
    device.terminals = {{{"name", name}}, {{"name", name}}};
    handler_->setRouteInfo({device, device});
    handler_->setTerminals(device.terminals);
    handler_->setRoutableDevices({"PXI1Slot2", "PXI1Slot3"});
    handler_->setI32Result("getSystemChangeNumber", 31);
    handler_->setI32Result("calculateRoute", 12);
  }

  Session connect() {
    OwnedStatus status;
    Session session = connectTo(path_, false, &status);
    EXPECT_EQ(status.code, 0);
    return session;
  }

  // Fails each allocation of `operation` in turn until it runs without one.
  template <class Operation>
  void failEachAllocation(Operation operation) {
    // An operation with three allocations fails for n = 1, 2 and 3, and n = 4 runs through and
    // ends the loop.
    for (long n = 1; n <= kMostAllocations; ++n) {
      SCOPED_TRACE("allocation " + std::to_string(n));
      // Connected before the counter is armed, so that only the operation's own allocations are
      // counted. A new session for each n keeps damage from one round out of the next.
      Session session = connect();
      ASSERT_TRUE(session);
      OwnedStatus status;
      failureInjected = false;
      failAtAllocation = n;
      const bool neutral = operation(session.get(), &status);
      // Disarm before any assertion or further call, since these may allocate and would take the
      // failure meant for the operation.
      failAtAllocation = 0;
      if (!failureInjected) {
        EXPECT_EQ(status.code, 0);
        // A clean run at n = 1 means no allocation was ever made to fail, so the test would have
        // proved nothing.
        EXPECT_GT(n, 1) << "the operation allocates nothing";
        return;
      }
      EXPECT_EQ(status.code, -52000) << zuerr_testing::payloadOf(status);
      EXPECT_TRUE(neutral);
      OwnedStatus next;
      const int32_t changeNumber = zusarnapi_getSystemChangeNumber(session.get(), &next);
      // Both outcomes are accepted, because the failure may have struck in the middle of an
      // exchange. What must not happen is success with a value other than 31, such as a late
      // answer to the earlier call.
      if (next.code == 0) {
        EXPECT_EQ(changeNumber, 31);
      } else {
        EXPECT_EQ(next.code, -52024);
      }
    }
    FAIL() << "still failing after " << kMostAllocations << " allocations";
  }

  // Declaration order matters: server_ is built from handler_ and path_, so it comes last and is
  // destroyed first.
  std::shared_ptr<zusarn_test::StubAPIv1Handler> handler_;
  std::string path_;
  zusarn_test::ThreadedApiServer server_;
};

// Needs its own loop because here the connection itself runs with the counter armed, whereas
// failEachAllocation connects beforehand.
TEST_F(AllocationFailure, ConnectingGivesNoSessionAndNoLeak) {
  for (long n = 1; n <= kMostAllocations; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    OwnedStatus status;
    failureInjected = false;
    failAtAllocation = n;
    Session session = connectTo(path_, false, &status);
    failAtAllocation = 0;
    if (!failureInjected) {
      EXPECT_TRUE(session);
      return;
    }
    EXPECT_FALSE(session);
    EXPECT_EQ(status.code, -52000) << zuerr_testing::payloadOf(status);
  }
}

TEST_F(AllocationFailure, OperationsWithResultsFailCleanly) {
  struct Case {
    const char* name;
    // Returns true when the call gave its neutral value. The answer is checked only in rounds
    // where a failure was injected; the final clean round ignores it.
    std::function<bool(zusarnapi_Session*, zuerr_Status*)> runReturnsNeutral;
  };
  const std::vector<Case> cases = {
      {"getRouteInfo",
       [](zusarnapi_Session* s, zuerr_Status* st) {
         zusarnapi_DeviceContainer* devices = zusarnapi_getRouteInfo(s, 1, st);
         // Runs on both paths: it frees the real result of the clean round and must accept the
         // null of a failed one.
         zusarnapi_DeviceContainer_destroy(devices);
         return devices == nullptr;
       }},
      {"getTerminalNamesAndAttributesForDevice",
       [](zusarnapi_Session* s, zuerr_Status* st) {
         const char* const names[] = {"name", "isAlias", nullptr};
         zusarnapi_TerminalContainer* terminals =
             zusarnapi_getTerminalNamesAndAttributesForDevice(s, "PXI1Slot2", names, st);
         zusarnapi_TerminalContainer_destroy(terminals);
         return terminals == nullptr;
       }},
      {"getRoutableDevices",
       [](zusarnapi_Session* s, zuerr_Status* st) {
         char** names = zusarnapi_getRoutableDevices(s, st);
         zusarnapi_destroyStringArray(names);
         return names == nullptr;
       }},
      {"calculateRoute",
       [](zusarnapi_Session* s, zuerr_Status* st) {
         // The neutral value is 0, which the stub's answer of 12 cannot be mistaken for.
         return zusarnapi_calculateRoute(s, "/PXI1Slot2/PFI0", "/PXI1Slot3/PFI1", nullptr, st) == 0;
       }},
      {"RouteAttributes and setters",
       [](zusarnapi_Session*, zuerr_Status* st) {
         // Nothing is checked between these calls, so after a failure the rest still run with the
         // same status. The loop expects -52000 at the end, so later calls must not overwrite the
         // first error, and must cope with what a failed _new returned.
         zusarnapi_RouteAttributes* attributes = zusarnapi_RouteAttributes_new(st);
         // std::string usually keeps short texts inside the object, so long ones are used here to
         // force heap allocations.
         zusarnapi_RouteAttributes_setOwnerName(attributes, "an owner name past any small buffer",
                                                st);
         zusarnapi_RouteConstraints_setStringConstraint(
             zusarnapi_RouteAttributes_getConstraints(attributes),
             "a constraint name past any small buffer", "and a value as long as that", st);
         zusarnapi_RouteModifiers_setBoolModifier(
             zusarnapi_RouteAttributes_getOptionalModifiers(attributes),
             "a modifier name past any small buffer", true, st);
         // The setters' results are not looked at, so the status code stands in for the neutral
         // value.
         const bool failed = st->code != 0;
         zusarnapi_RouteAttributes_destroy(attributes);
         return failed;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    failEachAllocation(c.runReturnsNeutral);
  }
}

// A daemon session as far as these tests need one: it lives as long as its
// connection and keeps the routes it calculated until then.
class RouteKeepingSession : public zusarn_test::StubAPIv1Handler {
 public:
  int32_t calculateRoute(const std::string& source, const std::string& destination,
                         const zusarn::RouteAttributes& attributes) override {
    StubAPIv1Handler::calculateRoute(source, destination, attributes);
    return ++lastTicket_;
  }
  void getRouteInfo(std::vector<zusarn::DeviceInfo>& result, int32_t ticket) override {
    StubAPIv1Handler::getRouteInfo(result, ticket);
    if (ticket < 1 || ticket > lastTicket_) {
      zusarn::ThriftStatus unknown;
      unknown.__set_code(-89130);
      unknown.__set_description("{}");
      throw unknown;
    }
    result.assign(1, zusarn::DeviceInfo());
    result[0].deviceName = "PXI1Slot2";
  }
  // The calling client's next allocation fails once the call has arrived.
  void getRoutableDevices(std::vector<std::string>& result) override {
    StubAPIv1Handler::getRoutableDevices(result);
    result = {"PXI1Slot2", "PXI1Slot3"};
    if (failClientOnArrival_) failNextWatchedAllocation = true;
  }
  void failClientOnArrival() { failClientOnArrival_ = true; }

 private:
  std::atomic<int32_t> lastTicket_{0};
  std::atomic<bool> failClientOnArrival_{false};
};

// One RouteKeepingSession per connection, as the daemon gives each connection
// a session of its own and ends it with the connection.
class SessionFactory : public zusarn::APIv1IfFactory {
 public:
  zusarn::APIv1If* getHandler(const apache::thrift::TConnectionInfo&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_.push_back(std::make_shared<RouteKeepingSession>());
    return sessions_.back().get();
  }
  void releaseHandler(zusarn::APIv1If*) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++ended_;
  }
  std::shared_ptr<RouteKeepingSession> newest() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sessions_.empty() ? nullptr : sessions_.back();
  }
  bool allEnded() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_ == sessions_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<RouteKeepingSession>> sessions_;
  size_t ended_ = 0;
};

constexpr auto kSessionEndBound = std::chrono::seconds(10);

class SessionKeeping : public ::testing::Test {
 protected:
  SessionKeeping()
      : path_(std::string(1, '\0') + zusarn_test::uniqueName("zusarnapi-keep")),
        sessions_(std::make_shared<SessionFactory>()),
        server_(std::make_shared<zusarn::APIv1ProcessorFactory>(sessions_),
                std::make_shared<apache::thrift::transport::TServerSocket>(path_),
                std::make_shared<apache::thrift::transport::TFramedTransportFactory>(),
                std::make_shared<apache::thrift::protocol::TBinaryProtocolFactory>()),
        serving_([this] { server_.serve(); }) {
    zusarn_test::waitUntil(
        [this] {
          OwnedStatus status;
          return bool(connectTo(path_, false, &status));
        },
        kSessionEndBound);
  }
  ~SessionKeeping() override {
    server_.stop();
    serving_.join();
  }

  // A session with one route; also waits until earlier sessions have ended.
  Session connectWithRoute(int32_t* ticket) {
    EXPECT_TRUE(zusarn_test::waitUntil([this] { return sessions_->allEnded(); }, kSessionEndBound));
    OwnedStatus status;
    Session session = connectTo(path_, false, &status);
    EXPECT_EQ(status.code, 0);
    if (session)
      *ticket = zusarnapi_calculateRoute(session.get(), "/D/a", "/D/b", nullptr, &status);
    EXPECT_EQ(status.code, 0) << zuerr_testing::payloadOf(status);
    return session;
  }

  // Whether the route is still there, through the same session.
  static bool routeSurvives(zusarnapi_Session* session, int32_t ticket, int32_t* code) {
    OwnedStatus status;
    zusarnapi_DeviceContainer* devices = zusarnapi_getRouteInfo(session, ticket, &status);
    zusarnapi_DeviceContainer_destroy(devices);
    *code = status.code;
    return devices != nullptr;
  }

  std::string path_;
  std::shared_ptr<SessionFactory> sessions_;
  apache::thrift::server::TThreadedServer server_;
  std::thread serving_;
};

// Each allocation of a call fails in turn. While nothing of the call has
// left, the session and its routes stay and the next call works; a session
// is closed only for a call the daemon has received.
TEST_F(SessionKeeping, AllocationFailureBeforeSendingKeepsTheRoutes) {
  const std::string longUri = "/PXI1Slot2/" + std::string(700, 'T');
  struct Case {
    const char* name;
    const char* method;  // as it goes on the wire
    std::function<void(zusarnapi_Session*, zuerr_Status*)> run;
  };
  const std::vector<Case> cases = {
      {"getRoutableDevices", "getRoutableDevices",
       [](zusarnapi_Session* s, zuerr_Status* st) {
         zusarnapi_destroyStringArray(zusarnapi_getRoutableDevices(s, st));
       }},
      {"calculateRoute past the write buffer", "calculateRoute",
       [&longUri](zusarnapi_Session* s, zuerr_Status* st) {
         zusarnapi_calculateRoute(s, longUri.c_str(), longUri.c_str(), nullptr, st);
       }},
      {"getTerminalNamesAndAttributesForDevice", "getTerminalNamesAndAttributesForDevice",
       [](zusarnapi_Session* s, zuerr_Status* st) {
         const char* const names[] = {"a terminal attribute name past any small buffer", nullptr};
         zusarnapi_TerminalContainer_destroy(
             zusarnapi_getTerminalNamesAndAttributesForDevice(s, "PXI1Slot2", names, st));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int keptAfterFailure = 0;
    for (long n = 1;; ++n) {
      ASSERT_LE(n, kMostAllocations);
      SCOPED_TRACE("allocation " + std::to_string(n));
      int32_t ticket = 0;
      Session session = connectWithRoute(&ticket);
      ASSERT_TRUE(session);
      const std::shared_ptr<RouteKeepingSession> daemonSide = sessions_->newest();
      const int callsBefore = daemonSide->calls(c.method);
      OwnedStatus status;
      failureInjected = false;
      failAtAllocation = n;
      c.run(session.get(), &status);
      failAtAllocation = 0;
      if (!failureInjected) break;
      EXPECT_EQ(status.code, -52000) << zuerr_testing::payloadOf(status);
      int32_t code = 0;
      if (routeSurvives(session.get(), ticket, &code)) {
        ++keptAfterFailure;
        continue;
      }
      EXPECT_EQ(code, -52024);
      EXPECT_TRUE(zusarn_test::waitUntil([&] { return daemonSide->calls(c.method) > callsBefore; },
                                         kSessionEndBound))
          << "the session was closed for a call that never left";
    }
    EXPECT_GT(keptAfterFailure, 0);
  }
}

// Once the call has reached the daemon, a failure before its reply has been
// read leaves the connection out of step: the session is closed, and the
// daemon ends it with its routes.
TEST_F(SessionKeeping, AllocationFailureWhileTheReplyIsReadClosesTheSession) {
  int32_t ticket = 0;
  Session session = connectWithRoute(&ticket);
  ASSERT_TRUE(session);
  sessions_->newest()->failClientOnArrival();
  OwnedStatus status;
  failureInjected = false;
  watchesForFailure = true;
  char** names = zusarnapi_getRoutableDevices(session.get(), &status);
  watchesForFailure = false;
  failNextWatchedAllocation = false;
  ASSERT_TRUE(failureInjected);
  EXPECT_EQ(names, nullptr);
  EXPECT_EQ(status.code, -52000) << zuerr_testing::payloadOf(status);
  int32_t code = 0;
  EXPECT_FALSE(routeSurvives(session.get(), ticket, &code));
  EXPECT_EQ(code, -52024);
  EXPECT_TRUE(zusarn_test::waitUntil([this] { return sessions_->allEnded(); }, kSessionEndBound));
}

}  // namespace
}  // namespace zusarn_client_test
