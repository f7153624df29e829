// Drives the simulated adaptor libraries through their exported entry points,
// as the daemon's wrapper would, against the shipped PXI chassis.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "simAdaptorFixture.h"

namespace {

using simra_testing::Allocations;
using simra_testing::DemotionContext;
using simra_testing::Json;
using simra_testing::Library;
using simra_testing::Status;

std::function<void(zusarn_DemotionContext*, int32_t, zuerr_Status*)> onDemotion;

void demotionFunction(zusarn_DemotionContext* context, int32_t reason, zuerr_Status* status) {
  if (onDemotion) onDemotion(context, reason, status);
}

Json seed(const std::string& terminal, uint32_t cost = 0, Json constraints = Json::object()) {
  return Json{
      {"terminal", terminal}, {"cost", cost}, {"srcDeviceToken", ""}, {"constraints", constraints}};
}

std::vector<std::string> trigLines() {
  std::vector<std::string> lines;
  for (int i = 0; i < 8; ++i) lines.push_back("PXI_Trig" + std::to_string(i));
  return lines;
}

class SimAdaptor : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_NE(lib.handle, nullptr);
    lib.setDescriptionPath(SIMPXI_SYSTEM_FILE);
    onDemotion = nullptr;
  }

  void TearDown() override {
    onDemotion = nullptr;
    for (uint64_t session : sessions) lib.destroySession(session);
    EXPECT_EQ(Allocations::instance().liveCount(), 0u);
  }

  uint64_t open(const char* device) {
    Status status;
    uint64_t session = lib.createSessionWithDemotionFunc(
        device, &Allocations::allocate, &demotionFunction, context.get(), status.get());
    EXPECT_EQ(status.code(), 0) << status.payload();
    EXPECT_NE(session, 0u);
    sessions.push_back(session);
    return session;
  }

  void close(uint64_t session) {
    lib.destroySession(session);
    sessions.erase(std::remove(sessions.begin(), sessions.end(), session), sessions.end());
  }

  Json calculate(uint64_t session, const Json& seeds, const Json& destinations,
                 const Json& resources = Json::object(), int32_t* result = nullptr) {
    Status status;
    char* reply = nullptr;
    int32_t value = lib.calculateRoute(session, seeds.dump().c_str(), destinations.dump().c_str(),
                                       resources.dump().c_str(), &reply, status.get());
    EXPECT_EQ(status.code(), 0) << status.payload();
    if (result) *result = value;
    return Json::parse(Allocations::take(reply));
  }

  // The one possibility of a single-seed, single-destination calculation.
  uint32_t route(uint64_t session, const std::string& from, const std::string& to,
                 const Json& resources = Json::object()) {
    Json possibilities =
        calculate(session, Json::array({seed(from)}), Json::array({to}), resources);
    EXPECT_EQ(possibilities.size(), 1u) << from << " -> " << to;
    return possibilities.empty() ? 0 : possibilities[0]["ticket"].get<uint32_t>();
  }

  int32_t reserve(uint64_t session, uint32_t ticket, Json* conflicts = nullptr,
                  Json* payload = nullptr) {
    Status status;
    char* reply = nullptr;
    lib.reserveRoute(session, ticket, &reply, status.get());
    std::string text = Allocations::take(reply);
    if (conflicts) *conflicts = text.empty() ? Json() : Json::parse(text);
    if (payload) *payload = status.payload();
    return status.code();
  }

  int32_t program(uint64_t session, uint32_t ticket) {
    Status status;
    lib.programRoute(session, ticket, status.get());
    return status.code();
  }

  void releaseReserved(uint64_t session, uint32_t ticket) {
    lib.unreserveRoute(session, ticket);
    lib.destroyRoute(session, ticket);
  }

  void tearDownRoute(uint64_t session, uint32_t ticket) {
    lib.unprogramRoute(session, ticket);
    lib.unreserveRoute(session, ticket);
    lib.destroyRoute(session, ticket);
  }

  Library lib{"simra3"};
  DemotionContext context;
  std::vector<uint64_t> sessions;
};

struct Variant {
  const char* name;
  int32_t version;
  std::vector<std::string> missing;
};

std::vector<std::string> entryPointNames() {
  std::vector<std::string> names;
#define SIMRA_TEST_NAME(entry, set) names.push_back(#entry);
  ZUSARN_RA_FOR_EACH_ENTRY_POINT(SIMRA_TEST_NAME)
#undef SIMRA_TEST_NAME
  return names;
}

const std::vector<std::string> kVersion2Set = {"getHandledConstraints",
                                               "calculateRoute",
                                               "reserveRoute",
                                               "programRoute",
                                               "unprogramRoute",
                                               "unreserveRoute",
                                               "beginExceptionalRouteDestruction",
                                               "destroyRoute",
                                               "getRouteTerminalPath",
                                               "TerminalIterator_getBoolAttribute",
                                               "TerminalIterator_getU32Attribute",
                                               "TerminalIterator_resetTerminal",
                                               "createSessionWithDemotionFunc"};
const std::string kVersion3Entry = "TerminalIterator_calculateResetTerminal";

