// The daemon binary on the simulated system, reached through the installed
// form of the client library only: libzusarnapi.so and zusarnapi.h. Each
// test runs its daemon in a network namespace of its own.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "status/status.h"
#include "status/tests/statusChecks.h"
#include "support/daemonProcess.h"
#include "support/uniqueName.h"
#include "zusarnapi.h"

namespace {

using zuerr_testing::OwnedStatus;
using zusarn_test::DaemonProcess;
using zusarn_test::ProcessEnd;

constexpr std::chrono::milliseconds kBound{20000};
// The counter output is on the same device as PFI0 and the start trigger on another, so only a
// route to the latter has to cross devices.
const char kPfi0[] = "/PXI1Slot2/PFI0";
const char kCounterOut[] = "/PXI1Slot2/Ctr0Out";
const char kStartTrigger[] = "/PXI1Slot3/AI/StartTrigger";

struct SessionDeleter {
  void operator()(zusarnapi_Session* session) const { zusarnapi_destroySession(session); }
};
using Session = std::unique_ptr<zusarnapi_Session, SessionDeleter>;

// Parsing with exceptions off turns malformed text into a discarded value instead of a throw; a
// status without a payload gives a JSON null.
nlohmann::json payloadJson(const zuerr::Status& status) {
  return status.json ? nlohmann::json::parse(status.json, nullptr, false) : nlohmann::json();
}

// SetUp writes a system file and starts the daemon on it, create() waits until that daemon accepts
// a session, and TearDown stops it and deletes the file. A skip in SetUp still leads to TearDown,
// which therefore has to cope with a null daemon_ and an empty systemFile_.
class CApiOnDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before the daemon starts, since a child process inherits the network namespace
    // of its parent.
    if (!zusarn_test::enterPrivateNetworkNamespace()) {
      GTEST_SKIP() << "cannot enter a network namespace of its own (" << std::strerror(errno)
                   << "); the daemon's socket names would be those of the whole machine";
    }
    systemFile_ = "/tmp/" + zusarn_test::uniqueName("zusarnapi-e2e-system") + ".json";
    std::ifstream in(SIMPXI_SYSTEM_FILE);
    nlohmann::json system = nlohmann::json::parse(in);
    for (auto& device : system["devices"]) {
      device["adaptor"] = std::string(SIMRA_LIBRARY_DIR) + "/libsimra3.so";
    }
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the daemon is started on it.
    std::ofstream(systemFile_) << system.dump(2);
    DaemonProcess::Options options;
    options.executable = ZUSARN_DAEMON_PATH;
    options.environment = {"ZUSYSAPI_SYSTEM_FILE=" + systemFile_,
                           "ZUSARN_SIMPXI_SYSTEM=" + systemFile_};
    daemon_ = std::make_unique<DaemonProcess>(options);
  }

  void TearDown() override {
    if (daemon_) {
      daemon_->sendSignal(SIGTERM);
      // The daemon must die of the signal itself; an ordinary exit after SIGTERM, whatever its
      // code, would fail here, as would any output on standard error.
      EXPECT_EQ(daemon_->waitForEnd(kBound), ProcessEnd::killedBy(SIGTERM));
      EXPECT_EQ(daemon_->standardError(), "");
    }
    if (!systemFile_.empty()) std::remove(systemFile_.c_str());
  }

  // The create functions wait up to five seconds for a daemon that starts;
  // a loaded machine may need more.
  Session create(bool immediate) {
    Session session;
    // The result of the wait is dropped: on a timeout session stays null, and the tests assert on
    // that.
    zusarn_test::waitUntil(
        [&] {
          // A new status for each attempt keeps the error of a failed one out of the next.
          OwnedStatus status;
          session.reset(immediate ? zusarnapi_createImmediateSession(&status)
                                  : zusarnapi_createSession(&status));
          return session != nullptr;
        },
        kBound);
    return session;
  }

  std::string systemFile_;
  std::unique_ptr<DaemonProcess> daemon_;
};

