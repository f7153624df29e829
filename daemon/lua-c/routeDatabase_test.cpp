/*
 * Exercises ticket numbering, group ids and the search for immediate routes, using routes that
 * have endpoints and attributes but no segments, so no adaptor is called. Routes built by
 * makeRoute go in through addRoute and are read back by ticket, by lifetime or by terminal URI.
 * The route builder and the fake terminal directory share one canonicalising function, which is
 * why a URI in another spelling still meets a stored endpoint.
 */
#include "routeDatabase.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "status/exception.h"

namespace {

using zusarn::Route;
using zusarn::RouteDatabase;
using Tickets = std::vector<uint32_t>;

// A zuerr error becomes its code and JSON, with an empty string when the status has no JSON. No
// throw gives code 0 and a marker text, and an exception of another type passes through and fails
// the test.
template <typename Body>
std::pair<int32_t, std::string> thrownBy(Body body) {
  try {
    body();
  } catch (const zuerr::ExceptionBase& error) {
    return {error.status()->code, error.status()->json ? error.status()->json : ""};
  }
  return {0, "<nothing thrown>"};
}

// The whole text is compared, so key order and line number count: getRoute must report 27 and
// setRouteState 128.
std::string invalidTicket(int line) {
  return "{\"error_constant\":\"zusarn::kErrorInvalidTicket\",\"file\":\"routeDatabase\","
         "\"line\":" +
         std::to_string(line) + ",\"component\":\"zusarn\"}";
}

// Two devices; terminal names fold to upper case, and "Trig0" is an alias of
// "PXI_Trig0", as the terminal information would report.
class FakeTerminals : public zusarn::TerminalDirectory {
 public:
  // The id differs from the name, so a search that compared device names with stored ids would
  // find nothing.
  std::string resolveDeviceName(const std::string& deviceName) override {
    if (deviceName == "Dev1" || deviceName == "Dev2") return "id(" + deviceName + ")";
    zuerr::Exception error;
    zuerr_setCode(error.status(), -88717);
    throw error;
  }
  bool hasTerminal(const std::string&, const std::string& terminal) override {
    const std::string canonical = canonicalOf(terminal);
    return canonical == "PFI0" || canonical == "PFI1" || canonical == "PXI_TRIG0";
  }
  std::string getCanonicalTerminalName(const std::string&, const std::string& terminal) override {
    return canonicalOf(terminal);
  }
  static std::string canonicalOf(std::string terminal) {
    for (char& c : terminal) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The alias is looked up after folding, so trig0 becomes TRIG0 and then PXI_TRIG0.
    return terminal == "TRIG0" ? "PXI_TRIG0" : terminal;
  }
};

// The route starts as calculated with an empty segment list, so removing it needs no adaptor. Ids
// and canonical names have the form FakeTerminals returns, because the search compares those and
// not the spelling in the URI.
std::unique_ptr<Route> makeRoute(const char* lifetime, const std::string& sourceDevice,
                                 const std::string& source, const std::string& destinationDevice,
                                 const std::string& destination) {
  auto route = std::make_unique<Route>();
  route->state = zusarn::kRouteStateCalculated;
  route->attributes = std::make_unique<zusarn::RouteAttributeSet>();
  route->attributes->lifetime = lifetime;
  route->source.deviceId = "id(" + sourceDevice + ")";
  route->source.canonicalName = FakeTerminals::canonicalOf(source);
  route->destination.deviceId = "id(" + destinationDevice + ")";
  route->destination.canonicalName = FakeTerminals::canonicalOf(destination);
  return route;
}

std::unique_ptr<Route> plainRoute() { return makeRoute("session", "Dev1", "PFI0", "Dev1", "PFI1"); }

TEST(RouteDatabaseTest, TicketsCountFromOneAndAreNotGivenAgain) {
  RouteDatabase database;
  EXPECT_EQ(database.addRoute(plainRoute()), 1u);
  EXPECT_EQ(database.addRoute(plainRoute()), 2u);
  // Ticket 2 is the highest in use here; a number derived from the stored routes would now give it
  // out again.
  database.removeRoute(2);
  EXPECT_EQ(database.addRoute(plainRoute()), 3u);
  EXPECT_EQ(database.routeTickets(), (Tickets{1, 3}));
  EXPECT_EQ(database.getRoute(3)->ticket, 3u);
  // Another database counts on its own.
  RouteDatabase other;
  EXPECT_EQ(other.addRoute(plainRoute()), 1u);
}

TEST(RouteDatabaseTest, WrappedCounterSkipsZeroAndTicketsInUse) {
  RouteDatabase database;
  ASSERT_EQ(database.addRoute(plainRoute()), 1u);
  ASSERT_EQ(database.addRoute(plainRoute()), 2u);
  // This is 2^32 - 2: two additions use up the range and the counter wraps. 0 is not a ticket and
  // 1 and 2 are still held, so the third addition gets 3.
  database.setNextTicket(4294967294u);
  EXPECT_EQ(database.addRoute(plainRoute()), 4294967294u);
  EXPECT_EQ(database.addRoute(plainRoute()), 4294967295u);
  EXPECT_EQ(database.addRoute(plainRoute()), 3u);
  EXPECT_EQ(database.routeTickets(), (Tickets{1, 2, 3, 4294967294u, 4294967295u}));
}

TEST(RouteDatabaseTest, UnknownTicketsAreRefusedAndRemovingThemIsSilent) {
  RouteDatabase database;
  database.addRoute(plainRoute());
  database.addRoute(plainRoute());
  database.removeRoute(2);
  for (uint32_t ticket : {0u, 2u, 7u}) {
    SCOPED_TRACE(ticket);
    auto get = thrownBy([&] { database.getRoute(ticket); });
    EXPECT_EQ(get.first, -89110);
    EXPECT_EQ(get.second, invalidTicket(27));
    auto set = thrownBy([&] { database.setRouteState(ticket, zusarn::kRouteStateReserved); });
    EXPECT_EQ(set.first, -89110);
    EXPECT_EQ(set.second, invalidTicket(128));
    database.removeRoute(ticket);
  }
  EXPECT_EQ(database.routeTickets(), (Tickets{1}));
  EXPECT_EQ(database.setRouteState(1, zusarn::kRouteStateReserved)->state,
            zusarn::kRouteStateReserved);
  EXPECT_EQ(database.getRoute(1)->state, zusarn::kRouteStateReserved);
}

TEST(RouteDatabaseTest, GroupIdIsTheStringOptionalModifier) {
  RouteDatabase database;
  auto grouped = plainRoute();
  // Of two strings under the key the first one counts. The bool and the required modifier below
  // make no group, and an unknown ticket also gives an empty string instead of the error getRoute
  // throws.
  grouped->attributes->optionalModifiers.addString(zusarn::kRouteGroupId, "g1");
  grouped->attributes->optionalModifiers.addString(zusarn::kRouteGroupId, "g2");
  auto boolGroup = plainRoute();
  boolGroup->attributes->optionalModifiers.addBool(zusarn::kRouteGroupId, true);
  auto required = plainRoute();
  required->attributes->requiredModifiers.addString(zusarn::kRouteGroupId, "g");
  const uint32_t a = database.addRoute(std::move(grouped));
  const uint32_t b = database.addRoute(std::move(boolGroup));
  const uint32_t c = database.addRoute(std::move(required));
  EXPECT_EQ(database.routeGroupId(a), "g1");
  EXPECT_EQ(database.routeGroupId(b), "");
  EXPECT_EQ(database.routeGroupId(c), "");
  EXPECT_EQ(database.routeGroupId(99), "");
  EXPECT_FALSE(database.routeUsesDevice(a, "id(Dev1)")) << "a route without segments uses nothing";
}

class ImmediateRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    immediate1 = database.addRoute(makeRoute("immediate", "Dev1", "PFI0", "Dev2", "PXI_Trig0"));
    // Same endpoints as the first route but another lifetime, so a search that ignored the
    // lifetime would return this ticket too.
    database.addRoute(makeRoute("session", "Dev1", "PFI0", "Dev2", "PXI_Trig0"));
    immediate3 = database.addRoute(makeRoute("immediate", "Dev1", "PFI0", "Dev1", "PFI1"));
    immediate4 = database.addRoute(makeRoute("immediate", "Dev2", "PFI0", "Dev2", "PXI_Trig0"));
  }
  FakeTerminals terminals;
  RouteDatabase database;
  uint32_t immediate1 = 0, immediate3 = 0, immediate4 = 0;
};

