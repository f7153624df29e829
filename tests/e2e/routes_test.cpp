// The daemon binary on the simulated system, reached with the generated
// client over both sockets.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "simulatedDaemon.h"

namespace {

using zusarn_e2e::Connection;
using zusarn_e2e::failure;
using zusarn_e2e::failureCode;
using zusarn_e2e::kBound;
using zusarn_test::ProcessEnd;

constexpr int32_t kResourceHeld = -89137;
constexpr int32_t kBadClient = -89110;

const char kPfi0[] = "/PXI1Slot2/PFI0";
const char kCounterOut[] = "/PXI1Slot2/Ctr0Out";
const char kStartTrigger[] = "/PXI1Slot3/AI/StartTrigger";

// The generated setter is used rather than a plain assignment because, for an optional Thrift
// field, it also marks the field as present; an unmarked optional field is not sent.
zusarn::RouteAttributes immediateRoute() {
  zusarn::RouteAttributes attributes;
  attributes.__set_lifetime(zusarn::RouteLifetime::IMMEDIATE);
  return attributes;
}

// Each route a reservation failure names as holding what it needs: the
// usage annotations that follow an "in use by" header in the translator's
// ordered data, as usage -> value.
using Annotations = std::map<std::string, std::string>;
// Walks the whole JSON tree and appends to holders without clearing it, so callers pass an empty
// vector. A header "kUsageTypeRequiredResourcesInUseBy" followed by the usages
// kUsageTypeSourceDevice "PXI1Slot2" and kUsageTypeSourceTerminal "PFI0" gives one map with those
// two pairs; an "AlsoInUseBy" header after them starts a second map. Scalars end the recursion.
void collectHolders(const nlohmann::json& node, std::vector<Annotations>& holders) {
  if (node.is_object()) {
    for (const auto& member : node.items()) {
      if (member.key() == "ordered_data" && member.value().is_array()) {
        // Null means that no holder's block is open. It starts afresh for each array, so usages
        // are not credited to a holder named in another one.
        Annotations* current = nullptr;
        for (const nlohmann::json& entry : member.value()) {
          const std::string type = entry.value("type", "");
          const std::string usage = entry.value("usage", "");
          if (type == "header" && (usage == "kUsageTypeRequiredResourcesInUseBy" ||
                                   usage == "kUsageTypeRequiredResourcesAlsoInUseBy")) {
            holders.emplace_back();
            // Taken anew after the append, since growing the vector may move the maps and leave an
            // older pointer dangling.
            current = &holders.back();
          } else if (type == "usage" && current != nullptr) {
            (*current)[usage] = entry.value("value", "");
          } else {
            // An entry of another kind closes the block. Usages behind an unrelated header
            // therefore stay out of the holder's map, which the tests compare as a whole.
            current = nullptr;
          }
        }
      } else {
        collectHolders(member.value(), holders);
      }
    }
  } else if (node.is_array()) {
    for (const nlohmann::json& element : node) collectHolders(element, holders);
  }
}

class DaemonRoutes : public zusarn_e2e::DaemonOnSimulatedSystem {
 protected:
  // A skip or fatal failure inside startDaemon() returns from that function alone. Nothing may
  // follow the call here that relies on a running daemon; the framework then leaves out the test
  // body itself.
  void SetUp() override { startDaemon(); }
};

TEST_F(DaemonRoutes, RouteThroughTwoDevicesIsMadeShownAndDestroyed) {
  Connection session(zusarn::getServiceName());
  session->version("1.0");
  std::vector<std::string> devices;
  session->getRoutableDevices(devices);
  EXPECT_NE(std::find(devices.begin(), devices.end(), "PXI1Slot2"), devices.end());
  EXPECT_NE(std::find(devices.begin(), devices.end(), "PXI1Slot3"), devices.end());

  // The ticket returned here names the route in the later calls. The route is calculated, reserved
  // and programmed, then undone in the reverse order before it is destroyed.
  const int32_t ticket = session->calculateRoute(kPfi0, kStartTrigger, zusarn::RouteAttributes());
  session->reserveRoute(ticket);
  session->programRoute(ticket);
  std::vector<zusarn::DeviceInfo> info;
  session->getRouteInfo(info, ticket);
  // A lower bound, because a device between the two ends, such as the chassis, may be listed as
  // well. It has to be fatal: front() and back() are undefined on an empty vector.
  ASSERT_GE(info.size(), 2u);
  EXPECT_EQ(info.front().deviceName, "PXI1Slot2");
  EXPECT_EQ(info.back().deviceName, "PXI1Slot3");
  for (const zusarn::DeviceInfo& device : info) {
    ASSERT_FALSE(device.terminals.empty()) << device.deviceName;
    for (const auto& terminal : device.terminals) {
      // With exactly one entry per terminal, the lookup of "name" below also proves that no other
      // key is sent; a different key would make at() throw.
      ASSERT_EQ(terminal.size(), 1u);
      const zusarn::Attribute& name = terminal.at("name");
      EXPECT_EQ(name.attr_type, zusarn::AttributeType::STRING);
      EXPECT_TRUE(name.__isset.str_attr);
      EXPECT_FALSE(name.str_attr.empty());
    }
  }
  session->unprogramRoute(ticket);
  session->unreserveRoute(ticket);
  session->destroyRoute(ticket);
  // Declared errors are negative and failureCode() gives 0 on success, so this demands a refusal
  // without fixing which one.
  EXPECT_LT(failureCode([&] { session->getRouteInfo(info, ticket); }), 0);
}

TEST_F(DaemonRoutes, QuestionsWithoutARunnerAndTheImmediateRule) {
  Connection session(zusarn::getServiceName());
  const int32_t changeNumber = session->getSystemChangeNumber();
  EXPECT_GT(changeNumber, 0);
  EXPECT_FALSE(session->hasTerminalInformationChanged(changeNumber));
  // Together the three questions show an ordering, not a test for inequality: with a current
  // number of 5, asking with 4 says changed, while 5 and 6 both say unchanged.
  EXPECT_TRUE(session->hasTerminalInformationChanged(changeNumber - 1));
  EXPECT_FALSE(session->hasTerminalInformationChanged(changeNumber + 1));
  EXPECT_FALSE(session->isDebug());
  EXPECT_TRUE(session->validateTerminalURI(kPfi0));
  EXPECT_TRUE(session->areTerminalURIsEqual(kPfi0, kPfi0));
  // Only the immediate socket's session may make immediate routes.
  EXPECT_EQ(failureCode([&] { session->calculateRoute(kPfi0, kCounterOut, immediateRoute()); }),
            kBadClient);
  // An unknown ticket is a declared error, not an application exception.
  std::vector<zusarn::DeviceInfo> info;
  EXPECT_LT(failureCode([&] { session->getRouteInfo(info, 12345); }), 0);
}

TEST_F(DaemonRoutes, SessionsCompeteAndAClosedSessionReleasesItsRoutes) {
  // Held by pointer so that the connection can be closed in the middle of the test while the other
  // one stays open.
  auto holder = std::make_unique<Connection>(zusarn::getServiceName());
  const int32_t held = (*holder)->calculateRoute(kPfi0, kCounterOut, zusarn::RouteAttributes());
  (*holder)->reserveRoute(held);
  (*holder)->programRoute(held);

  Connection other(zusarn::getServiceName());
  // The refusal is expected from the calculation already, before the second session tries to
  // reserve anything.
  const zusarn::ThriftStatus refused =
      failure([&] { other->calculateRoute(kPfi0, kCounterOut, {}); });
  EXPECT_EQ(refused.code, kResourceHeld);
  // The loser is told which route stands in its way.
  std::vector<Annotations> holders;
  collectHolders(nlohmann::json::parse(refused.description), holders);
  const Annotations heldRoute = {{"kUsageTypeSourceDevice", "PXI1Slot2"},
                                 {"kUsageTypeSourceTerminal", "PFI0"},
                                 {"kUsageTypeDestinationDevice", "PXI1Slot2"},
                                 {"kUsageTypeDestinationTerminal", "Ctr0Out"}};
  // Comparing whole vectors demands one holder with exactly these four annotations; a holder
  // listed twice or an additional usage would fail.
  EXPECT_EQ(holders, std::vector<Annotations>{heldRoute}) << refused.description;

  // Closing the socket brings no reply from the daemon, so the release is polled for. A refused
  // attempt leaves ticket at -1; the attempt that succeeds stores the ticket that is reserved
  // below.
  holder.reset();
  int32_t ticket = -1;
  ASSERT_TRUE(zusarn_test::waitUntil(
      [&] {
        return failureCode([&] { ticket = other->calculateRoute(kPfi0, kCounterOut, {}); }) == 0;
      },
      kBound))
      << "the closed session still holds its route";
  other->reserveRoute(ticket);
  other->programRoute(ticket);
}

// How a refusal names a route in the way: its two terminal URIs split.
Annotations namedRoute(const std::string& source, const std::string& destination) {
  // The search starts at 1 to pass the leading slash. For "/PXI1Slot3/AI/ReferenceTrigger" it
  // finds index 10, which gives device "PXI1Slot3" and terminal "AI/ReferenceTrigger"; later
  // slashes stay in the terminal. Both URIs must have that second slash.
  const size_t sourceSlash = source.find('/', 1);
  const size_t destinationSlash = destination.find('/', 1);
  return {{"kUsageTypeSourceDevice", source.substr(1, sourceSlash - 1)},
          {"kUsageTypeSourceTerminal", source.substr(sourceSlash + 1)},
          {"kUsageTypeDestinationDevice", destination.substr(1, destinationSlash - 1)},
          {"kUsageTypeDestinationTerminal", destination.substr(destinationSlash + 1)}};
}

// A trigger input selects one source through a multiplexer: while one
// session's route drives it, another session's route into it is refused and
// goes through once the holder destroys its route. Across devices the search
// ends in its own refusal when the destination device refused it twice;
// otherwise the calculation is retried ignoring reservations and the
// reservation names the holder. The digitizer's two trigger inputs select
// apart.
TEST_F(DaemonRoutes, ASelectedInputTakesOneSourceAtATime) {
  constexpr int32_t kNoMoreSeeds = -89139;
  struct Case {
    const char* label;
    const char* heldSource;
    const char* heldDestination;
    const char* otherSource;
    const char* otherDestination;
    int32_t refusal;
  };
  const Case cases[] = {
      {"two modules into one start trigger", kPfi0, kStartTrigger, "/PXI1Slot4/PFI0", kStartTrigger,
       kNoMoreSeeds},
      {"a module into the start trigger's alias", kPfi0, kStartTrigger, "/PXI1Slot4/PFI0",
       "/PXI1Slot3/StartTrigger", kNoMoreSeeds},
      {"a remote source after a local one into the reference trigger", "/PXI1Slot3/PFI0",
       "/PXI1Slot3/AI/ReferenceTrigger", kPfi0, "/PXI1Slot3/AI/ReferenceTrigger", kResourceHeld},
      {"a local source after a remote one into the reference trigger", kPfi0,
       "/PXI1Slot3/AI/ReferenceTrigger", "/PXI1Slot3/PFI0", "/PXI1Slot3/AI/ReferenceTrigger",
       kResourceHeld},
      {"a remote source after a local one into the generator's start trigger", "/PXI1Slot4/PFI0",
       "/PXI1Slot4/AO/StartTrigger", kPfi0, "/PXI1Slot4/AO/StartTrigger", kResourceHeld},
      {"a local source after a remote one into the generator's start trigger", kPfi0,
       "/PXI1Slot4/AO/StartTrigger", "/PXI1Slot4/PFI0", "/PXI1Slot4/AO/StartTrigger",
       kResourceHeld},
      {"the start and the reference trigger select apart", kPfi0, kStartTrigger, "/PXI1Slot4/PFI0",
       "/PXI1Slot3/AI/ReferenceTrigger", 0},
  };
  // Both sessions serve the whole table, so each round has to destroy what it made, or its routes
  // would stand in the way of the next case.
  Connection holder(zusarn::getServiceName());
  Connection other(zusarn::getServiceName());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const int32_t held = holder->calculateRoute(c.heldSource, c.heldDestination, {});
    holder->reserveRoute(held);
    holder->programRoute(held);

    int32_t ticket = -1;
    const zusarn::ThriftStatus refused =
        failure([&] { ticket = other->calculateRoute(c.otherSource, c.otherDestination, {}); });
    EXPECT_EQ(refused.code, c.refusal) << refused.description;
    // The holder is looked up just for this code; for kNoMoreSeeds the description is not parsed,
    // only shown if the code differs.
    if (refused.code == kResourceHeld) {
      std::vector<Annotations> holders;
      collectHolders(nlohmann::json::parse(refused.description), holders);
      EXPECT_EQ(holders, std::vector<Annotations>{namedRoute(c.heldSource, c.heldDestination)})
          << refused.description;
    }
    // In the case that expects no refusal the calculation has produced a ticket. It is dropped
    // before the same route is calculated again below.
    if (refused.code == 0) other->destroyRoute(ticket);

    holder->destroyRoute(held);
    // No polling here, unlike after a closed connection: once destroyRoute() has returned, the
    // input must be free. A refusal would escape as an exception and fail the test.
    ticket = other->calculateRoute(c.otherSource, c.otherDestination, {});
    other->reserveRoute(ticket);
    other->programRoute(ticket);
    other->destroyRoute(ticket);
  }
}