std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(SimAdaptorBinding, EachLibraryExportsExactlyItsEntryPointsAndControls) {
  const Variant variants[] = {
      {"simra1", 1, plus(kVersion2Set, {kVersion3Entry})},
      {"simra2", 2, {kVersion3Entry}},
      {"simra3", 3, {}},
      {"simra0", 0, {}},
      {"simraneg", -1, {}},
      {"simra1nonext", 1, plus(kVersion2Set, {kVersion3Entry, "TerminalIterator_next"})},
      {"simra2nocreate", 2, {kVersion3Entry, "createSession"}},
      {"simra2nodemotion", 2, {kVersion3Entry, "createSessionWithDemotionFunc"}},
      {"simra3noreset", 3, {kVersion3Entry}},
  };
  for (const Variant& variant : variants) {
    SCOPED_TRACE(variant.name);
    Library lib(variant.name);
    ASSERT_NE(lib.handle, nullptr);
    ASSERT_NE(lib.getAPIVersion, nullptr);
    EXPECT_EQ(lib.getAPIVersion(), variant.version);
    for (const std::string& entry : entryPointNames()) {
      bool expected =
          std::find(variant.missing.begin(), variant.missing.end(), entry) == variant.missing.end();
      EXPECT_EQ(lib.symbol(entry.c_str()) != nullptr, expected) << entry;
    }
    // Nothing else leaks out: not the status library, not the simulator's own code.
    std::string command = "nm -D --defined-only " + simra_testing::libraryPath(variant.name);
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[512];
    size_t exported = 0;
    std::string prefix = std::string("zusarn_ra_") + variant.name + "_";
    while (fgets(line, sizeof line, pipe)) {
      std::string symbol = line;
      symbol = symbol.substr(symbol.find_last_of(' ') + 1);
      symbol.erase(symbol.find_last_not_of("\n") + 1);
      bool allowed = symbol.rfind(prefix, 0) == 0 || symbol.rfind("simra_test_", 0) == 0;
      EXPECT_TRUE(allowed) << symbol;
      ++exported;
    }
    EXPECT_EQ(pclose(pipe), 0);
    EXPECT_EQ(exported, 22 - variant.missing.size() + 12);
  }
}

TEST_F(SimAdaptor, WalksEveryTerminalWithItsAttributes) {
  uint64_t session = open("PXI1Slot3");
  Status status;
  zusarn_ra_TerminalIterator iterator = lib.getAllTerminals(session, status.get());
  ASSERT_EQ(status.code(), 0);
  std::vector<std::string> names;
  while (!lib.TerminalIterator_isEnd(iterator)) {
    Status read;
    const char* name = lib.TerminalIterator_getStringAttribute(iterator, "name", read.get());
    ASSERT_NE(name, nullptr);
    names.push_back(name);
    if (names.back() == "StartTrigger") {
      EXPECT_STREQ(lib.TerminalIterator_getStringAttribute(iterator, "canonicalName", read.get()),
                   "AI/StartTrigger");
      EXPECT_TRUE(lib.TerminalIterator_getBoolAttribute(iterator, "isAlias", read.get()));
    }
    if (names.back() == "PXI_Trig5") {
      EXPECT_STREQ(lib.TerminalIterator_getStringAttribute(iterator, "busType", read.get()),
                   "PXI_Trig");
      EXPECT_EQ(lib.TerminalIterator_getU32Attribute(iterator, "busLine", read.get()), 5u);
      EXPECT_TRUE(lib.TerminalIterator_getBoolAttribute(iterator, "isExternal", read.get()));
      EXPECT_FALSE(lib.TerminalIterator_getBoolAttribute(iterator, "isOwned", read.get()));
      // No bus name of its own: the daemon fills it in from the bus database.
      EXPECT_EQ(lib.TerminalIterator_getStringAttribute(iterator, "busName", read.get()), nullptr);
      EXPECT_EQ(read.code(), 0);
    }
    if (names.back() == "PFI0") {
      EXPECT_EQ(lib.TerminalIterator_getStringAttribute(iterator, "busType", read.get()), nullptr);
      EXPECT_EQ(read.code(), 0);
      Status absent;
      EXPECT_FALSE(lib.TerminalIterator_getBoolAttribute(iterator, "isMaskedOut", absent.get()));
      EXPECT_EQ(absent.code(), -50003);
      EXPECT_EQ(absent.payload()["error_constant"], "-50003");
      Status absentLine;
      lib.TerminalIterator_getU32Attribute(iterator, "busLine", absentLine.get());
      EXPECT_EQ(absentLine.code(), -50003);
      Status wrongType;
      EXPECT_EQ(lib.TerminalIterator_getStringAttribute(iterator, "isExternal", wrongType.get()),
                nullptr);
      EXPECT_EQ(wrongType.code(), -52005);
    }
    lib.TerminalIterator_next(iterator, read.get());
    EXPECT_EQ(read.code(), 0);
  }
  EXPECT_EQ(names.size(), 15u);
  EXPECT_EQ(names.front(), "PFI0");
  EXPECT_EQ(names.back(), "PXI_Star");

  Status pastEnd;
  lib.TerminalIterator_next(iterator, pastEnd.get());
  EXPECT_EQ(pastEnd.code(), -52005);
  EXPECT_EQ(lib.misuseCount("iteratorPastEnd"), 1u);
  lib.TerminalIterator_destroy(iterator);
  EXPECT_EQ(lib.state()["liveIterators"], 0);
  // A destroyed iterator is recognised, never dereferenced.
  EXPECT_TRUE(lib.TerminalIterator_isEnd(iterator));
  lib.TerminalIterator_destroy(iterator);
  EXPECT_EQ(lib.misuseCount("unknownIterator"), 2u);
}