TEST_F(ImmediateRoutesTest, TicketsOfImmediateRoutesOnly) {
  // The value already in the list must survive, as tickets are appended.
  Tickets out{42};
  database.getImmediateTickets(out);
  EXPECT_EQ(out, (Tickets{42, immediate1, immediate3, immediate4}));
}

TEST_F(ImmediateRoutesTest, RoutesFoundByEndpointWhateverTheSpelling) {
  struct Case {
    const char* name;
    const char* source;       // null: not asked
    const char* destination;  // null: not asked
    Tickets expected;
  };
  // Source /Dev1/PFI0 matches the first and third routes, destination /Dev2/PXI_Trig0 the first
  // and fourth, and asking for both leaves the first.
  const Case cases[] = {
      {"from source", "/Dev1/PFI0", nullptr, {immediate1, immediate3}},
      {"from source, other case", "/Dev1/pfi0", nullptr, {immediate1, immediate3}},
      {"to destination by alias", nullptr, "/Dev2/trig0", {immediate1, immediate4}},
      {"both", "/Dev1/PFI0", "/Dev2/PXI_Trig0", {immediate1}},
      {"existing terminal, no route", nullptr, "/Dev1/PFI0", {}},
      {"same terminal, other device", "/Dev2/PFI1", nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tickets out;
    if (c.source && c.destination) {
      database.findImmediateRoutes(terminals, c.source, c.destination, out);
    } else if (c.source) {
      database.findImmediateRoutesFromSource(terminals, c.source, out);
    } else {
      database.findImmediateRoutesToDest(terminals, c.destination, out);
    }
    EXPECT_EQ(out, c.expected);
  }
}

TEST_F(ImmediateRoutesTest, BadUriFailsBeforeAnythingIsReturned) {
  struct Case {
    const char* source;
    const char* destination;
    int32_t code;
    const char* constant;
  };
  // The first row has a good source and a bad destination, so both URIs must be resolved before a
  // ticket is appended. In the last row the directory's own code comes through unchanged, and the
  // null constant skips the JSON check because the fake sets only a code.
  const Case cases[] = {
      {"/Dev1/PFI0", "/Dev2/PFI7", -89129, "errorCodeToUse"},
      {"/Dev1/PFI7", "/Dev2/PFI0", -89129, "errorCodeToUse"},
      {"/Dev1/PFI0", "Dev2/PFI0", -89129, "zusarn::errors::kErrorInvalidTerm"},
      {"/Dev9/PFI0", "/Dev2/PFI0", -88717, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " " + c.destination);
    Tickets out{42};
    auto thrown =
        thrownBy([&] { database.findImmediateRoutes(terminals, c.source, c.destination, out); });
    EXPECT_EQ(thrown.first, c.code);
    if (c.constant) {
      EXPECT_NE(thrown.second.find(std::string("\"error_constant\":\"") + c.constant + "\""),
                std::string::npos)
          << thrown.second;
    }
    EXPECT_EQ(out, (Tickets{42}));
  }
}

}  // namespace
