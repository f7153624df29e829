// Terminal URIs and immediate-route lookups resolved through device
// discovery running on the simulated system.
#include "sysapiTerminalDirectory.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "routeDatabase.h"
#include "simulatedSystem.h"

namespace {

using namespace discovery_testing;
using Tickets = std::vector<uint32_t>;

const std::string kSlot3 = deviceId("simra3", "PXI1Slot3");
const std::string kSlot4 = deviceId("simra3", "PXI1Slot4");

using TerminalUris = Discovery;

TEST_F(TerminalUris, ResolveThroughTheSnapshot) {
  start(exampleSystem());
  zusarn::SysapiTerminalDirectory directory;
  std::string device, terminal, id;
  // The three output strings receive the device part, the terminal part and the device's id.
  zusarn::resolveTerminalUri(directory, "/PXI1Slot3/AI/StartTrigger", &device, &terminal, &id,
                             zusarn::kSourceTerminalNotFound);
  EXPECT_EQ(device, "PXI1Slot3");
  EXPECT_EQ(terminal, "AI/StartTrigger");
  EXPECT_EQ(id, kSlot3);

  // Null outputs are allowed when only the check matters. The caller chooses the error for a
  // missing terminal, here the destination one, and the payload carries the full URI.
  Failure unknownTerminal = failureOf([&] {
    zusarn::resolveTerminalUri(directory, "/PXI1Slot3/PFI7", nullptr, nullptr, nullptr,
                               zusarn::kDestinationTerminalNotFound);
  });
  EXPECT_EQ(unknownTerminal.code, -89121);
  EXPECT_EQ(unknownTerminal.payload["error_constant"], "errorCodeToUse");
  EXPECT_EQ(unknownTerminal.payload["zusarn_debug"]["uri"], "/PXI1Slot3/PFI7");

  // An empty device part passes the split and fails in discovery's lookup.
  Failure noDevice = failureOf([&] {
    zusarn::resolveTerminalUri(directory, "//PFI0", nullptr, nullptr, nullptr,
                               zusarn::kInvalidTerminal);
  });
  // The code is not pinned down. It must be a failure, but not the invalid-terminal code -89129,
  // since the device is what is missing.
  EXPECT_LT(noDevice.code, 0);
  EXPECT_NE(noDevice.code, -89129);
}

TEST_F(TerminalUris, ImmediateRoutesAreFoundByAliasAndLetterCase) {
  start(exampleSystem());
  zusarn::SysapiTerminalDirectory directory;
  zusarn::RouteDatabase database;
  auto route = std::make_unique<zusarn::Route>();
  route->attributes = std::make_unique<zusarn::RouteAttributeSet>();
  route->attributes->lifetime = zusarn::kLifetimeImmediate;
  route->source.deviceId = kSlot4;
  // Routes are stored under canonical names, so "StartTrigger" goes in as "AI/StartTrigger". A
  // lookup by alias or in other letter case has to arrive at the same name to match.
  route->source.canonicalName = directory.getCanonicalTerminalName(kSlot4, "PFI0");
  route->destination.deviceId = kSlot3;
  route->destination.canonicalName = directory.getCanonicalTerminalName(kSlot3, "StartTrigger");
  // The database takes ownership of the route; from here on the ticket identifies it.
  const uint32_t ticket = database.addRoute(std::move(route));

  Tickets found;
  database.findImmediateRoutes(directory, "/PXI1Slot4/pfi0", "/PXI1Slot3/starttrigger", found);
  EXPECT_EQ(found, (Tickets{ticket}));
  // Cleared so that the earlier ticket cannot satisfy the next comparison.
  found.clear();
  database.findImmediateRoutesToDest(directory, "/PXI1Slot3/AI/StartTrigger", found);
  EXPECT_EQ(found, (Tickets{ticket}));
  found.clear();
  // The route starts at PFI0 of slot 4. The same terminal name on slot 3 must not match, so the
  // device counts as well.
  database.findImmediateRoutesFromSource(directory, "/PXI1Slot3/PFI0", found);
  EXPECT_TRUE(found.empty());
}

}  // namespace