TEST_F(SimAdaptor, AttributesCanBeSetToFail) {
  std::string path = testing::TempDir() + "simra_attribute_errors.json";
  std::ofstream(path) << R"({"devices":[{"deviceName":"Dev1","adaptor":"libsimra3.so",
    "terminals":[{"name":"PFI0","busType":"PXI_Trig","busLine":1,
      "attributeErrors":{"isExternal":-50003,"isAlias":-52002,"busLine":-52002,
                         "canonicalName":-52010}}]}]})";
  lib.setDescriptionPath(path.c_str());
  uint64_t session = open("Dev1");
  Status status;
  zusarn_ra_TerminalIterator iterator = lib.getAllTerminals(session, status.get());
  struct Case {
    const char* attribute;
    int kind;  // 0 string, 1 bool, 2 u32
    int32_t code;
  };
  const Case cases[] = {
      {"isExternal", 1, -50003},    {"isAlias", 1, -52002}, {"busLine", 2, -52002},
      {"canonicalName", 0, -52010}, {"name", 0, 0},         {"isOwned", 1, 0},
  };
  for (const Case& c : cases) {
    Status read;
    if (c.kind == 0) lib.TerminalIterator_getStringAttribute(iterator, c.attribute, read.get());
    if (c.kind == 1) lib.TerminalIterator_getBoolAttribute(iterator, c.attribute, read.get());
    if (c.kind == 2) lib.TerminalIterator_getU32Attribute(iterator, c.attribute, read.get());
    EXPECT_EQ(read.code(), c.code) << c.attribute;
    if (c.code) {
      EXPECT_EQ(read.payload()["simra_debug"]["attribute"], c.attribute);
    }
  }
  lib.TerminalIterator_destroy(iterator);
  std::remove(path.c_str());
}

TEST_F(SimAdaptor, SessionCreationReportsWhyItFailed) {
  Status unknownDevice;
  EXPECT_EQ(lib.createSession("PXI9Slot9", &Allocations::allocate, unknownDevice.get()), 0u);
  EXPECT_EQ(unknownDevice.code(), -89130);
  EXPECT_EQ(unknownDevice.payload()["simra_debug"]["deviceName"], "PXI9Slot9");

  lib.setDescriptionPath("/nonexistent/system.json");
  Status missingFile;
  EXPECT_EQ(lib.createSession("PXI1Slot3", &Allocations::allocate, missingFile.get()), 0u);
  EXPECT_EQ(missingFile.code(), -52006);
  EXPECT_EQ(missingFile.payload()["simra_debug"]["path"], "/nonexistent/system.json");

  // Without an explicit path the environment names the description.
  lib.setDescriptionPath(nullptr);
  setenv("ZUSARN_SIMPXI_SYSTEM", SIMPXI_SYSTEM_FILE, 1);
  Status fromEnvironment;
  uint64_t session = lib.createSession("PXI1Slot3", &Allocations::allocate, fromEnvironment.get());
  unsetenv("ZUSARN_SIMPXI_SYSTEM");
  EXPECT_EQ(fromEnvironment.code(), 0);
  EXPECT_NE(session, 0u);
  lib.destroySession(session);

  // A status that already failed makes every entry point a no-op.
  Status failed;
  failed.status.code = -1;
  EXPECT_EQ(lib.createSession("PXI1Slot3", &Allocations::allocate, failed.get()), 0u);
  EXPECT_EQ(lib.callCount("createSession"), 3u);
}

TEST_F(SimAdaptor, VersionOneLibraryServesTerminalsWithoutDemotion) {
  Library v1("simra1");
  v1.setDescriptionPath(SIMPXI_SYSTEM_FILE);
  Status status;
  uint64_t session = v1.createSession("PXIChassis1", &Allocations::allocate, status.get());
  ASSERT_EQ(status.code(), 0);
  zusarn_ra_TerminalIterator iterator = v1.getAllTerminals(session, status.get());
  EXPECT_FALSE(v1.TerminalIterator_isEnd(iterator));
  EXPECT_STREQ(v1.TerminalIterator_getStringAttribute(iterator, "name", status.get()), "PXI_Trig0");
  v1.TerminalIterator_destroy(iterator);
  EXPECT_EQ(v1.demoteFromThread(session, 5), -1);
  v1.destroySession(session);
  EXPECT_EQ(v1.misuseCount(nullptr), 0u);
}

TEST_F(SimAdaptor, HandledConstraintsComeFromTheDescription) {
  for (auto expected : {std::make_pair("PXI1Slot3", Json::array({"inversionNeeded"})),
                        std::make_pair("PXIChassis1", Json::array())}) {
    uint64_t session = open(expected.first);
    Status status;
    char* reply = nullptr;
    lib.getHandledConstraints(session, &reply, status.get());
    EXPECT_EQ(status.code(), 0);
    EXPECT_EQ(Json::parse(Allocations::take(reply)), expected.second) << expected.first;
  }
}