TEST_F(CApiOnDaemon, ARouteThroughTwoDevicesLivesItsWholeLife) {
  Session session = create(false);
  ASSERT_TRUE(session) << daemon_->standardError();
  zusarnapi_Session* s = session.get();
  OwnedStatus status;

  // The array ends with a null pointer. The names are copied into strings so that it can be freed
  // before they are checked.
  char** devices = zusarnapi_getRoutableDevices(s, &status);
  ASSERT_NE(devices, nullptr) << zuerr_testing::payloadOf(status);
  std::vector<std::string> names;
  for (char** name = devices; *name != nullptr; ++name) names.emplace_back(*name);
  zusarnapi_destroyStringArray(devices);
  EXPECT_NE(std::find(names.begin(), names.end(), "PXI1Slot2"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "PXI1Slot3"), names.end());

  const int32_t changeNumber = zusarnapi_getSystemChangeNumber(s, &status);
  EXPECT_GT(changeNumber, 0);
  EXPECT_FALSE(zusarnapi_hasTerminalInformationChanged(s, changeNumber, &status));
  EXPECT_TRUE(zusarnapi_validateTerminalURI(s, kPfi0, &status));
  EXPECT_TRUE(zusarnapi_areTerminalURIsEqual(s, kPfi0, kPfi0, &status));
  EXPECT_FALSE(zusarnapi_isDebug(s, &status));

  const char* const attributeNames[] = {"name", "isAlias", nullptr};
  zusarnapi_TerminalContainer* terminals =
      zusarnapi_getTerminalNamesAndAttributesForDevice(s, "PXI1Slot3", attributeNames, &status);
  ASSERT_NE(terminals, nullptr) << zuerr_testing::payloadOf(status);
  bool aliasFound = false;
  for (zusarnapi_TerminalIterator t = zusarnapi_TerminalContainer_begin(terminals);
       !zusarnapi_TerminalIterator_isEnd(terminals, t); zusarnapi_TerminalIterator_next(&t)) {
    const char* name = zusarnapi_TerminalIterator_getStringAttribute(terminals, t, "name", &status);
    ASSERT_NE(name, nullptr);
    if (std::string(name) == "StartTrigger") {
      // Stays false both when StartTrigger is missing and when it is listed but not an alias.
      aliasFound = zusarnapi_TerminalIterator_getBoolAttribute(terminals, t, "isAlias", &status);
    }
  }
  zusarnapi_TerminalContainer_destroy(terminals);
  EXPECT_TRUE(aliasFound);
  ASSERT_EQ(status.code, 0) << zuerr_testing::payloadOf(status);

  zusarnapi_RouteAttributes* attributes = zusarnapi_RouteAttributes_new(&status);
  zusarnapi_RouteAttributes_setOwnerName(attributes, "capi e2e", &status);
  zusarnapi_RouteModifiers_setStringModifier(
      zusarnapi_RouteAttributes_getOptionalModifiers(attributes), "zusarn_routeGroupID", "g1",
      &status);
  const int32_t ticket = zusarnapi_calculateRoute(s, kPfi0, kStartTrigger, attributes, &status);
  // The later steps need only the ticket, so the attributes can go as soon as the route is
  // calculated.
  zusarnapi_RouteAttributes_destroy(attributes);
  ASSERT_GT(ticket, 0) << zuerr_testing::payloadOf(status);
  // A route is calculated, reserved, then programmed; the end of the test undoes these steps in
  // reverse: unprogram, unreserve, destroy.
  zusarnapi_reserveRoute(s, ticket, &status);
  zusarnapi_programRoute(s, ticket, &status);
  ASSERT_EQ(status.code, 0) << zuerr_testing::payloadOf(status);

  zusarnapi_DeviceContainer* route = zusarnapi_getRouteInfo(s, ticket, &status);
  ASSERT_NE(route, nullptr) << zuerr_testing::payloadOf(status);
  std::vector<std::string> path;
  for (zusarnapi_DeviceIterator d = zusarnapi_DeviceContainer_begin(route);
       !zusarnapi_DeviceIterator_isEnd(route, d); zusarnapi_DeviceIterator_next(&d)) {
    path.emplace_back(zusarnapi_DeviceIterator_getDeviceName(route, d));
    const zusarnapi_TerminalContainer* through =
        zusarnapi_DeviceIterator_getTerminalContainer(route, d);
    // Iterators are positions, so not being at the end at 0 means the device contributes at least
    // one terminal.
    EXPECT_FALSE(zusarnapi_TerminalIterator_isEnd(through, 0)) << path.back();
    EXPECT_NE(zusarnapi_TerminalIterator_getStringAttribute(through, 0, "name", &status), nullptr);
  }
  zusarnapi_DeviceContainer_destroy(route);
  // Must be an assertion, as front() and back() on an empty vector are undefined. More than two
  // devices would also pass.
  ASSERT_GE(path.size(), 2u);
  EXPECT_EQ(path.front(), "PXI1Slot2");
  EXPECT_EQ(path.back(), "PXI1Slot3");

  zusarnapi_unprogramRoute(s, ticket, &status);
  zusarnapi_unreserveRoute(s, ticket, &status);
  zusarnapi_destroyRoute(s, ticket, &status);
  ASSERT_EQ(status.code, 0) << zuerr_testing::payloadOf(status);

  // The daemon's refusal arrives as the daemon wrote it.
  zusarnapi_reserveRoute(s, ticket, &status);
  // status was asserted to be 0 just before, so this code comes from reserving a ticket whose
  // route is already destroyed.
  EXPECT_EQ(status.code, -89110);
  EXPECT_EQ(payloadJson(status).value("component", ""), "zusarn");
}