TEST_F(DaemonRoutes, ImmediateRoutesAreSharedAndOutliveTheirConnection) {
  auto maker = std::make_unique<Connection>(zusarn::getImmediateServiceName());
  Connection other(zusarn::getImmediateServiceName());
  const int32_t bySource = (*maker)->calculateRoute(kPfi0, kCounterOut, immediateRoute());
  // Shares neither source nor destination with the first route, so that each of the two bulk calls
  // below can be seen to remove one and spare the other.
  const int32_t byDestination =
      (*maker)->calculateRoute("/PXI1Slot4/PFI0", "/PXI1Slot4/AO/StartTrigger", immediateRoute());
  maker.reset();

  std::vector<zusarn::DeviceInfo> info;
  // The ticket came from a connection that is now closed; a plain call is the check, since an
  // unknown ticket would throw.
  other->getRouteInfo(info, bySource);
  EXPECT_EQ(info.size(), 1u);
  // Programmed already: a session cannot take what it holds.
  Connection session(zusarn::getServiceName());
  EXPECT_EQ(failureCode([&] { session->calculateRoute(kPfi0, kCounterOut, {}); }), kResourceHeld);

  other->destroyImmediateRoutesFromSource(kPfi0);
  EXPECT_LT(failureCode([&] { other->getRouteInfo(info, bySource); }), 0);
  // Must still succeed: destroying by source may not touch a route that starts at another
  // terminal.
  other->getRouteInfo(info, byDestination);
  other->destroyImmediateRoutesToDest("/PXI1Slot4/AO/StartTrigger");
  EXPECT_LT(failureCode([&] { other->getRouteInfo(info, byDestination); }), 0);
  EXPECT_EQ(failureCode([&] { session->calculateRoute(kPfi0, kCounterOut, {}); }), 0);
}