TEST_F(SimAdaptor, RouteGoesThroughEveryStateAndBack) {
  uint64_t session = open("PXI1Slot3");
  Json possibilities = calculate(session, Json::array({seed("PFI0")}), Json::array({"PXI_Trig2"}));
  ASSERT_EQ(possibilities.size(), 1u);
  const Json& p = possibilities[0];
  // Exactly the members and order the daemon reads.
  std::vector<std::string> members;
  for (auto it = p.begin(); it != p.end(); ++it) members.push_back(it.key());
  EXPECT_EQ(p.size(), 5u);
  EXPECT_EQ(p["cost"], 2);
  EXPECT_EQ(p["indexOfStartingSeed"], 0);
  EXPECT_EQ(p["destination"], "PXI_Trig2");
  EXPECT_EQ(p["constraints"], Json::object());
  uint32_t ticket = p["ticket"];

  Status pathStatus;
  char* path = nullptr;
  lib.getRouteTerminalPath(session, ticket, &path, pathStatus.get());
  EXPECT_EQ(Json::parse(Allocations::take(path)), Json::array({"PFI0", "PXI_Trig2"}));

  EXPECT_EQ(reserve(session, ticket), 0);
  EXPECT_EQ(lib.state()["reservations"]["PXI_Trig!!PXI_Trig/2"],
            (Json{{"sessionId", session}, {"ticket", ticket}}));
  EXPECT_EQ(program(session, ticket), 0);
  Json drives = lib.state()["drives"];
  ASSERT_EQ(drives.size(), 1u);
  EXPECT_EQ(drives["PXI_Trig!!PXI_Trig/2"],
            Json::array({{{"device", "PXI1Slot3"}, {"sessionId", session}, {"ticket", ticket}}}));

  lib.beginExceptionalRouteDestruction(session, ticket);
  tearDownRoute(session, ticket);
  Json state = lib.state();
  EXPECT_TRUE(state["reservations"].empty());
  EXPECT_TRUE(state["drives"].empty());
  EXPECT_TRUE(state["sessions"][0]["routes"].empty());
  EXPECT_EQ(lib.misuseCount(nullptr), 0u);

  std::vector<std::string> calls;
  for (const Json& entry : lib.journal()) calls.push_back(entry["call"]);
  EXPECT_EQ(calls, (std::vector<std::string>{"createSessionWithDemotionFunc", "calculateRoute",
                                             "getRouteTerminalPath", "reserveRoute", "programRoute",
                                             "beginExceptionalRouteDestruction", "unprogramRoute",
                                             "unreserveRoute", "destroyRoute"}));
}

TEST_F(SimAdaptor, PossibilitiesNameTheBestSeedPerDestination) {
  uint64_t awg = open("PXI1Slot4");
  // Several seeds: each destination gets one possibility, from its cheapest seed.
  Json seeds = Json::array({seed("PXI_Trig0", 5), seed("PXI_Trig1", 2), seed("PXI_Trig2", 7)});
  Json possibilities = calculate(awg, seeds, Json::array({"PFI1", "AO/StartTrigger"}));
  ASSERT_EQ(possibilities.size(), 2u);
  EXPECT_EQ(possibilities[0]["destination"], "PFI1");
  EXPECT_EQ(possibilities[0]["indexOfStartingSeed"], 1);
  EXPECT_EQ(possibilities[0]["cost"], 3);
  EXPECT_EQ(possibilities[1]["destination"], "AO/StartTrigger");
  EXPECT_EQ(possibilities[1]["indexOfStartingSeed"], 1);

  // One seed to every trigger line: one possibility each, every ticket new.
  uint64_t digitizer = open("PXI1Slot3");
  Json lines = calculate(digitizer, Json::array({seed("PFI0")}), trigLines());
  ASSERT_EQ(lines.size(), 8u);
  std::set<uint32_t> tickets{possibilities[0]["ticket"].get<uint32_t>(),
                             possibilities[1]["ticket"].get<uint32_t>()};
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i]["destination"], trigLines()[i]);
    EXPECT_EQ(lines[i]["indexOfStartingSeed"], 0);
    EXPECT_TRUE(tickets.insert(lines[i]["ticket"].get<uint32_t>()).second);
  }
  for (uint32_t ticket : tickets) {
    lib.destroyRoute(awg, ticket);
    lib.destroyRoute(digitizer, ticket);
  }
  // Each ticket belonged to one session only: the other destroy was a misuse.
  EXPECT_EQ(lib.misuseCount("unknownTicket"), tickets.size());
}

TEST_F(SimAdaptor, UnmetConstraintsDependOnThePath) {
  uint64_t awg = open("PXI1Slot4");
  uint64_t digitizer = open("PXI1Slot3");
  Json invert{{"inversionNeeded", true}};
  struct Case {
    uint64_t session;
    Json constraints;
    Json unmet;
    std::vector<std::string> path;
  };
  const Case cases[] = {
      // The waveform generator can invert through its inverter, at a price.
      {awg, invert, Json::object(), {"PFI0", "Inverter0", "PFI1"}},
      {awg, Json::object(), Json::object(), {"PFI0", "PFI1"}},
      {awg, Json{{"inversionNeeded", false}}, Json::object(), {"PFI0", "PFI1"}},
      // The digitizer cannot, and says so.
      {digitizer, invert, invert, {"PFI0", "PFI1"}},
  };
  for (const Case& c : cases) {
    Json possibilities =
        calculate(c.session, Json::array({seed("PFI0", 0, c.constraints)}), Json::array({"PFI1"}));
    ASSERT_EQ(possibilities.size(), 1u);
    EXPECT_EQ(possibilities[0]["constraints"], c.unmet) << c.constraints;
    uint32_t ticket = possibilities[0]["ticket"];
    Status status;
    char* path = nullptr;
    lib.getRouteTerminalPath(c.session, ticket, &path, status.get());
    EXPECT_EQ(Json::parse(Allocations::take(path)), Json(c.path)) << c.constraints;
    lib.destroyRoute(c.session, ticket);
  }
}