TEST_F(CApiOnDaemon, ImmediateSessionsKeepToTheirKind) {
  Session immediate = create(true);
  Session normal = create(false);
  ASSERT_TRUE(immediate && normal);
  zusarnapi_RouteAttributes* attributes = nullptr;
  {
    OwnedStatus status;
    attributes = zusarnapi_RouteAttributes_new(&status);
    zusarnapi_RouteAttributes_setLifetime(attributes, ZUSARNAPI_LIFETIME_IMMEDIATE, &status);
  }
  OwnedStatus status;
  const int32_t ticket =
      zusarnapi_calculateRoute(immediate.get(), kPfi0, kCounterOut, attributes, &status);
  ASSERT_GT(ticket, 0) << zuerr_testing::payloadOf(status);
  // The daemon refuses an immediate route of a normal session; the library
  // refuses what an immediate session may not ask.
  OwnedStatus refusedByDaemon;
  // Same terminals and attributes as the call that succeeded; only the session differs. A refusal
  // returns ticket 0.
  EXPECT_EQ(
      zusarnapi_calculateRoute(normal.get(), kPfi0, kCounterOut, attributes, &refusedByDaemon), 0);
  EXPECT_EQ(refusedByDaemon.code, -89110);
  // Each expected refusal gets its own status, so status still holds 0 for the checks at the end.
  OwnedStatus refusedByLibrary;
  EXPECT_EQ(zusarnapi_getRoutableDevices(immediate.get(), &refusedByLibrary), nullptr);
  EXPECT_EQ(refusedByLibrary.code, -52005);
  OwnedStatus refusedToo;
  zusarnapi_destroyAllImmediateRoutes(normal.get(), &refusedToo);
  EXPECT_EQ(refusedToo.code, -52005);
  zusarnapi_RouteAttributes_destroy(attributes);

  // Names the route by its two terminals instead of its ticket; afterwards the ticket must lead to
  // nothing, with a null result and a negative code.
  zusarnapi_destroyImmediateRoute(immediate.get(), kPfi0, kCounterOut, &status);
  EXPECT_EQ(status.code, 0) << zuerr_testing::payloadOf(status);
  zusarnapi_DeviceContainer* gone = zusarnapi_getRouteInfo(immediate.get(), ticket, &status);
  EXPECT_EQ(gone, nullptr);
  EXPECT_LT(status.code, 0);
}

}  // namespace