TEST_F(DaemonRoutes, DeviceResetDropsAnotherSessionsRoutesThroughTheDevice) {
  Connection user(zusarn::getServiceName());
  const int32_t onSlot3 = user->calculateRoute("/PXI1Slot3/PFI0", kStartTrigger, {});
  user->reserveRoute(onSlot3);
  user->programRoute(onSlot3);
  // Merely calculated, and confined to the other device, so its ticket has to survive the reset of
  // PXI1Slot3.
  const int32_t onSlot2 = user->calculateRoute(kPfi0, kCounterOut, {});

  Connection resetter(zusarn::getServiceName());
  resetter->initiateDeviceReset("PXI1Slot3");
  std::vector<zusarn::DeviceInfo> info;
  EXPECT_LT(failureCode([&] { user->getRouteInfo(info, onSlot3); }), 0);
  user->getRouteInfo(info, onSlot2);
  resetter->completeDeviceReset("PXI1Slot3");
  EXPECT_EQ(failureCode([&] { user->calculateRoute("/PXI1Slot3/PFI0", kStartTrigger, {}); }), 0);
}

TEST_F(DaemonRoutes, EditingTheSystemFileRaisesTheChangeNumber) {
  Connection session(zusarn::getServiceName());
  const int32_t before = session->getSystemChangeNumber();
  std::ifstream in(systemFile_);
  nlohmann::json system = nlohmann::json::parse(in);
  system["devices"].erase(system["devices"].size() - 1);
  // The new text goes to a neighbouring file and is renamed over the old one. Within one directory
  // the rename replaces the file in one step, so a reader never meets a half-written system.
  const std::string edited = systemFile_ + ".new";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the rename.
  std::ofstream(edited) << system.dump(2);
  ASSERT_EQ(std::rename(edited.c_str(), systemFile_.c_str()), 0);
  EXPECT_TRUE(zusarn_test::waitUntil([&] { return session->hasTerminalInformationChanged(before); },
                                     kBound));
  EXPECT_GT(session->getSystemChangeNumber(), before);
}