TEST_F(SimAdaptor, CalculationRefusals) {
  uint64_t chassis = open("PXIChassis1");
  // Nothing connects these inside the chassis: no possibilities, result 1.
  int32_t result = 0;
  EXPECT_EQ(calculate(chassis, Json::array({seed("PXI_Trig0")}), Json::array({"PXI_Star3"}),
                      Json::object(), &result),
            Json::array());
  EXPECT_EQ(result, 1);
  // Inside a device a route never detours over a bus line.
  uint64_t digitizer = open("PXI1Slot3");
  EXPECT_EQ(calculate(digitizer, Json::array({seed("AI/StartTrigger")}),
                      Json::array({"AI/ReferenceTrigger"}), Json::object(), &result),
            Json::array());
  EXPECT_EQ(result, 1);
  // A line passes through its provider unchanged.
  Json through = calculate(chassis, Json::array({seed("PXI_Trig4")}), Json::array({"PXI_Trig4"}),
                           Json::object(), &result);
  EXPECT_EQ(result, 0);
  ASSERT_EQ(through.size(), 1u);
  lib.destroyRoute(chassis, through[0]["ticket"]);

  struct Case {
    const char* label;
    std::string seeds;
    std::string destinations;
    std::string resources;
    int32_t code;
  };
  const Case cases[] = {
      {"unknown seed terminal", R"([{"terminal":"PFI9"}])", R"(["PXI_Trig0"])", "{}", -89129},
      {"unknown destination", R"([{"terminal":"PXI_Trig0"}])", R"(["PFI9"])", "{}", -89129},
      {"seeds not JSON", "[{", R"(["PXI_Trig0"])", "{}", -52005},
      {"seed without terminal", R"([{"cost":1}])", R"(["PXI_Trig0"])", "{}", -52005},
      {"destination not a string", R"([{"terminal":"PXI_Trig0"}])", "[3]", "{}", -52005},
      {"resources not an object", R"([{"terminal":"PXI_Trig0"}])", R"(["PXI_Trig0"])", "[]",
       -52005},
  };
  for (const Case& c : cases) {
    Status status;
    char* reply = nullptr;
    lib.calculateRoute(chassis, c.seeds.c_str(), c.destinations.c_str(), c.resources.c_str(),
                       &reply, status.get());
    EXPECT_EQ(status.code(), c.code) << c.label;
    EXPECT_EQ(reply, nullptr) << c.label;
  }
  Json state = lib.state();
  for (const Json& session : state["sessions"]) EXPECT_TRUE(session["routes"].empty());
}

TEST_F(SimAdaptor, ReservationsAreExclusiveAcrossSessionsAndDevices) {
  uint64_t digitizer = open("PXI1Slot3");
  uint64_t awg = open("PXI1Slot4");
  uint64_t digitizerAgain = open("PXI1Slot3");
  uint32_t held = route(digitizer, "PFI0", "PXI_Trig0");
  ASSERT_EQ(reserve(digitizer, held), 0);

  // The line is taken: a calculation that respects reservations finds nothing.
  int32_t result = 0;
  EXPECT_EQ(calculate(awg, Json::array({seed("PFI0")}), Json::array({"PXI_Trig0"}), Json::object(),
                      &result),
            Json::array());
  EXPECT_EQ(result, 1);

  Json ignore{{"optional", {{"calculateIgnoresReservations", true}}}};
  for (uint64_t other : {awg, digitizerAgain}) {
    uint32_t blocked = route(other, "PFI0", "PXI_Trig0", ignore);
    Json conflicts;
    Json payload;
    EXPECT_EQ(reserve(other, blocked, &conflicts, &payload), SIMRA_RESOURCE_IN_USE);
    EXPECT_EQ(conflicts, Json::array({{{"sessionId", digitizer}, {"ticket", held}}}));
    EXPECT_EQ(payload["simra_debug"]["resources"], Json::array({"PXI_Trig!!PXI_Trig/0"}));
    // A refused reservation holds nothing.
    EXPECT_EQ(lib.state()["reservations"].size(), 1u);
    lib.destroyRoute(other, blocked);
  }

  // A listener of the line does not drive it, but its own output is exclusive.
  uint32_t listener = route(awg, "PXI_Trig0", "PFI1");
  EXPECT_EQ(reserve(awg, listener), 0);
  uint32_t second = route(awg, "Marker0", "PFI1", ignore);
  Json conflicts;
  EXPECT_EQ(reserve(awg, second, &conflicts), SIMRA_RESOURCE_IN_USE);
  EXPECT_EQ(conflicts, Json::array({{{"sessionId", awg}, {"ticket", listener}}}));
  lib.destroyRoute(awg, second);

  // Freed, the line can be had by the other device.
  releaseReserved(digitizer, held);
  uint32_t now = route(awg, "PFI0", "PXI_Trig0");
  EXPECT_EQ(reserve(awg, now), 0);
  releaseReserved(awg, now);
  releaseReserved(awg, listener);
  EXPECT_EQ(lib.misuseCount(nullptr), 0u) << lib.state()["misuse"];
}

TEST_F(SimAdaptor, LegsOfRoutesAcrossDevicesHoldTogether) {
  uint64_t digitizer = open("PXI1Slot3");
  uint64_t chassis = open("PXIChassis1");
  uint64_t generator = open("PXI1Slot4");
  uint64_t timing = open("PXI1Slot2");
  // The legs the daemon's search takes: onto a line, through its provider,
  // off the line; and a star trigger bridged by the chassis.
  struct Leg {
    uint64_t session;
    const char* from;
    const char* to;
  };
  const Leg legs[] = {
      {digitizer, "PFI0", "PXI_Trig0"},
      {chassis, "PXI_Trig0", "PXI_Trig0"},
      {generator, "PXI_Trig0", "AO/StartTrigger"},
      {timing, "PFI2", "PXI_Star4"},
      {chassis, "PXI_Star_Controller4", "PXI_Star4"},
      {generator, "PXI_Star", "PFI1"},
  };
  std::vector<std::pair<uint64_t, uint32_t>> held;
  for (const Leg& leg : legs) {
    uint32_t ticket = route(leg.session, leg.from, leg.to);
    ASSERT_EQ(reserve(leg.session, ticket), 0) << leg.from << " -> " << leg.to;
    ASSERT_EQ(program(leg.session, ticket), 0);
    held.emplace_back(leg.session, ticket);
  }
  Json drives = lib.state()["drives"];
  // Only the legs that put a signal on a line drive it; passing along does not.
  EXPECT_EQ(drives.size(), 3u) << drives;
  EXPECT_EQ(drives["PXI_Trig!!PXI_Trig/0"][0]["device"], "PXI1Slot3");
  EXPECT_EQ(drives["PXI_Star_Controller!!PXI_Star_Controller/4"][0]["device"], "PXI1Slot2");
  EXPECT_EQ(drives["PXI_Star!!PXI_Star/4"][0]["device"], "PXIChassis1");
  int violations = -1;
  lib.doubleDriveReport(&violations);
  EXPECT_EQ(violations, 0);
  for (auto it = held.rbegin(); it != held.rend(); ++it) tearDownRoute(it->first, it->second);
  EXPECT_TRUE(lib.state()["reservations"].empty());
  EXPECT_EQ(lib.misuseCount(nullptr), 0u);
}

TEST_F(SimAdaptor, DoubleDriveCheckNoticesBrokenReservations) {
  uint64_t digitizer = open("PXI1Slot3");
  uint64_t awg = open("PXI1Slot4");
  uint32_t first = route(digitizer, "PFI0", "PXI_Trig6");
  ASSERT_EQ(reserve(digitizer, first), 0);
  ASSERT_EQ(program(digitizer, first), 0);
  int violations = -1;
  lib.doubleDriveReport(&violations);
  EXPECT_EQ(violations, 0);

  lib.setEnforceReservations(0);
  Json ignore{{"optional", {{"calculateIgnoresReservations", true}}}};
  uint32_t second = route(awg, "PFI0", "PXI_Trig6", ignore);
  ASSERT_EQ(reserve(awg, second), 0);
  ASSERT_EQ(program(awg, second), 0);
  Json report = Json::parse(lib.doubleDriveReport(&violations));
  // Two drivers, and the first has lost its reservation to the second.
  EXPECT_EQ(violations, 2);
  EXPECT_EQ(report[0]["line"], "PXI_Trig!!PXI_Trig/6");
  EXPECT_EQ(report[0]["drivers"].size(), 2u);
  EXPECT_EQ(report[1]["ticket"], first);

  tearDownRoute(awg, second);
  tearDownRoute(digitizer, first);
  lib.doubleDriveReport(&violations);
  EXPECT_EQ(violations, 0);
}

// Each case misuses the protocol once and names what it should count.
struct Misuse {
  const char* kind;
  std::function<void(SimAdaptor&, uint64_t session, uint32_t ticket)> act;
  int32_t expectedCode;  // of the status-carrying call, where there is one
};