// Sessions keep making and dropping routes while the signal comes: the daemon
// stops serving, tears every route down and ends by the signal.
TEST_F(DaemonRoutes, SigtermUnderLoadEndsByTheSignal) {
  {
    // The inner scope closes this connection before the load starts. Its immediate route outlives
    // it, so the daemon has a route without a live client to tear down as well.
    Connection immediate(zusarn::getImmediateServiceName());
    immediate->calculateRoute("/PXI1Slot4/PFI0", "/PXI1Slot4/AO/StartTrigger", immediateRoute());
  }
  std::atomic<int> cycles{0};
  std::vector<std::thread> clients;
  const std::vector<std::pair<std::string, std::string>> routes = {
      {kPfi0, kCounterOut},
      {"/PXI1Slot3/PFI0", kStartTrigger},
      {"/PXI1Slot2/PFI1", "/PXI1Slot3/AI/ReferenceTrigger"},
      {"/PXI1Slot2/PFI2", "/PXI1Slot3/PFI1"}};
  for (const auto& route : routes) {
    // The route is copied into the thread, while the counter is shared by reference and stays
    // valid because the threads are joined before the test ends.
    clients.emplace_back([&cycles, route] {
      try {
        Connection session(zusarn::getServiceName());
        for (int round = 0; round < 100000; ++round) {
          try {
            const int32_t ticket = session->calculateRoute(route.first, route.second, {});
            session->reserveRoute(ticket);
            session->programRoute(ticket);
            // Even rounds destroy their route and odd ones leave it, so the signal can find routes
            // in different stages.
            if (round % 2 == 0) session->destroyRoute(ticket);
          } catch (const zusarn::ThriftStatus&) {
            // Competing routes and dropped tickets are the load's own business.
          }
          // Counts refused rounds too, as the inner catch falls through to it; the 50 awaited
          // below are attempts by the four clients together, not finished routes.
          ++cycles;
        }
      } catch (const apache::thrift::TException&) {
        // The daemon went away: the end this test waits for.
      }
    });
  }
  ASSERT_TRUE(zusarn_test::waitUntil([&] { return cycles.load() >= 50; }, kBound));
  ASSERT_TRUE(daemon_->sendSignal(SIGTERM));
  // The daemon's end comes before the joins because it breaks the connections, and that is what
  // normally gets the clients out of their long loops.
  const auto end = daemon_->waitForEnd(kBound);
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(end, ProcessEnd::killedBy(SIGTERM));
  EXPECT_EQ(daemon_->standardError(), "");
  // Leaves TearDown() no daemon to signal and wait for a second time; it still removes the system
  // file.
  daemon_.reset();
}

}  // namespace