TEST_F(SimAdaptor, CountsEachKindOfProtocolMisuse) {
  const Misuse cases[] = {
      {"ticketDestroyedTwice",
       [](SimAdaptor& t, uint64_t s, uint32_t k) {
         t.lib.destroyRoute(s, k);
         t.lib.destroyRoute(s, k);
       },
       0},
      {"ticketUsedAfterDestroy",
       [](SimAdaptor& t, uint64_t s, uint32_t k) {
         t.lib.destroyRoute(s, k);
         EXPECT_EQ(t.reserve(s, k), -52005);
       },
       0},
      {"unknownTicket",
       [](SimAdaptor& t, uint64_t s, uint32_t k) { t.lib.destroyRoute(s, k + 1000); }, 0},
      {"programmedBeforeReserved",
       [](SimAdaptor& t, uint64_t s, uint32_t k) { EXPECT_EQ(t.program(s, k), -52005); }, 0},
      {"programmedTwice",
       [](SimAdaptor& t, uint64_t s, uint32_t k) {
         t.reserve(s, k);
         t.program(s, k);
         EXPECT_EQ(t.program(s, k), -52005);
       },
       0},
      {"reservedTwice",
       [](SimAdaptor& t, uint64_t s, uint32_t k) {
         t.reserve(s, k);
         EXPECT_EQ(t.reserve(s, k), -52005);
       },
       0},
      {"unprogrammedNotProgrammed",
       [](SimAdaptor& t, uint64_t s, uint32_t k) { t.lib.unprogramRoute(s, k); }, 0},
      {"unreservedNotReserved",
       [](SimAdaptor& t, uint64_t s, uint32_t k) { t.lib.unreserveRoute(s, k); }, 0},
      {"unreservedWhileProgrammed",
       [](SimAdaptor& t, uint64_t s, uint32_t k) {
         t.reserve(s, k);
         t.program(s, k);
         t.lib.unreserveRoute(s, k);
       },
       0},
      {"destroyedWhileReserved",
       [](SimAdaptor& t, uint64_t s, uint32_t k) {
         t.reserve(s, k);
         t.program(s, k);
         t.lib.destroyRoute(s, k);
       },
       0},
      {"unknownSession",
       [](SimAdaptor& t, uint64_t s, uint32_t k) { EXPECT_EQ(t.program(s + 1000, k), -52005); }, 0},
      {"callAfterSessionDestroyed",
       [](SimAdaptor& t, uint64_t s, uint32_t k) {
         t.tearDownRoute(s, k);
         t.close(s);
         Status status;
         char* reply = nullptr;
         t.lib.getHandledConstraints(s, &reply, status.get());
         EXPECT_EQ(status.code(), -52005);
         EXPECT_EQ(reply, nullptr);
       },
       0},
      {"routesLeftAtSessionEnd",
       [](SimAdaptor& t, uint64_t s, uint32_t k) {
         t.reserve(s, k);
         t.program(s, k);
         t.close(s);
       },
       0},
  };
  for (const Misuse& c : cases) {
    SCOPED_TRACE(c.kind);
    lib.reset();
    uint64_t session = open("PXI1Slot3");
    uint32_t ticket = route(session, "PFI0", "PXI_Trig3");
    c.act(*this, session, ticket);
    EXPECT_EQ(lib.misuseCount(c.kind), 1u);
    int violations = -1;
    lib.doubleDriveReport(&violations);
    EXPECT_EQ(violations, 0);
    // Whatever the misuse, the hardware is left consistent once the route is gone.
    lib.destroyRoute(session, ticket);
    EXPECT_TRUE(lib.state()["drives"].empty());
    if (std::find(sessions.begin(), sessions.end(), session) != sessions.end()) close(session);
    EXPECT_TRUE(lib.state()["reservations"].empty());
  }
}

TEST_F(SimAdaptor, InjectedFailuresAndRepliesHitTheNthCall) {
  uint64_t session = open("PXI1Slot3");
  ASSERT_EQ(lib.injectFailure("calculateRoute", 2, -52010), 0);
  std::string seeds = Json::array({seed("PFI0")}).dump();
  for (int call = 1; call <= 3; ++call) {
    Status status;
    char* reply = nullptr;
    lib.calculateRoute(session, seeds.c_str(), "[\"PXI_Trig1\"]", "{}", &reply, status.get());
    Json possibilities = Json::parse(Allocations::take(reply));
    if (call == 2) {
      EXPECT_EQ(status.code(), -52010);
      EXPECT_EQ(status.payload()["error_constant"], "simra::kInjectedFailure");
      EXPECT_EQ(status.payload()["simra_debug"]["entryPoint"], "calculateRoute");
      // The failing call still hands out a reply, for the caller to free.
      EXPECT_EQ(possibilities, Json::array());
    } else {
      EXPECT_EQ(status.code(), 0);
      ASSERT_EQ(possibilities.size(), 1u);
      lib.destroyRoute(session, possibilities[0]["ticket"]);
    }
  }

  const std::string malformed = R"([{"ticket":71},{"ticket":72,"cost":"3"},{"tick)";
  ASSERT_EQ(lib.injectReply("calculateRoute", 1, malformed.c_str()), 0);
  Status status;
  char* reply = nullptr;
  lib.calculateRoute(session, seeds.c_str(), "[\"PXI_Trig1\"]", "{}", &reply, status.get());
  EXPECT_EQ(status.code(), 0);
  EXPECT_EQ(Allocations::take(reply), malformed);

  const std::string named = R"([{"ticket":71},{"ticket":72,"cost":"3"}])";
  ASSERT_EQ(lib.injectReply("calculateRoute", 1, named.c_str()), 0);
  lib.calculateRoute(session, seeds.c_str(), "[\"PXI_Trig1\"]", "{}", &reply, status.get());
  Allocations::take(reply);
  // The daemon hands back every ticket of a bad reply; those are real tickets.
  lib.destroyRoute(session, 71);
  lib.destroyRoute(session, 72);
  EXPECT_EQ(lib.misuseCount(nullptr), 0u);

  uint32_t ticket = route(session, "PFI0", "PXI_Trig1");
  ASSERT_EQ(lib.injectFailure("reserveRoute", 1, -52003), 0);
  ASSERT_EQ(lib.injectReply("reserveRoute", 1, "[{\"sessionId\":\"x\"}]"), 0);
  Json conflicts;
  EXPECT_EQ(reserve(session, ticket, &conflicts), -52003);
  EXPECT_EQ(conflicts, Json::parse("[{\"sessionId\":\"x\"}]"));
  EXPECT_TRUE(lib.state()["reservations"].empty());
  ASSERT_EQ(lib.injectFailure("programRoute", 1, -52008), 0);
  EXPECT_EQ(reserve(session, ticket), 0);
  EXPECT_EQ(program(session, ticket), -52008);
  EXPECT_TRUE(lib.state()["drives"].empty());
  tearDownRoute(session, ticket);
  EXPECT_EQ(lib.misuseCount(nullptr), 1u);  // the unprogram of a route never programmed

  // What cannot be injected is refused.
  EXPECT_EQ(lib.injectFailure("destroyRoute", 1, -1), -1);
  EXPECT_EQ(lib.injectFailure("calculateRoute", 1, 0), -1);
  EXPECT_EQ(lib.injectFailure("calculateRoute", 0, -1), -1);
  EXPECT_EQ(lib.injectFailure("noSuchEntryPoint", 1, -1), -1);
  EXPECT_EQ(lib.injectReply("programRoute", 1, "[]"), -1);
  EXPECT_EQ(lib.injectDemotion("destroySession", 1, 100), -1);
  EXPECT_EQ(lib.injectDemotion("getAPIVersion", 1, 100), -1);
}

// Runs body on a thread of its own and fails instead of hanging on a deadlock.
void withinWatchdog(const std::function<void()>& body) {
  auto done = std::async(std::launch::async, body);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "deadlock";
  done.get();
}

TEST_F(SimAdaptor, ImmediateDemotionMayDestroyTheSessionFromInsideTheCall) {
  uint64_t session = open("PXI1Slot3");
  uint32_t ticket = route(session, "PFI0", "PXI_Trig5");
  ASSERT_EQ(reserve(session, ticket), 0);
  ASSERT_EQ(lib.injectDemotion("programRoute", 1, ZUSARN_DEMOTION_REASON_IMMEDIATE), 0);
  int demotions = 0;
  int32_t countDuringDemotion = 0;
  onDemotion = [&](zusarn_DemotionContext* ctx, int32_t reason, zuerr_Status*) {
    ++demotions;
    EXPECT_EQ(ctx, context.get());
    EXPECT_EQ(reason, 100);
    countDuringDemotion = context.count;
    // What the daemon does with reason 100: take the device's routes down on
    // this thread, then drop the last wrapper, which ends the session.
    lib.beginExceptionalRouteDestruction(session, ticket);
    tearDownRoute(session, ticket);
    close(session);
  };
  withinWatchdog([&] { EXPECT_EQ(program(session, ticket), 0); });
  EXPECT_EQ(demotions, 1);
  // The adaptor held its own reference while the call was in the daemon.
  EXPECT_EQ(countDuringDemotion, 2);
  EXPECT_EQ(context.count, 1);
  Json state = lib.state();
  EXPECT_TRUE(state["sessions"].empty());
  EXPECT_TRUE(state["drives"].empty());
  EXPECT_TRUE(state["reservations"].empty());
  EXPECT_EQ(lib.misuseCount(nullptr), 0u);
  Json last = lib.journal().back();
  EXPECT_EQ(last["call"], "demotion");
  EXPECT_EQ(last["entryPoint"], "programRoute");
  EXPECT_EQ(last["code"], 0);
}

TEST_F(SimAdaptor, ThreadDemotionEndsBeforeTheSessionDoes) {
  uint64_t session = open("PXI1Slot4");
  std::atomic<int> demotions{0};
  std::thread::id caller = std::this_thread::get_id();
  std::thread::id demoter;
  onDemotion = [&](zusarn_DemotionContext*, int32_t reason, zuerr_Status*) {
    EXPECT_EQ(reason, 5);
    demoter = std::this_thread::get_id();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ++demotions;
  };
  ASSERT_EQ(lib.demoteFromThread(session, 5), 0);
  withinWatchdog([&] { close(session); });
  EXPECT_EQ(demotions, 1);
  EXPECT_NE(demoter, caller);
  EXPECT_EQ(context.count, 1);
  EXPECT_EQ(lib.demoteFromThread(session, 5), -1);

  // A demotion thread whose callback ends the session itself does not wait for itself.
  uint64_t other = open("PXI1Slot4");
  std::promise<void> ended;
  onDemotion = [&](zusarn_DemotionContext*, int32_t, zuerr_Status*) {
    close(other);
    ended.set_value();
  };
  ASSERT_EQ(lib.demoteFromThread(other, 100), 0);
  ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  while (context.count != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  onDemotion = nullptr;
}

TEST_F(SimAdaptor, TerminalResetsAreRecordedAndResetRoutesAreTickets) {
  uint64_t session = open("PXI1Slot2");
  Status status;
  zusarn_ra_TerminalIterator iterator = lib.getAllTerminals(session, status.get());
  lib.TerminalIterator_resetTerminal(iterator, "hard", status.get());
  EXPECT_EQ(status.code(), 0);
  int32_t ticket =
      lib.TerminalIterator_calculateResetTerminal(session, iterator, "soft", status.get());
  EXPECT_GT(ticket, 0);
  Status nullType;
  lib.TerminalIterator_resetTerminal(iterator, nullptr, nullType.get());
  EXPECT_EQ(nullType.code(), -52005);
  lib.TerminalIterator_destroy(iterator);
  EXPECT_EQ(lib.state()["resets"], Json::array({{{"session", session},
                                                 {"device", "PXI1Slot2"},
                                                 {"terminal", "PFI0"},
                                                 {"typeOfReset", "hard"}}}));
  lib.destroyRoute(session, static_cast<uint32_t>(ticket));
  EXPECT_EQ(lib.misuseCount(nullptr), 0u);
}

}  // namespace
