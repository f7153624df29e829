// Drives the simulated adaptor libraries through their exported entry points,
// as the daemon's wrapper would, against the shipped PXI chassis.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/tempTree.h"
#include "tests/loadedAdaptor.h"

namespace {

using simra_testing::Allocations;
using simra_testing::DemotionContext;
using simra_testing::Json;
using simra_testing::Library;
using simra_testing::Status;

// Holds what the running test wants done on a demotion. It is a global because the adaptor is
// given a plain function pointer, which cannot carry a lambda's captures. The hooks capture test
// locals by reference, so the fixture clears this before and after each test, and a test that
// demotes from another thread must not change it while a callback may still be running.
std::function<void(zusarn_DemotionContext*, int32_t, zuerr_Status*)> onDemotion;

// The one function handed to the sessions that open() creates. It looks the hook up at call time,
// so a test can install or swap its lambda after the session exists. With no hook set a demotion
// is accepted and does nothing.
void demotionFunction(zusarn_DemotionContext* context, int32_t reason, zuerr_Status* status) {
  if (onDemotion) onDemotion(context, reason, status);
}

// One entry of the seeds array that calculateRoute takes. With the default cost of 0 a
// possibility's cost is that of the path alone: PFI0 to PXI_Trig2 answers 2, while the same path
// from a seed costing 5 would answer 7.
Json seed(const std::string& terminal, uint32_t cost = 0, Json constraints = Json::object()) {
  return Json{
      {"terminal", terminal}, {"cost", cost}, {"srcDeviceToken", ""}, {"constraints", constraints}};
}

// The eight trigger lines in ascending order. The order matters where the list serves both as the
// destinations asked for and as the sequence the answers are compared with.
std::vector<std::string> trigLines() {
  std::vector<std::string> lines;
  for (int i = 0; i < 8; ++i) lines.push_back("PXI_Trig" + std::to_string(i));
  return lines;
}

// Gives each test a loaded library reading the shipped chassis, and helpers that wrap the raw
// calls: they build the JSON, take ownership of reply texts and turn statuses into return values
// or expectations. The members are public because the lambdas of the misuse table reach them
// through a SimAdaptor reference, from outside the class's own methods.
class SimAdaptor : public ::testing::Test {
 public:
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, which would otherwise call through a
    // library that did not load. TearDown still runs, and finds no sessions to end.
    ASSERT_NE(lib.handle, nullptr);
    lib.setDescriptionPath(SIMPXI_SYSTEM_FILE);
    onDemotion = nullptr;
  }

  // Ends the sessions a test left open and then looks for leaked replies. The hook goes first: the
  // locals its lambda captured are gone by now, and ending a session may still wait for a demotion
  // thread.
  void TearDown() override {
    onDemotion = nullptr;
    // Calls the library directly instead of close(), which erases from the very vector this loop
    // walks.
    for (uint64_t session : sessions) lib.destroySession(session);
    // Reply texts are allocated through Allocations::allocate and must have been taken by the
    // test, even those that came with an error. The check follows the end of the sessions so that
    // it covers the calls made there too.
    EXPECT_EQ(Allocations::instance().liveCount(), 0u);
  }

  // Opens a session with the demotion function attached and records it for TearDown. The
  // expectations are not fatal, so after a failure the test goes on with whatever number came
  // back. A session opened here must be ended through close(), or TearDown would destroy it a
  // second time.
  uint64_t open(const char* device) {
    Status status;
    uint64_t session = lib.createSessionWithDemotionFunc(
        device, &Allocations::allocate, &demotionFunction, context.get(), status.get());
    EXPECT_EQ(status.code(), 0) << status.payload();
    EXPECT_NE(session, 0u);
    sessions.push_back(session);
    return session;
  }

  // Ends a session before its test does and takes it off the list. Demotion hooks call it too, in
  // one test from the simulator's own thread; that test must then wait for the hook to finish
  // before it touches the list again.
  void close(uint64_t session) {
    lib.destroySession(session);
    sessions.erase(std::remove(sessions.begin(), sessions.end(), session), sessions.end());
  }

  // Runs a calculation that is expected to succeed. Finding no route is still a success: the
  // status stays 0, the reply is an empty array and the call's return value, passed out through
  // result, is 1 instead of 0. Requests that are refused, or replies that are not JSON, have to go
  // through lib.calculateRoute directly, because the status is checked and the reply parsed here.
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
    // One seed and one destination can give at most one possibility, since a calculation answers
    // with the best path per destination and not with alternatives.
    Json possibilities =
        calculate(session, Json::array({seed(from)}), Json::array({to}), resources);
    EXPECT_EQ(possibilities.size(), 1u) << from << " -> " << to;
    // With no possibility there is no ticket to read and get would throw on the absent element.
    // Zero then stands for "no ticket", the meaning it also has where the tests keep an optional
    // held route.
    return possibilities.empty() ? 0 : possibilities[0]["ticket"].get<uint32_t>();
  }

  // Returns the status code instead of checking it, as many callers expect a refusal. The reply is
  // taken whether or not the caller asks for the conflicts, otherwise it would show up as a leak
  // in TearDown. An absent or empty reply becomes a null Json, which differs from an empty array.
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

  // Hands the code back unchecked, because callers also use it for calls that have to be refused,
  // such as programming a route that is not reserved.
  int32_t program(uint64_t session, uint32_t ticket) {
    Status status;
    lib.programRoute(session, ticket, status.get());
    return status.code();
  }

  // For a route that was reserved but not programmed. Using tearDownRoute on such a route would
  // count an "unprogrammedNotProgrammed" misuse and break the tests that end by expecting none.
  void releaseReserved(uint64_t session, uint32_t ticket) {
    lib.unreserveRoute(session, ticket);
    lib.destroyRoute(session, ticket);
  }

  // Undoes a programmed route in the reverse order of its set-up. The order is part of the
  // protocol: unreserving first counts as "unreservedWhileProgrammed", and destroying first as
  // "destroyedWhileReserved".
  void tearDownRoute(uint64_t session, uint32_t ticket) {
    lib.unprogramRoute(session, ticket);
    lib.unreserveRoute(session, ticket);
    lib.destroyRoute(session, ticket);
  }

  // The variant that reports version 3 and exports the full set of entry points, so the tests can
  // call any of them without first asking whether it was found.
  Library lib{"simra3"};
  // Reference-counted stand for the daemon's context. Tests read its count: 1 when no session or
  // callback refers to it any more, and 2 while a single session's demotion is running.
  DemotionContext context;
  // Sessions still to be ended by TearDown, in the order they were opened.
  std::vector<uint64_t> sessions;
};

// One library built from the simulator and what its binary should look like. The name is used
// twice, to find the file and as part of the exported symbols' prefix. The missing entries are
// listed separately from the version because the two need not agree.
struct Variant {
  const char* name;
  int32_t version;
  std::vector<std::string> missing;
};

// Expands the entry point list with a macro that turns each name into a string and drops the
// second argument. An entry point added to that list is therefore checked in each variant without
// a change here, though the total of 22 further down has to follow.
std::vector<std::string> entryPointNames() {
  std::vector<std::string> names;
#define SIMRA_TEST_NAME(entry, set) names.push_back(#entry);
  ZUSARN_RA_FOR_EACH_ENTRY_POINT(SIMRA_TEST_NAME)
#undef SIMRA_TEST_NAME
  return names;
}

// Thirteen entry points that a version 1 library must not export. Version 1 variants add the
// version 3 entry to these, which makes fourteen absences.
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
// Expected to be absent from the version 1 and 2 libraries below, and from simra3noreset, which
// reports version 3 all the same. A caller thus cannot infer this symbol from the version number.
const std::string kVersion3Entry = "TerminalIterator_calculateResetTerminal";

// Takes its first list by value and appends to that copy, so that the shared kVersion2Set stays as
// it is when several variants extend it.
std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Looks at each binary from two sides. Looking names up shows that what should be there is there
// and what should not is absent; listing the dynamic symbol table with nm shows that nothing
// unexpected is exported, which no lookup by name could.
TEST(SimAdaptorBinding, EachLibraryExportsExactlyItsEntryPointsAndControls) {
  // The versions 0 and -1 go with complete sets of entry points, so a refusal of these libraries
  // can rest on the reported version alone. The variants with one more entry missing give the
  // opposite case, an acceptable version with an incomplete set.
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
      // Absence is checked as strictly as presence: a version 2 library that exported the version
      // 3 entry would fail here.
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
      // An nm line ends in the symbol, as in "0000000000001a40 T simra_test_reset" and a newline.
      // Cutting after the last space leaves the name with its newline, and the next statement
      // trims that.
      symbol = symbol.substr(symbol.find_last_of(' ') + 1);
      symbol.erase(symbol.find_last_not_of("\n") + 1);
      // Two prefixes are acceptable: the one with this library's own name, and the one of the test
      // controls. An entry point exported under another variant's name fails here.
      bool allowed = symbol.rfind(prefix, 0) == 0 || symbol.rfind("simra_test_", 0) == 0;
      EXPECT_TRUE(allowed) << symbol;
      ++exported;
    }
    EXPECT_EQ(pclose(pipe), 0);
    // 22 entry points less the missing ones, plus the 12 test controls. simra3 exports 34 symbols,
    // simra1 with its 14 absences 20, and simra1nonext 19. The total also notices a lost test
    // control, which neither the name lookup nor the prefix check would.
    EXPECT_EQ(exported, 22 - variant.missing.size() + 12);
  }
}

// Iterates the digitizer's terminals from start to end and stops at three of them to read
// attributes: an alias, a bus line and a plain terminal. Afterwards it misuses the iterator past
// its end and after its destruction.
TEST_F(SimAdaptor, WalksEveryTerminalWithItsAttributes) {
  uint64_t session = open("PXI1Slot3");
  Status status;
  zusarn_ra_TerminalIterator iterator = lib.getAllTerminals(session, status.get());
  ASSERT_EQ(status.code(), 0);
  std::vector<std::string> names;
  while (!lib.TerminalIterator_isEnd(iterator)) {
    // A fresh status per terminal. Entry points do nothing when handed a status that has already
    // failed, so one error carried over would hide the results of the later reads.
    Status read;
    const char* name = lib.TerminalIterator_getStringAttribute(iterator, "name", read.get());
    ASSERT_NE(name, nullptr);
    names.push_back(name);
    // StartTrigger is a second name of AI/StartTrigger. The iterator lists an alias as a terminal
    // of its own and refers to the real one through canonicalName.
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
    // Shows how an attribute the terminal lacks is reported, by type. A string can be null, so the
    // absent busType comes back null with code 0. A bool or a number has no spare value to say
    // "none", so those reads fail with -50003.
    if (names.back() == "PFI0") {
      EXPECT_EQ(lib.TerminalIterator_getStringAttribute(iterator, "busType", read.get()), nullptr);
      EXPECT_EQ(read.code(), 0);
      // The reads that should fail get separate statuses. With a shared one, the second call would
      // be skipped because of the first one's error and the test would compare a stale code.
      Status absent;
      EXPECT_FALSE(lib.TerminalIterator_getBoolAttribute(iterator, "isMaskedOut", absent.get()));
      EXPECT_EQ(absent.code(), -50003);
      EXPECT_EQ(absent.payload()["error_constant"], "-50003");
      Status absentLine;
      lib.TerminalIterator_getU32Attribute(iterator, "busLine", absentLine.get());
      EXPECT_EQ(absentLine.code(), -50003);
      // An attribute that exists but is read through the getter of another type gives -52005,
      // which a caller can tell from the -50003 of an absent one.
      Status wrongType;
      EXPECT_EQ(lib.TerminalIterator_getStringAttribute(iterator, "isExternal", wrongType.get()),
                nullptr);
      EXPECT_EQ(wrongType.code(), -52005);
    }
    lib.TerminalIterator_next(iterator, read.get());
    EXPECT_EQ(read.code(), 0);
  }
  // The aliases count among the 15. The checks of the first and last name pin the order of
  // iteration as well, which matters because other tests take the first terminal to be PFI0.
  EXPECT_EQ(names.size(), 15u);
  EXPECT_EQ(names.front(), "PFI0");
  EXPECT_EQ(names.back(), "PXI_Star");

  Status pastEnd;
  // Stepping beyond the end is refused and counted, and the iterator stays alive: it still has to
  // be destroyed below for liveIterators to reach 0.
  lib.TerminalIterator_next(iterator, pastEnd.get());
  EXPECT_EQ(pastEnd.code(), -52005);
  EXPECT_EQ(lib.misuseCount("iteratorPastEnd"), 1u);
  lib.TerminalIterator_destroy(iterator);
  EXPECT_EQ(lib.state()["liveIterators"], 0);
  // A destroyed iterator is recognised, never dereferenced.
  EXPECT_TRUE(lib.TerminalIterator_isEnd(iterator));
  lib.TerminalIterator_destroy(iterator);
  // Two misuses: asking the destroyed iterator whether it is at its end, and destroying it again.
  // The first answers true, so a loop over a stale iterator stops instead of running on.
  EXPECT_EQ(lib.misuseCount("unknownIterator"), 2u);
}

// Uses a description of its own in which attributes carry error codes, and checks that each read
// fails with the code assigned to it while the other attributes stay readable.
TEST_F(SimAdaptor, AttributesCanBeSetToFail) {
  const zusarn_test::TempTree tree;
  const std::string path = tree.write("attribute_errors.json",
                                      R"({"devices":[{"deviceName":"Dev1","adaptor":"libsimra3.so",
    "terminals":[{"name":"PFI0","busType":"PXI_Trig","busLine":1,
      "attributeErrors":{"isExternal":-50003,"isAlias":-52002,"busLine":-52002,
                         "canonicalName":-52010}}]}]})");
  // Takes effect for sessions created from now on, so it has to come before open().
  lib.setDescriptionPath(path.c_str());
  uint64_t session = open("Dev1");
  Status status;
  zusarn_ra_TerminalIterator iterator = lib.getAllTerminals(session, status.get());
  // One attribute read. The kind picks the getter of the matching type; with the wrong getter the
  // read would fail for its type and the configured code would not be seen.
  struct Case {
    const char* attribute;
    int kind;  // 0 string, 1 bool, 2 u32
    int32_t code;
  };
  // The last two have no entry in attributeErrors and have to read with code 0. isOwned does not
  // appear in the description at all, which shows that leaving it out is not an error for this
  // attribute.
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
      // The error's payload has to name the attribute that failed, so that a log line can be
      // traced to it. A read that succeeded has no such payload to look at.
      EXPECT_EQ(read.payload()["simra_debug"]["attribute"], c.attribute);
    }
  }
  lib.TerminalIterator_destroy(iterator);
}

// Goes through the reasons for which a session is not created, and in between through the
// environment variable as a source of the description. Each failure returns session 0 and explains
// itself in the status payload.
TEST_F(SimAdaptor, SessionCreationReportsWhyItFailed) {
  Status unknownDevice;
  EXPECT_EQ(lib.createSession("PXI9Slot9", &Allocations::allocate, unknownDevice.get()), 0u);
  EXPECT_EQ(unknownDevice.code(), -89130);
  EXPECT_EQ(unknownDevice.payload()["simra_debug"]["deviceName"], "PXI9Slot9");

  // Setting a path does not open it. The missing file is noticed when a session is created, which
  // is where the -52006 and the offending path have to appear.
  lib.setDescriptionPath("/nonexistent/system.json");
  Status missingFile;
  EXPECT_EQ(lib.createSession("PXI1Slot3", &Allocations::allocate, missingFile.get()), 0u);
  EXPECT_EQ(missingFile.code(), -52006);
  EXPECT_EQ(missingFile.payload()["simra_debug"]["path"], "/nonexistent/system.json");

  // Without an explicit path the environment names the description.
  lib.setDescriptionPath(nullptr);
  // The variable is needed just while the session is being created. It belongs to the whole
  // process, so it is removed right afterwards to keep it from affecting later tests.
  setenv("ZUSARN_SIMPXI_SYSTEM", SIMPXI_SYSTEM_FILE, 1);
  Status fromEnvironment;
  uint64_t session = lib.createSession("PXI1Slot3", &Allocations::allocate, fromEnvironment.get());
  unsetenv("ZUSARN_SIMPXI_SYSTEM");
  EXPECT_EQ(fromEnvironment.code(), 0);
  EXPECT_NE(session, 0u);
  // This session came from lib.createSession and not from open(), so TearDown does not know it.
  lib.destroySession(session);

  // A status that already failed makes every entry point a no-op.
  Status failed;
  // Pretends that an earlier call failed with this status. The creation that follows must return 0
  // without doing its work.
  failed.status.code = -1;
  EXPECT_EQ(lib.createSession("PXI1Slot3", &Allocations::allocate, failed.get()), 0u);
  // Four creations were attempted, but the one with the failed status is not counted: the unknown
  // device, the missing file and the one from the environment make 3.
  EXPECT_EQ(lib.callCount("createSession"), 3u);
}

// Uses a version 1 library beside the fixture's, with the plain createSession since that variant
// has no creation with a demotion function. The library keeps its own state, so it needs its own
// description path, and its session is ended here because TearDown ends those of the fixture's
// library.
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
  // A session created without a demotion function has nothing to call, so starting a demotion is
  // refused with -1 and no thread is left behind.
  EXPECT_EQ(v1.demoteFromThread(session, 5), -1);
  v1.destroySession(session);
  // Null sums over the kinds. It is v1 that has to be asked, since the fixture's library keeps
  // counts of its own and would answer 0 whatever happened here.
  EXPECT_EQ(v1.misuseCount(nullptr), 0u);
}

// A device that handles no constraints still answers with an empty array. The reply is therefore
// parseable in both cases and a caller needs no special treatment for null.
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

// Takes one route from calculation through reservation and programming back to destruction and
// compares the simulator's state at each stage: a reservation appears with reserveRoute, a driven
// line with programRoute, and both are gone at the end.
TEST_F(SimAdaptor, RouteGoesThroughEveryStateAndBack) {
  uint64_t session = open("PXI1Slot3");
  Json possibilities = calculate(session, Json::array({seed("PFI0")}), Json::array({"PXI_Trig2"}));
  ASSERT_EQ(possibilities.size(), 1u);
  const Json& p = possibilities[0];
  // Exactly the members and order the daemon reads.
  std::vector<std::string> members;
  for (auto it = p.begin(); it != p.end(); ++it) members.push_back(it.key());
  EXPECT_EQ(p.size(), 5u);
  // The seed costs 0, so the 2 is the price of going from PFI0 onto a trigger line.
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
  // Resources of bus lines are keyed by bus type, bus name and line number. The value names the
  // session and the ticket holding it, which is also the form in which a refused reservation
  // reports its conflicts.
  EXPECT_EQ(lib.state()["reservations"]["PXI_Trig!!PXI_Trig/2"],
            (Json{{"sessionId", session}, {"ticket", ticket}}));
  EXPECT_EQ(program(session, ticket), 0);
  // Read after programRoute, since a reserved route does not yet drive its line. The value is an
  // array so that a second driver on the same line could be shown next to the first.
  Json drives = lib.state()["drives"];
  ASSERT_EQ(drives.size(), 1u);
  EXPECT_EQ(drives["PXI_Trig!!PXI_Trig/2"],
            Json::array({{{"device", "PXI1Slot3"}, {"sessionId", session}, {"ticket", ticket}}}));

  // Announces the teardown but does not perform it. The three ordinary calls still have to follow,
  // and their not counting as misuse shows that the announcement left the route's state alone.
  lib.beginExceptionalRouteDestruction(session, ticket);
  tearDownRoute(session, ticket);
  Json state = lib.state();
  EXPECT_TRUE(state["reservations"].empty());
  EXPECT_TRUE(state["drives"].empty());
  EXPECT_TRUE(state["sessions"][0]["routes"].empty());
  EXPECT_EQ(lib.misuseCount(nullptr), 0u);

  // Compares the whole sequence. The calls of the test controls made above, such as state(), do
  // not appear in the journal, so a test can look at the simulator without disturbing what it
  // observes.
  std::vector<std::string> calls;
  for (const Json& entry : lib.journal()) calls.push_back(entry["call"]);
  EXPECT_EQ(calls, (std::vector<std::string>{"createSessionWithDemotionFunc", "calculateRoute",
                                             "getRouteTerminalPath", "reserveRoute", "programRoute",
                                             "beginExceptionalRouteDestruction", "unprogramRoute",
                                             "unreserveRoute", "destroyRoute"}));
}

// Fixes how seeds and destinations combine: the answer has one possibility per reachable
// destination, in the order of the destinations, each from the seed that makes it cheapest.
TEST_F(SimAdaptor, PossibilitiesNameTheBestSeedPerDestination) {
  uint64_t awg = open("PXI1Slot4");
  // Several seeds: each destination gets one possibility, from its cheapest seed.
  Json seeds = Json::array({seed("PXI_Trig0", 5), seed("PXI_Trig1", 2), seed("PXI_Trig2", 7)});
  // To PFI1 the path from a trigger line costs 1, so the three seeds would total 6, 3 and 8. The
  // second one wins, which gives index 1 and cost 3. The index refers to the seeds array as it was
  // passed.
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
  // Starts with the tickets of the other session. Inserting the digitizer's into the same set then
  // fails if a number is reused across sessions and not just within one.
  std::set<uint32_t> tickets{possibilities[0]["ticket"].get<uint32_t>(),
                             possibilities[1]["ticket"].get<uint32_t>()};
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i]["destination"], trigLines()[i]);
    EXPECT_EQ(lines[i]["indexOfStartingSeed"], 0);
    EXPECT_TRUE(tickets.insert(lines[i]["ticket"].get<uint32_t>()).second);
  }
  // Destroys each of the ten tickets through both sessions. The generator owns 2 and the digitizer
  // 8, so the generator is refused 8 times and the digitizer twice, which makes the 10 misuses
  // expected below.
  for (uint32_t ticket : tickets) {
    lib.destroyRoute(awg, ticket);
    lib.destroyRoute(digitizer, ticket);
  }
  // Each ticket belonged to one session only: the other destroy was a misuse.
  EXPECT_EQ(lib.misuseCount("unknownTicket"), tickets.size());
}

// An unmet constraint does not suppress a route. The possibility is still offered and lists what
// it cannot fulfil, with the value that was asked for, and leaves the decision to the caller.
// Where a path exists that meets the constraint, that path is taken.
TEST_F(SimAdaptor, UnmetConstraintsDependOnThePath) {
  uint64_t awg = open("PXI1Slot4");
  uint64_t digitizer = open("PXI1Slot3");
  Json invert{{"inversionNeeded", true}};
  // One calculation from PFI0 to PFI1: the device by its session, the constraints put on the seed,
  // those expected back as unmet, and the terminals the path should visit.
  struct Case {
    uint64_t session;
    Json constraints;
    Json unmet;
    std::vector<std::string> path;
  };
  // A constraint set to false asks for nothing, so the third case takes the same direct path as
  // the one without constraints. Only the true value sends the generator through Inverter0.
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

// Separates two kinds of negative answer. When the request is sound but no path exists, the status
// stays 0, the reply is an empty array and the result is 1. When the request itself cannot be
// understood, the status carries an error and there is no reply.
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
  // The pass-through route is destroyed here so that the check at the end, that refused
  // calculations left no routes behind, is not upset by one that succeeded.
  lib.destroyRoute(chassis, through[0]["ticket"]);

  // The inputs are raw texts and not Json values, because several of them could not be built as
  // such: "[{" is not JSON at all.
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
    // A refused calculation hands out no reply, so there is nothing to take. An injected failure
    // differs in this: it comes with "[]" for the caller to free.
    EXPECT_EQ(reply, nullptr) << c.label;
  }
  // Covers both sessions opened above. A refusal has to happen before a route is stored, or each
  // bad request would leave a ticket that no caller knows of.
  Json state = lib.state();
  for (const Json& session : state["sessions"]) EXPECT_TRUE(session["routes"].empty());
}

// Follows one trigger line through being held, refused to others and freed again. The competitors
// are a different device and a second session on the same device, so neither the device nor its
// name earns an exception.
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

  // Without this option the calculation already leaves out paths over held resources, and there
  // would be no ticket to try. Ignoring reservations produces the route, so that reserveRoute is
  // the one to refuse it.
  Json ignore{{"optional", {{"calculateIgnoresReservations", true}}}};
  for (uint64_t other : {awg, digitizerAgain}) {
    uint32_t blocked = route(other, "PFI0", "PXI_Trig0", ignore);
    Json conflicts;
    Json payload;
    EXPECT_EQ(reserve(other, blocked, &conflicts, &payload), SIMRA_RESOURCE_IN_USE);
    // The conflict names the holder and not the route that was refused, so the caller learns whom
    // it would have to wait for. The resource itself is in the status payload.
    EXPECT_EQ(conflicts, Json::array({{{"sessionId", digitizer}, {"ticket", held}}}));
    EXPECT_EQ(payload["simra_debug"]["resources"], Json::array({"PXI_Trig!!PXI_Trig/0"}));
    // A refused reservation holds nothing.
    EXPECT_EQ(lib.state()["reservations"].size(), 1u);
    // The refused route holds nothing and can be destroyed straight away; unreserving it first
    // would be counted as misuse.
    lib.destroyRoute(other, blocked);
  }

  // A listener of the line does not drive it, but its own output is exclusive.
  uint32_t listener = route(awg, "PXI_Trig0", "PFI1");
  EXPECT_EQ(reserve(awg, listener), 0);
  // Marker0 and the trigger line lead to the same output, PFI1, which the listener has reserved.
  // The calculation has to ignore reservations here for the same reason as above.
  uint32_t second = route(awg, "Marker0", "PFI1", ignore);
  Json conflicts;
  EXPECT_EQ(reserve(awg, second, &conflicts), SIMRA_RESOURCE_IN_USE);
  EXPECT_EQ(conflicts, Json::array({{{"sessionId", awg}, {"ticket", listener}}}));
  lib.destroyRoute(awg, second);

  // Freed, the line can be had by the other device.
  releaseReserved(digitizer, held);
  // Calculated without the ignoring option, so that a ticket is returned at all shows that the
  // line is free again for calculations as well as for reservations.
  uint32_t now = route(awg, "PFI0", "PXI_Trig0");
  EXPECT_EQ(reserve(awg, now), 0);
  releaseReserved(awg, now);
  releaseReserved(awg, listener);
  // Having a reservation refused is an ordinary outcome and not a misuse of the protocol, so the
  // count stays 0 despite the three refusals.
  EXPECT_EQ(lib.misuseCount(nullptr), 0u) << lib.state()["misuse"];
}

// Holds the legs of three cross-device routes at the same time. The legs of one route meet on a
// shared bus line, so this would fail if passing a line along or listening to it claimed the line
// that another leg already drives.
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
  // The second leg has the same line at both ends. It reserves nothing, which is why it can
  // coexist with the digitizer's reservation of PXI_Trig0. On the star, the timing module's
  // PXI_Star4 and the generator's PXI_Star are ends of a path that the chassis closes in between.
  const Leg legs[] = {
      {digitizer, "PFI0", "PXI_Trig0"},
      {chassis, "PXI_Trig0", "PXI_Trig0"},
      {generator, "PXI_Trig0", "AO/StartTrigger"},
      {timing, "PFI2", "PXI_Star4"},
      {chassis, "PXI_Star_Controller4", "PXI_Star4"},
      {generator, "PXI_Star", "PFI1"},
  };
  std::vector<std::pair<uint64_t, uint32_t>> held;
  // Earlier legs stay reserved and programmed while later ones are calculated, and these
  // calculations respect reservations. A leg that wrongly claimed its neighbour's line would make
  // route() find nothing.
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
  // Starts at a value the check cannot return, so a report that failed to fill it in would not
  // pass for zero violations. The other tests do the same.
  int violations = -1;
  lib.doubleDriveReport(&violations);
  EXPECT_EQ(violations, 0);
  // Takes the legs down from the last to the first, the reverse of the order in which they were
  // set up.
  for (auto it = held.rbegin(); it != held.rend(); ++it) tearDownRoute(it->first, it->second);
  EXPECT_TRUE(lib.state()["reservations"].empty());
  EXPECT_EQ(lib.misuseCount(nullptr), 0u);
}

// Tests the checker itself. Zero violations elsewhere mean something only if the check does report
// a line with two drivers, so reservations are switched off to produce one.
TEST_F(SimAdaptor, DoubleDriveCheckNoticesBrokenReservations) {
  uint64_t digitizer = open("PXI1Slot3");
  uint64_t awg = open("PXI1Slot4");
  uint32_t first = route(digitizer, "PFI0", "PXI_Trig6");
  ASSERT_EQ(reserve(digitizer, first), 0);
  ASSERT_EQ(program(digitizer, first), 0);
  int violations = -1;
  lib.doubleDriveReport(&violations);
  EXPECT_EQ(violations, 0);

  // From here on reserveRoute grants what is already held. The calculation still respects
  // reservations, though, hence the ignoring option for the second route.
  lib.setEnforceReservations(0);
  Json ignore{{"optional", {{"calculateIgnoresReservations", true}}}};
  uint32_t second = route(awg, "PFI0", "PXI_Trig6", ignore);
  ASSERT_EQ(reserve(awg, second), 0);
  ASSERT_EQ(program(awg, second), 0);
  Json report = Json::parse(lib.doubleDriveReport(&violations));
  // Two drivers, and the first has lost its reservation to the second.
  EXPECT_EQ(violations, 2);
  // The first entry describes the line with its two drivers. The second is about the first route
  // alone: the reservation now names the second one, so the first drives a line it no longer
  // holds.
  EXPECT_EQ(report[0]["line"], "PXI_Trig!!PXI_Trig/6");
  EXPECT_EQ(report[0]["drivers"].size(), 2u);
  EXPECT_EQ(report[1]["ticket"], first);

  tearDownRoute(awg, second);
  tearDownRoute(digitizer, first);
  // The report describes the present state and keeps no memory of earlier violations, so it
  // returns to zero once both routes are gone.
  lib.doubleDriveReport(&violations);
  EXPECT_EQ(violations, 0);
}

// Each case misuses the protocol once and names what it should count.
struct Misuse {
  // Both the name under which the simulator counts the misuse and the label in the trace of a
  // failing case.
  const char* kind;
  // Gets the fixture as a parameter, since the lambdas in the table capture nothing. The session
  // is open and the ticket is freshly calculated, neither reserved nor programmed.
  std::function<void(SimAdaptor&, uint64_t session, uint32_t ticket)> act;
  int32_t expectedCode;  // of the status-carrying call, where there is one
};

// Runs each misuse against a fresh session and route and expects exactly one count of its kind. It
// then cleans up and checks that the simulated hardware is neither driven nor reserved, whatever
// order the calls came in.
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
         // The destroyed ticket is refused with a status, while a second destroyRoute, which has
         // no status to report through, can be noticed by its count alone.
         EXPECT_EQ(t.reserve(s, k), -52005);
       },
       0},
      {"unknownTicket",
       [](SimAdaptor& t, uint64_t s, uint32_t k) { t.lib.destroyRoute(s, k + 1000); }, 0},
      {"programmedBeforeReserved",
       [](SimAdaptor& t, uint64_t s, uint32_t k) { EXPECT_EQ(t.program(s, k), -52005); }, 0},
      {"programmedTwice",
       [](SimAdaptor& t, uint64_t s, uint32_t k) {
         // The route first has to reach the state that makes the last call wrong. Reserving and
         // programming it properly keeps "programmedBeforeReserved" out of the picture.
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
         // The route is taken down in order before the session ends. Otherwise the end of the
         // session would find it still there, which is a misuse of another kind.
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
         // Ends the session with a programmed route in it. The simulator has to release the line
         // and the reservation by itself, as the ticket can no longer be used afterwards.
         t.close(s);
       },
       0},
  };
  for (const Misuse& c : cases) {
    SCOPED_TRACE(c.kind);
    // Sets the counts back to zero, so that each case can expect 1. Sessions and routes survive a
    // reset, which is why each case also has to close its own.
    lib.reset();
    uint64_t session = open("PXI1Slot3");
    uint32_t ticket = route(session, "PFI0", "PXI_Trig3");
    c.act(*this, session, ticket);
    EXPECT_EQ(lib.misuseCount(c.kind), 1u);
    // Checked before the cleanup, while a route that was misused may still be programmed.
    int violations = -1;
    lib.doubleDriveReport(&violations);
    EXPECT_EQ(violations, 0);
    // Whatever the misuse, the hardware is left consistent once the route is gone.
    lib.destroyRoute(session, ticket);
    // By now the route has been destroyed, by the case, by the cleanup call or with its session.
    // The cleanup call may itself be a misuse, which does no harm because the count was compared
    // before it.
    EXPECT_TRUE(lib.state()["drives"].empty());
    // Two of the cases end the session themselves, and close() took it off the list then. Looking
    // it up avoids destroying it twice.
    if (std::find(sessions.begin(), sessions.end(), session) != sessions.end()) close(session);
    EXPECT_TRUE(lib.state()["reservations"].empty());
  }
}

// Covers the three controls that make a call misbehave, and checks for each that the call fails or
// answers as ordered without leaving a half-made route behind.
TEST_F(SimAdaptor, InjectedFailuresAndRepliesHitTheNthCall) {
  uint64_t session = open("PXI1Slot3");
  // Counts from now: the first calculation below runs normally, the second fails and the third is
  // normal again, because an injection is used up by the call it hits.
  ASSERT_EQ(lib.injectFailure("calculateRoute", 2, -52010), 0);
  std::string seeds = Json::array({seed("PFI0")}).dump();
  for (int call = 1; call <= 3; ++call) {
    Status status;
    char* reply = nullptr;
    lib.calculateRoute(session, seeds.c_str(), "[\"PXI_Trig1\"]", "{}", &reply, status.get());
    Json possibilities = Json::parse(Allocations::take(reply));
    if (call == 2) {
      EXPECT_EQ(status.code(), -52010);
      // The payload marks the error as injected and names the entry point, so a failure that a
      // test ordered is not mistaken for a genuine one in the output.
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

  // Breaks off in the middle of a member, so no JSON parser accepts it. The reply is therefore
  // compared as text, to show that the simulator passes it on unchanged.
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
  // The text is not looked at, but it still has to be taken, or TearDown would report it as a
  // leak.
  Allocations::take(reply);
  // The daemon hands back every ticket of a bad reply; those are real tickets.
  lib.destroyRoute(session, 71);
  lib.destroyRoute(session, 72);
  // Tickets 71 and 72 came from the injected text and not from a calculation. That destroying them
  // counts no misuse shows that the simulator registered them.
  EXPECT_EQ(lib.misuseCount(nullptr), 0u);

  uint32_t ticket = route(session, "PFI0", "PXI_Trig1");
  ASSERT_EQ(lib.injectFailure("reserveRoute", 1, -52003), 0);
  // Armed for the same call as the failure above. The two combine: the call reports -52003 and
  // hands out this text as its conflicts.
  ASSERT_EQ(lib.injectReply("reserveRoute", 1, "[{\"sessionId\":\"x\"}]"), 0);
  Json conflicts;
  EXPECT_EQ(reserve(session, ticket, &conflicts), -52003);
  EXPECT_EQ(conflicts, Json::parse("[{\"sessionId\":\"x\"}]"));
  // A reservation that was made to fail must not have taken its resources, otherwise the repeated
  // attempt below would be a second reservation.
  EXPECT_TRUE(lib.state()["reservations"].empty());
  ASSERT_EQ(lib.injectFailure("programRoute", 1, -52008), 0);
  EXPECT_EQ(reserve(session, ticket), 0);
  EXPECT_EQ(program(session, ticket), -52008);
  // After the failed programming the route is still reserved but does not drive its line. It can
  // therefore be released in the usual way.
  EXPECT_TRUE(lib.state()["drives"].empty());
  tearDownRoute(session, ticket);
  EXPECT_EQ(lib.misuseCount(nullptr), 1u);  // the unprogram of a route never programmed

  // What cannot be injected is refused.
  EXPECT_EQ(lib.injectFailure("destroyRoute", 1, -1), -1);
  // Each refusal has its own ground. An error code must be negative, and calls are counted from 1,
  // so 0 is invalid for both. destroyRoute has no status to fail with, programRoute has no reply
  // to replace, and getAPIVersion has no session whose demotion function could be called.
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
  // Passes on an exception thrown in the body. Without it a failed JSON access on the other thread
  // would be lost and the test would continue as if the body had completed.
  done.get();
}

// The hardest case for the simulator's locking: the callback comes from inside programRoute, calls
// back into the library on the same thread, and destroys the session the outer call is still
// working for.
TEST_F(SimAdaptor, ImmediateDemotionMayDestroyTheSessionFromInsideTheCall) {
  uint64_t session = open("PXI1Slot3");
  uint32_t ticket = route(session, "PFI0", "PXI_Trig5");
  ASSERT_EQ(reserve(session, ticket), 0);
  // A demotion is delivered after the call has done its work, so the route is programmed by the
  // time the hook takes it down. This is why the hook needs the unprogram step.
  ASSERT_EQ(lib.injectDemotion("programRoute", 1, ZUSARN_DEMOTION_REASON_IMMEDIATE), 0);
  int demotions = 0;
  int32_t countDuringDemotion = 0;
  // Reaches the fixture and the locals by reference. That is sound here because the hook runs
  // during program(), which returns before this test does.
  onDemotion = [&](zusarn_DemotionContext* ctx, int32_t reason, zuerr_Status*) {
    ++demotions;
    EXPECT_EQ(ctx, context.get());
    EXPECT_EQ(reason, 100);
    countDuringDemotion = context.count;
    // What the daemon does with reason 100: take the device's routes down on
    // this thread, then drop the last wrapper, which ends the session.
    lib.beginExceptionalRouteDestruction(session, ticket);
    tearDownRoute(session, ticket);
    // Ends the session while programRoute is still on the stack. The outer call must not touch the
    // session afterwards, other than through what it kept for itself.
    close(session);
  };
  // Run under the watchdog because a lock held across the callback would block the calls made in
  // it. The programming itself worked, so its status stays 0 even though the route and the session
  // are gone on return.
  withinWatchdog([&] { EXPECT_EQ(program(session, ticket), 0); });
  EXPECT_EQ(demotions, 1);
  // The adaptor held its own reference while the call was in the daemon.
  EXPECT_EQ(countDuringDemotion, 2);
  // Back to the test's own reference: both the one of the session and the one taken for the
  // duration of the callback have been given up.
  EXPECT_EQ(context.count, 1);
  Json state = lib.state();
  EXPECT_TRUE(state["sessions"].empty());
  EXPECT_TRUE(state["drives"].empty());
  EXPECT_TRUE(state["reservations"].empty());
  EXPECT_EQ(lib.misuseCount(nullptr), 0u);
  // The demotion is the last entry, after those of the calls its hook made, so it is written once
  // the callback has returned. This also lets it carry the code that the callback left in its
  // status.
  Json last = lib.journal().back();
  EXPECT_EQ(last["call"], "demotion");
  EXPECT_EQ(last["entryPoint"], "programRoute");
  EXPECT_EQ(last["code"], 0);
}

// Looks at demotions that arrive on the simulator's own thread. Ending the session from outside
// has to wait for that thread, while ending it from inside the callback must not, as a thread
// cannot join itself.
TEST_F(SimAdaptor, ThreadDemotionEndsBeforeTheSessionDoes) {
  uint64_t session = open("PXI1Slot4");
  std::atomic<int> demotions{0};
  std::thread::id caller = std::this_thread::get_id();
  // Not atomic, although the demotion thread writes it. It is read after close() has returned, and
  // destroySession joins that thread first.
  std::thread::id demoter;
  onDemotion = [&](zusarn_DemotionContext*, int32_t reason, zuerr_Status*) {
    EXPECT_EQ(reason, 5);
    demoter = std::this_thread::get_id();
    // Makes the callback last long enough for close() to overtake it. If destroySession did not
    // wait, the counter would most likely still be 0 when it is compared.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ++demotions;
  };
  ASSERT_EQ(lib.demoteFromThread(session, 5), 0);
  withinWatchdog([&] { close(session); });
  EXPECT_EQ(demotions, 1);
  EXPECT_NE(demoter, caller);
  EXPECT_EQ(context.count, 1);
  // A destroyed session can no longer be demoted, so no thread is started that would use its
  // function or context.
  EXPECT_EQ(lib.demoteFromThread(session, 5), -1);

  // A demotion thread whose callback ends the session itself does not wait for itself.
  uint64_t other = open("PXI1Slot4");
  std::promise<void> ended;
  // Here the thread that closes the session is the one destroySession would otherwise join. The
  // promise is fulfilled after close() has updated the fixture's list, so the test's own thread
  // does not touch that list at the same time.
  onDemotion = [&](zusarn_DemotionContext*, int32_t, zuerr_Status*) {
    close(other);
    ended.set_value();
  };
  ASSERT_EQ(lib.demoteFromThread(other, 100), 0);
  ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  while (context.count != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Cleared after the wait for the context's count. The promise is fulfilled while the lambda is
  // still running, and replacing the function at that moment would destroy it under the demotion
  // thread.
  onDemotion = nullptr;
}

// Tells the two reset calls apart. resetTerminal acts at once and is recorded, whereas
// calculateResetTerminal hands out a ticket for a route, which has to be destroyed like any other.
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
  // A null type is refused, and the check further down shows that the refused call leaves no entry
  // among the resets.
  lib.TerminalIterator_resetTerminal(iterator, nullptr, nullType.get());
  EXPECT_EQ(nullType.code(), -52005);
  lib.TerminalIterator_destroy(iterator);
  // One entry out of three calls. The iterator was not advanced, so the terminal is the device's
  // first one, PFI0.
  EXPECT_EQ(lib.state()["resets"], Json::array({{{"session", session},
                                                 {"device", "PXI1Slot2"},
                                                 {"terminal", "PFI0"},
                                                 {"typeOfReset", "hard"}}}));
  // The entry point returns the ticket as a signed number, unlike the others. It was checked to be
  // positive above, so the conversion keeps its value.
  lib.destroyRoute(session, static_cast<uint32_t>(ticket));
  EXPECT_EQ(lib.misuseCount(nullptr), 0u);
}

}  // namespace

namespace {

// One calculation on the example system and what it must answer, rendered
// without ticket numbers: per possibility its destination, seed, cost, unmet
// constraints, terminal path and the resources its reservation would hold.
struct FixedAnswer {
  // Shown in the trace of a failing case and otherwise without effect.
  const char* label;
  const char* device;
  const char* seeds;
  const char* destinations;
  // Passed on as text, like the seeds and destinations, so that the exact spelling, the order and
  // left-out members such as cost reach the simulator unchanged.
  const char* resources;
  // A route reserved on the same device before the calculation, or null.
  const char* heldFrom;
  // Read only when heldFrom is set. The two are given together or are both null.
  const char* heldTo;
  // 0 when at least one destination is reachable, even if others are not, and 1 when the reply is
  // empty.
  int32_t result;
  // One line per possibility in the order of the destinations. An unreachable destination has no
  // line, so there may be fewer than were asked for.
  std::vector<std::string> possibilities;
};

// Joins the strings of an array: "PFI0" and "PXI_Trig3" with ">" give "PFI0>PXI_Trig3", the way
// paths are written in the table. An empty array gives an empty text.
std::string joined(const Json& list, const char* separator) {
  std::string text;
  for (const Json& item : list) text += (text.empty() ? "" : separator) + item.get<std::string>();
  return text;
}

// Pins complete answers, so that a change in the search shows up as a readable difference. The
// answer for a possibility is put together from the reply and from the simulator's state, as paths
// and resources are not part of the reply.
TEST_F(SimAdaptor, AnswersEveryRequestOfTheTableAsBefore) {
  // What a chassis is offered in the middle of a route: the eight trigger lines at cost 2 and
  // three star controller lines at cost 1. The seeds' indices 0 to 10 are what the expected lines
  // refer to.
  const char* const trigSeeds = R"([
    {"terminal":"PXI_Trig0","cost":2,"srcDeviceToken":"t0","constraints":{}},
    {"terminal":"PXI_Trig1","cost":2,"srcDeviceToken":"t1","constraints":{}},
    {"terminal":"PXI_Trig2","cost":2,"srcDeviceToken":"t2","constraints":{}},
    {"terminal":"PXI_Trig3","cost":2,"srcDeviceToken":"t3","constraints":{}},
    {"terminal":"PXI_Trig4","cost":2,"srcDeviceToken":"t4","constraints":{}},
    {"terminal":"PXI_Trig5","cost":2,"srcDeviceToken":"t5","constraints":{}},
    {"terminal":"PXI_Trig6","cost":2,"srcDeviceToken":"t6","constraints":{}},
    {"terminal":"PXI_Trig7","cost":2,"srcDeviceToken":"t7","constraints":{}},
    {"terminal":"PXI_Star_Controller3","cost":1,"srcDeviceToken":"s3","constraints":{}},
    {"terminal":"PXI_Star_Controller4","cost":1,"srcDeviceToken":"s4","constraints":{}},
    {"terminal":"PXI_Star_Controller5","cost":1,"srcDeviceToken":"s5","constraints":{}}])";
  // Contains the lines the seeds name as well as the star lines, so the same request exercises
  // passing a line along and bridging from the star controller to the star.
  const char* const allLines =
      R"(["PXI_Trig0","PXI_Trig1","PXI_Trig2","PXI_Trig3","PXI_Trig4","PXI_Trig5","PXI_Trig6",
          "PXI_Trig7","PXI_Star3","PXI_Star4","PXI_Star5","PXI_Star_Controller3",
          "PXI_Star_Controller4","PXI_Star_Controller5"])";
  // The cost is the seed's plus the path's. In the last-leg case PXI_Star at 3 beats the lines at
  // 4, and the later PXI_Trig2, also at 3, does not displace it; one more for the path gives 4.
  // Unmet constraints weigh more than cost: the seed at 9 totals 10 and still wins over the free
  // one that needs an inversion. Destinations are echoed in the spelling asked for, paths in the
  // description's.
  const FixedAnswer cases[] = {
      {"first leg of a route across devices",
       "PXI1Slot2",
       R"([{"terminal":"PFI0","cost":0,"srcDeviceToken":"","constraints":{}}])",
       R"(["PXI_Trig0","PXI_Trig1","PXI_Trig2","PXI_Trig3","PXI_Trig4","PXI_Trig5","PXI_Trig6",
           "PXI_Trig7","PXI_Star3","PXI_Star4","PXI_Star5"])",
       "{}",
       nullptr,
       nullptr,
       0,
       {"PXI_Trig0 from seed 0, cost 2, unmet {}: PFI0>PXI_Trig0, holds PXI_Trig!!PXI_Trig/0, "
        "drives PXI_Trig!!PXI_Trig/0",
        "PXI_Trig1 from seed 0, cost 2, unmet {}: PFI0>PXI_Trig1, holds PXI_Trig!!PXI_Trig/1, "
        "drives PXI_Trig!!PXI_Trig/1",
        "PXI_Trig2 from seed 0, cost 2, unmet {}: PFI0>PXI_Trig2, holds PXI_Trig!!PXI_Trig/2, "
        "drives PXI_Trig!!PXI_Trig/2",
        "PXI_Trig3 from seed 0, cost 2, unmet {}: PFI0>PXI_Trig3, holds PXI_Trig!!PXI_Trig/3, "
        "drives PXI_Trig!!PXI_Trig/3",
        "PXI_Trig4 from seed 0, cost 2, unmet {}: PFI0>PXI_Trig4, holds PXI_Trig!!PXI_Trig/4, "
        "drives PXI_Trig!!PXI_Trig/4",
        "PXI_Trig5 from seed 0, cost 2, unmet {}: PFI0>PXI_Trig5, holds PXI_Trig!!PXI_Trig/5, "
        "drives PXI_Trig!!PXI_Trig/5",
        "PXI_Trig6 from seed 0, cost 2, unmet {}: PFI0>PXI_Trig6, holds PXI_Trig!!PXI_Trig/6, "
        "drives PXI_Trig!!PXI_Trig/6",
        "PXI_Trig7 from seed 0, cost 2, unmet {}: PFI0>PXI_Trig7, holds PXI_Trig!!PXI_Trig/7, "
        "drives PXI_Trig!!PXI_Trig/7",
        "PXI_Star3 from seed 0, cost 1, unmet {}: PFI0>PXI_Star3, holds "
        "PXI_Star_Controller!!PXI_Star_Controller/3, drives "
        "PXI_Star_Controller!!PXI_Star_Controller/3",
        "PXI_Star4 from seed 0, cost 1, unmet {}: PFI0>PXI_Star4, holds "
        "PXI_Star_Controller!!PXI_Star_Controller/4, drives "
        "PXI_Star_Controller!!PXI_Star_Controller/4",
        "PXI_Star5 from seed 0, cost 1, unmet {}: PFI0>PXI_Star5, holds "
        "PXI_Star_Controller!!PXI_Star_Controller/5, drives "
        "PXI_Star_Controller!!PXI_Star_Controller/5"}},
      {"provider between the legs",
       "PXIChassis1",
       trigSeeds,
       allLines,
       "{}",
       nullptr,
       nullptr,
       0,
       {"PXI_Trig0 from seed 0, cost 2, unmet {}: PXI_Trig0",
        "PXI_Trig1 from seed 1, cost 2, unmet {}: PXI_Trig1",
        "PXI_Trig2 from seed 2, cost 2, unmet {}: PXI_Trig2",
        "PXI_Trig3 from seed 3, cost 2, unmet {}: PXI_Trig3",
        "PXI_Trig4 from seed 4, cost 2, unmet {}: PXI_Trig4",
        "PXI_Trig5 from seed 5, cost 2, unmet {}: PXI_Trig5",
        "PXI_Trig6 from seed 6, cost 2, unmet {}: PXI_Trig6",
        "PXI_Trig7 from seed 7, cost 2, unmet {}: PXI_Trig7",
        "PXI_Star3 from seed 8, cost 2, unmet {}: PXI_Star_Controller3>PXI_Star3, holds "
        "PXI_Star!!PXI_Star/3, drives PXI_Star!!PXI_Star/3",
        "PXI_Star4 from seed 9, cost 2, unmet {}: PXI_Star_Controller4>PXI_Star4, holds "
        "PXI_Star!!PXI_Star/4, drives PXI_Star!!PXI_Star/4",
        "PXI_Star5 from seed 10, cost 2, unmet {}: PXI_Star_Controller5>PXI_Star5, holds "
        "PXI_Star!!PXI_Star/5, drives PXI_Star!!PXI_Star/5",
        "PXI_Star_Controller3 from seed 8, cost 1, unmet {}: PXI_Star_Controller3",
        "PXI_Star_Controller4 from seed 9, cost 1, unmet {}: PXI_Star_Controller4",
        "PXI_Star_Controller5 from seed 10, cost 1, unmet {}: PXI_Star_Controller5"}},
      {"last leg from every line",
       "PXI1Slot3",
       R"([{"terminal":"PXI_Trig0","cost":4,"srcDeviceToken":"a","constraints":{}},
           {"terminal":"PXI_Trig1","cost":4,"srcDeviceToken":"b","constraints":{}},
           {"terminal":"PXI_Star","cost":3,"srcDeviceToken":"c","constraints":{}},
           {"terminal":"PXI_Trig2","cost":3,"srcDeviceToken":"d","constraints":{}}])",
       R"(["AI/StartTrigger","StartTrigger","ai/referencetrigger"])",
       "{}",
       nullptr,
       nullptr,
       0,
       {"AI/StartTrigger from seed 2, cost 4, unmet {}: PXI_Star>AI/StartTrigger, holds "
        "PXI1Slot3/AI/StartTrigger.select",
        "StartTrigger from seed 2, cost 4, unmet {}: PXI_Star>AI/StartTrigger>StartTrigger, holds "
        "PXI1Slot3/AI/StartTrigger.select",
        "ai/referencetrigger from seed 2, cost 4, unmet {}: PXI_Star>AI/ReferenceTrigger, holds "
        "PXI1Slot3/AI/ReferenceTrigger.select"}},
      {"alias seed and folded names",
       "PXI1Slot3",
       R"([{"terminal":"starttrigger","cost":0,"constraints":{}}])",
       R"(["pxi_trig3","PXI_Trig3","PXI_TRIG7","PFI1"])",
       "{}",
       nullptr,
       nullptr,
       0,
       {"pxi_trig3 from seed 0, cost 2, unmet {}: StartTrigger>PXI_Trig3, holds "
        "PXI_Trig!!PXI_Trig/3, drives PXI_Trig!!PXI_Trig/3",
        "PXI_Trig3 from seed 0, cost 2, unmet {}: StartTrigger>PXI_Trig3, holds "
        "PXI_Trig!!PXI_Trig/3, drives PXI_Trig!!PXI_Trig/3",
        "PXI_TRIG7 from seed 0, cost 2, unmet {}: StartTrigger>PXI_Trig7, holds "
        "PXI_Trig!!PXI_Trig/7, drives PXI_Trig!!PXI_Trig/7"}},
      {"inversion through the inverter",
       "PXI1Slot4",
       R"([{"terminal":"PFI0","cost":0,"constraints":{"inversionNeeded":true}},
           {"terminal":"Marker0","cost":0,"constraints":{}}])",
       R"(["PFI1","PXI_Trig5","AO/StartTrigger"])",
       "{}",
       nullptr,
       nullptr,
       0,
       {"PFI1 from seed 1, cost 1, unmet {}: Marker0>PFI1, holds PXI1Slot4/PFI1.driver",
        "PXI_Trig5 from seed 1, cost 2, unmet {}: Marker0>PXI_Trig5, holds PXI_Trig!!PXI_Trig/5, "
        "drives PXI_Trig!!PXI_Trig/5",
        R"(AO/StartTrigger from seed 0, cost 1, unmet {"inversionNeeded":true}: PFI0>AO/StartTrigger, holds PXI1Slot4/AO/StartTrigger.select)"}},
      {"inversion the digitizer cannot give",
       "PXI1Slot3",
       R"([{"terminal":"PFI0","cost":0,"constraints":{"inversionNeeded":"yes","other":7,
           "off":false,"none":null}}])",
       R"(["PFI1","AI/StartTrigger","PXI_Trig0"])",
       "{}",
       nullptr,
       nullptr,
       0,
       {R"(PFI1 from seed 0, cost 0, unmet {"inversionNeeded":"yes"}: PFI0>PFI1, holds PXI1Slot3/PFI1.driver)",
        R"(AI/StartTrigger from seed 0, cost 1, unmet {"inversionNeeded":"yes"}: PFI0>AI/StartTrigger, holds PXI1Slot3/AI/StartTrigger.select)",
        R"(PXI_Trig0 from seed 0, cost 2, unmet {"inversionNeeded":"yes"}: PFI0>PXI_Trig0, holds PXI_Trig!!PXI_Trig/0, drives PXI_Trig!!PXI_Trig/0)"}},
      {"a cheaper seed with an unmet constraint loses",
       "PXI1Slot3",
       R"([{"terminal":"PFI0","cost":0,"constraints":{"inversionNeeded":true}},
           {"terminal":"PFI1","cost":9,"constraints":{}},
           {"terminal":"PXI_Trig4","cost":9,"constraints":{}}])",
       R"(["AI/ReferenceTrigger","PFI1"])",
       "{}",
       nullptr,
       nullptr,
       0,
       {"AI/ReferenceTrigger from seed 1, cost 10, unmet {}: PFI1>AI/ReferenceTrigger, holds "
        "PXI1Slot3/AI/ReferenceTrigger.select",
        "PFI1 from seed 2, cost 9, unmet {}: PXI_Trig4>PFI1, holds PXI1Slot3/PFI1.driver"}},
      {"equal seeds: the first wins",
       "PXI1Slot4",
       R"([{"terminal":"PXI_Trig3","cost":1},{"terminal":"PXI_Trig2","cost":1},
           {"terminal":"PXI_Trig1","cost":1},{"terminal":"PXI_Trig0","cost":2}])",
       R"(["AO/StartTrigger","PFI1","AO/StartTrigger"])",
       "{}",
       nullptr,
       nullptr,
       0,
       {"AO/StartTrigger from seed 0, cost 2, unmet {}: PXI_Trig3>AO/StartTrigger, holds "
        "PXI1Slot4/AO/StartTrigger.select",
        "PFI1 from seed 0, cost 2, unmet {}: PXI_Trig3>PFI1, holds PXI1Slot4/PFI1.driver",
        "AO/StartTrigger from seed 0, cost 2, unmet {}: PXI_Trig3>AO/StartTrigger, holds "
        "PXI1Slot4/AO/StartTrigger.select"}},
      {"chains through local terminals",
       "PXI1Slot2",
       R"([{"terminal":"PXI_Trig6","cost":0},{"terminal":"PXI_Clk10","cost":0}])",
       R"(["Ctr0Out","PFI2","ClkOut","PXI_Star4"])",
       "{}",
       nullptr,
       nullptr,
       0,
       {"Ctr0Out from seed 0, cost 0, unmet {}: PXI_Trig6>PFI0>Ctr0Out, holds "
        "PXI1Slot2/PFI0.driver PXI1Slot2/Ctr0",
        "PFI2 from seed 0, cost 0, unmet {}: PXI_Trig6>PFI2, holds PXI1Slot2/PFI2.driver",
        "ClkOut from seed 1, cost 0, unmet {}: PXI_Clk10>ClkOut, holds PXI1Slot2/ClkOut.driver",
        "PXI_Star4 from seed 0, cost 1, unmet {}: PXI_Trig6>PFI0>PXI_Star4, holds "
        "PXI1Slot2/PFI0.driver PXI_Star_Controller!!PXI_Star_Controller/4, drives "
        "PXI_Star_Controller!!PXI_Star_Controller/4"}},
      {"a line passed along and a star bridged",
       "PXIChassis1",
       R"([{"terminal":"PXI_Trig4"},{"terminal":"PXI_Star_Controller5","cost":3}])",
       R"(["PXI_Trig4","PXI_Star5","PXI_Star_Controller5","PXI_Star3"])",
       "{}",
       nullptr,
       nullptr,
       0,
       {"PXI_Trig4 from seed 0, cost 0, unmet {}: PXI_Trig4",
        "PXI_Star5 from seed 1, cost 4, unmet {}: PXI_Star_Controller5>PXI_Star5, holds "
        "PXI_Star!!PXI_Star/5, drives PXI_Star!!PXI_Star/5",
        "PXI_Star_Controller5 from seed 1, cost 3, unmet {}: PXI_Star_Controller5"}},
      {"a held output is left out",
       "PXI1Slot3",
       R"([{"terminal":"PXI_Trig4","cost":0},{"terminal":"PFI0","cost":0}])",
       R"(["PFI1","AI/StartTrigger"])",
       "{}",
       "PFI0",
       "PFI1",
       0,
       {"AI/StartTrigger from seed 0, cost 1, unmet {}: PXI_Trig4>AI/StartTrigger, holds "
        "PXI1Slot3/AI/StartTrigger.select"}},
      {"unless reservations are ignored",
       "PXI1Slot3",
       R"([{"terminal":"PXI_Trig4","cost":0},{"terminal":"PFI0","cost":0}])",
       R"(["PFI1"])",
       R"({"optional":{"calculateIgnoresReservations":true}})",
       "PFI0",
       "PFI1",
       0,
       {"PFI1 from seed 0, cost 0, unmet {}: PXI_Trig4>PFI1, holds PXI1Slot3/PFI1.driver"}},
      {"a held line is left out",
       "PXI1Slot4",
       R"([{"terminal":"PFI0","cost":0}])",
       R"(["PXI_Trig2","PXI_Trig3","AO/StartTrigger"])",
       "{}",
       "Marker0",
       "PXI_Trig2",
       0,
       {"PXI_Trig3 from seed 0, cost 2, unmet {}: PFI0>PXI_Trig3, holds PXI_Trig!!PXI_Trig/3, "
        "drives PXI_Trig!!PXI_Trig/3",
        "AO/StartTrigger from seed 0, cost 1, unmet {}: PFI0>AO/StartTrigger, holds "
        "PXI1Slot4/AO/StartTrigger.select"}},
      {"nothing reachable",
       "PXI1Slot5",
       R"([{"terminal":"ScanAdvanced"}])",
       R"(["ScanAdvanced"])",
       "{}",
       nullptr,
       nullptr,
       1,
       {}},
      {"switch module both ways",
       "PXI1Slot5",
       R"([{"terminal":"ScanAdvanced"},{"terminal":"PXI_Trig2","cost":5}])",
       R"(["PXI_Trig1","ScanAdvanced"])",
       R"({"required":{"x":1}})",
       nullptr,
       nullptr,
       0,
       {"PXI_Trig1 from seed 0, cost 1, unmet {}: ScanAdvanced>PXI_Trig1, holds "
        "PXI_Trig!!PXI_Trig/1, drives PXI_Trig!!PXI_Trig/1",
        "ScanAdvanced from seed 1, cost 5, unmet {}: PXI_Trig2>ScanAdvanced, holds "
        "PXI1Slot5/ScanAdvanced.driver"}},
  };
  for (const FixedAnswer& c : cases) {
    SCOPED_TRACE(c.label);
    // The sessions of earlier cases stay open until TearDown. Since routes and reservations are
    // released per case, they do not influence the later ones.
    uint64_t session = open(c.device);
    uint32_t held = 0;
    // Occupies an output or a line beforehand, so that the case shows whether the calculation
    // leaves it out. The route is released again at the end of the case.
    if (c.heldFrom) {
      held = route(session, c.heldFrom, c.heldTo);
      ASSERT_EQ(reserve(session, held), 0);
    }
    Status status;
    char* reply = nullptr;
    // Called directly and not through calculate(), because the reply's exact text is compared
    // below and parsing would lose it.
    int32_t result =
        lib.calculateRoute(session, c.seeds, c.destinations, c.resources, &reply, status.get());
    EXPECT_EQ(status.code(), 0) << status.payload();
    EXPECT_EQ(result, c.result);
    const std::string text = Allocations::take(reply);
    Json possibilities = Json::parse(text);
    // The members in the order the daemon's reader expects, written compactly.
    nlohmann::ordered_json written = nlohmann::ordered_json::array();
    for (const Json& p : possibilities) {
      // An ordered_json keeps its members in the order of insertion, so the dump starts with the
      // ticket and ends with the constraints.
      written.push_back({{"ticket", p["ticket"]},
                         {"cost", p["cost"]},
                         {"indexOfStartingSeed", p["indexOfStartingSeed"]},
                         {"destination", p["destination"]},
                         {"constraints", p["constraints"]}});
    }
    // A comparison of text and not of values: it fails on another member order or on added white
    // space, which comparing parsed documents would let through.
    EXPECT_EQ(text, written.dump());
    std::vector<std::string> answers;
    // Fetched before the loop, since the loop destroys each route after rendering it and the state
    // would then no longer list it.
    Json routes = lib.state()["sessions"];
    for (const Json& p : possibilities) {
      std::string ticket = std::to_string(p["ticket"].get<uint32_t>());
      Json route;
      for (const Json& s : routes) {
        // Several sessions are open by now, so the right one is picked by its number. Routes are
        // keyed by the ticket written as a string.
        if (s["session"] == session) route = s["routes"][ticket];
      }
      std::string answer = p["destination"].get<std::string>() + " from seed " +
                           std::to_string(p["indexOfStartingSeed"].get<int>()) + ", cost " +
                           std::to_string(p["cost"].get<int>()) + ", unmet " +
                           p["constraints"].dump() + ": " + joined(route["path"], ">");
      // Left out when nothing is held, as for a line passed along, whose expected text ends after
      // the path. The driven lines are treated likewise.
      if (!route["resources"].empty()) answer += ", holds " + joined(route["resources"], " ");
      if (!route["drives"].empty()) answer += ", drives " + joined(route["drives"], " ");
      answers.push_back(answer);
      EXPECT_EQ(p.size(), 5u);
      lib.destroyRoute(session, p["ticket"].get<uint32_t>());
    }
    EXPECT_EQ(answers, c.possibilities);
    // The held route was not programmed, so releasing and destroying it is the complete sequence,
    // and the misuse count after the loop stays 0.
    if (held) releaseReserved(session, held);
  }
  EXPECT_EQ(lib.misuseCount(nullptr), 0u);
}

}  // namespace

namespace {

// The routing rule, searched by brute force over a small random device: every
// chain of at most six connections without a repeated terminal and without a
// bus terminal on its way; the best has the fewest unmet constraints, then
// the lowest cost, then the fewest hops, then comes first in connection
// order; across seeds the fewest unmet constraints, then the lowest total.
struct RandomDevice {
  // The flags and numbers mean what their counterparts in the description mean. The line is
  // meaningful for bus terminals only; several terminals may share one and then compete for the
  // same reservation.
  struct Terminal {
    std::string name;
    bool bus = false;
    uint32_t line = 0;
    int alias = -1;  // index of the canonical terminal
  };
  // One directed link. The ends are indices into terminals; cannotMeet names the constraints a
  // path loses by using it, and resources what a reservation has to hold.
  struct Connection {
    int from, to;
    uint32_t cost;
    std::vector<std::string> cannotMeet, resources;
  };
  std::vector<Terminal> terminals;
  // The order counts: among equally good paths the one found first in this order is expected.
  std::vector<Connection> connections;

  // Equality without regard to case, as the simulator applies it to terminal names. The casts are
  // needed because tolower is undefined for negative values, which a plain char may have.
  static bool folded(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(a[i])) !=
          std::tolower(static_cast<unsigned char>(b[i]))) {
        return false;
      }
    }
    return true;
  }
  // Returns the first terminal of that name in any spelling, or -1. With a "t2" and a later "T2",
  // both spellings lead to the earlier one, which is the rule the descriptions are read by.
  int find(const std::string& name) const {
    for (size_t i = 0; i < terminals.size(); ++i) {
      if (folded(terminals[i].name, name)) return static_cast<int>(i);
    }
    return -1;
  }
  // Follows an alias one step, which is enough because randomDevice picks the target among the
  // terminals created before the alias, and none of those is an alias.
  int canonical(int terminal) const {
    return terminals[terminal].alias >= 0 ? terminals[terminal].alias : terminal;
  }
  std::vector<std::string> holds(const Connection& c) const {
    std::vector<std::string> keys;
    for (const std::string& r : c.resources) keys.push_back("R/" + r);
    if (c.from != c.to && terminals[c.to].bus) {
      keys.push_back("B!!Bus/" + std::to_string(terminals[c.to].line));
    }
    return keys;
  }

  // Writes the device in the format the simulator reads. It draws from the generator for the
  // spelling of names, so the text has to be built once per device; a second call would spell the
  // names differently.
  Json description(std::mt19937& random) const {
    Json list = Json::array();
    for (const Terminal& t : terminals) {
      Json terminal{{"name", t.name}};
      if (t.bus) {
        terminal["busType"] = "B";
        terminal["busLine"] = t.line;
      }
      if (t.alias >= 0) {
        terminal["isAlias"] = true;
        terminal["canonicalName"] = terminals[t.alias].name;
      }
      list.push_back(terminal);
    }
    Json links = Json::array();
    for (const Connection& c : connections) {
      // Either spelling names the first terminal of that name.
      auto spelled = [&](int index) {
        std::string name = terminals[index].name;
        if (random() % 3 == 0) {
          for (char& ch : name)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        }
        return name;
      };
      // The order of the connections is kept, since ties between paths are decided by it.
      links.push_back({{"from", spelled(c.from)},
                       {"to", spelled(c.to)},
                       {"cost", c.cost},
                       {"cannotMeet", c.cannotMeet},
                       {"resources", c.resources}});
    }
    return Json{{"devices",
                 {{{"deviceName", "R"},
                   {"adaptor", "libsimra3.so"},
                   {"connectedBuses", {{{"type", "B"}, {"name", "Bus"}}}},
                   {"terminals", list},
                   {"connections", links}}}}};
  }

  // The best path so far between two terminals. The hops are indices into connections. Unmet
  // constraints form a set, so a constraint that two hops cannot meet counts once.
  struct Best {
    bool found = false;
    std::vector<int> hops;
    std::set<std::string> unmet;
    uint64_t cost = 0;
  };

  // Rates one complete chain and keeps it if it beats the best. The comparison goes by unmet
  // constraints, then cost, then length: a chain with none unmet at cost 5 beats one with a single
  // unmet constraint at cost 0.
  void consider(const std::vector<int>& hops, const Json& demanded,
                const std::set<std::string>& held, Best& best) const {
    std::set<std::string> unmet;
    uint64_t cost = 0;
    for (int hop : hops) {
      cost += connections[hop].cost;
      for (const std::string& key : holds(connections[hop])) {
        // One held resource rules the whole chain out; it is not merely made dearer. With
        // reservations ignored the caller passes an empty set and this does not apply.
        if (held.count(key)) return;
      }
      for (const std::string& name : connections[hop].cannotMeet) {
        // A connection may be unable to meet constraints that were not asked for, and these do not
        // count against it.
        if (demanded.contains(name)) unmet.insert(name);
      }
    }
    // Paths arrive in connection order, so only a strictly better one wins.
    if (best.found && std::make_tuple(unmet.size(), cost, hops.size()) >=
                          std::make_tuple(best.unmet.size(), best.cost, best.hops.size())) {
      return;
    }
    best = Best{true, hops, unmet, cost};
  }

  // Extends the chain by each connection leaving the current terminal, depth first and in
  // connection order, and rates it when it reaches the target. The hops and visited marks are
  // shared by the recursion, so each level has to undo its own entries before it tries the next
  // connection.
  void walk(int at, int target, std::vector<int>& hops, std::vector<bool>& visited,
            const Json& demanded, const std::set<std::string>& held, Best& best) const {
    // A chain whose sixth connection reached the target has already been rated by the caller. What
    // ends here are chains of six that have not arrived.
    if (hops.size() == 6) return;
    for (size_t c = 0; c < connections.size(); ++c) {
      const Connection& connection = connections[c];
      if (connection.from != at || visited[connection.to]) continue;
      hops.push_back(static_cast<int>(c));
      // The target is tested before the bus check. A bus terminal may thus be the end of a route,
      // but a chain does not continue through one.
      if (connection.to == target) {
        consider(hops, demanded, held, best);
      } else if (!terminals[connection.to].bus) {
        visited[connection.to] = true;
        walk(connection.to, target, hops, visited, demanded, held, best);
        visited[connection.to] = false;
      }
      hops.pop_back();
    }
  }

  // The best path between two terminals given by index. Both have to be canonical already, since
  // connections are matched by index and an alias would not be followed here.
  Best search(int from, int to, const Json& demanded, const std::set<std::string>& held) const {
    Best best;
    std::vector<int> hops;
    // A terminal reaches itself only through a connection that is declared from it to itself, not
    // by doing nothing. This is what lets a chassis pass a line along while "ScanAdvanced" to
    // "ScanAdvanced" finds no route.
    if (from == to) {
      for (size_t c = 0; c < connections.size(); ++c) {
        if (connections[c].from == from && connections[c].to == from) {
          hops = {static_cast<int>(c)};
          consider(hops, demanded, held, best);
        }
      }
      return best;
    }
    std::vector<bool> visited(terminals.size(), false);
    // The start counts as visited, so a chain cannot return to it.
    visited[from] = true;
    walk(from, to, hops, visited, demanded, held, best);
    return best;
  }

  // Each possibility as "destination|seed|cost|unmet|path|holds".
  std::vector<std::string> expected(const Json& seeds, const Json& destinations,
                                    const std::set<std::string>& held) const {
    // Destinations that no seed reaches are skipped, so an entry's position does not tell which
    // destination it belongs to. This is why each answer starts with its name.
    std::vector<std::string> answers;
    for (const Json& destination : destinations) {
      int target = find(destination.get<std::string>());
      Best best;
      size_t bestSeed = 0;
      uint64_t bestCost = 0;
      for (size_t s = 0; s < seeds.size(); ++s) {
        // Constraints set to null or false ask for nothing. From a true, b false, c null and d
        // "x", just a and d remain.
        Json demanded = Json::object();
        for (auto it = seeds[s]["constraints"].begin(); it != seeds[s]["constraints"].end(); ++it) {
          if (!it.value().is_null() && it.value() != false) demanded[it.key()] = it.value();
        }
        // Both ends are resolved to their canonical terminals for the search. The names as asked
        // for are used again when the path is written out.
        Best path =
            search(canonical(find(seeds[s]["terminal"])), canonical(target), demanded, held);
        if (!path.found) continue;
        uint64_t cost = seeds[s]["cost"].get<uint64_t>() + path.cost;
        // Seeds are compared by unmet constraints first and by total cost second. The comparison
        // includes equality, so of two equal seeds the earlier one stays. The number of hops plays
        // no part between seeds.
        if (best.found && std::make_pair(path.unmet.size(), cost) >=
                              std::make_pair(best.unmet.size(), bestCost)) {
          continue;
        }
        best = path;
        bestSeed = s;
        bestCost = cost;
      }
      // A destination out of reach of all seeds has no entry in the reply and is not an error.
      if (!best.found) continue;
      // The unmet constraints come back with the values the winning seed gave them, so a demand of
      // "x" is returned as "x" and not as true.
      Json unmet = Json::object();
      for (const std::string& name : best.unmet) {
        unmet[name] = seeds[bestSeed]["constraints"][name];
      }
      // The path begins with the terminal the seed named, even if that is an alias, but in the
      // spelling of the description and not in that of the request.
      std::vector<std::string> path{terminals[find(seeds[bestSeed]["terminal"])].name};
      std::string holding;
      for (int hop : best.hops) {
        const std::string& next = terminals[connections[hop].to].name;
        // A hop that stays at the same terminal adds no step, so a line passed along appears as a
        // single name. Its resources are collected all the same.
        if (!folded(path.back(), next)) path.push_back(next);
        for (const std::string& key : holds(connections[hop])) holding += key + " ";
      }
      // A destination that is an alias is appended after its canonical terminal, as in
      // "AI/StartTrigger>StartTrigger" of the table above. For an ordinary destination the name is
      // already the last one.
      if (!folded(path.back(), terminals[target].name)) path.push_back(terminals[target].name);
      std::string via;
      for (const std::string& step : path) via += step + ">";
      answers.push_back(destination.get<std::string>() + "|" + std::to_string(bestSeed) + "|" +
                        std::to_string(bestCost) + "|" + unmet.dump() + "|" + via + "|" + holding);
    }
    return answers;
  }
};

// Draws a small device whose numbers are kept low on purpose: few terminals, lines, costs and
// resources make shared lines, held resources and ties between paths frequent, and these are the
// cases in which the rule's order of preference decides.
RandomDevice randomDevice(std::mt19937& random) {
  RandomDevice device;
  // 4 to 9 terminals. This keeps the exhaustive search affordable, and yet a chain through the
  // larger devices exceeds the limit of six hops.
  const int count = 4 + static_cast<int>(random() % 6);
  for (int i = 0; i < count; ++i) {
    RandomDevice::Terminal terminal;
    terminal.name = "t" + std::to_string(i);
    // About a third are bus terminals, on one of three lines. Two terminals on the same line
    // produce the same reservation key.
    terminal.bus = random() % 3 == 0;
    terminal.line = static_cast<uint32_t>(random() % 3);
    device.terminals.push_back(terminal);
  }
  // An alias of a plain terminal, and a second terminal of an existing name.
  if (random() % 2) {
    RandomDevice::Terminal alias;
    alias.name = "alias";
    alias.alias = static_cast<int>(random() % count);
    device.terminals.push_back(alias);
  }
  // The twin differs from an existing name in case alone, "T3" beside "t3". As names resolve to
  // the first match, it should not be reachable as a terminal of its own.
  if (random() % 3 == 0) {
    RandomDevice::Terminal twin;
    twin.name = "T" + std::to_string(random() % count);
    twin.bus = true;
    device.terminals.push_back(twin);
  }
  const char* const constraints[] = {"a", "b", "c"};
  const char* const resources[] = {"r1", "r2", "r3"};
  // 4 to 25 connections, which ranges from devices with hardly a path to ones with many
  // alternatives.
  const int links = 4 + static_cast<int>(random() % 22);
  for (int i = 0; i < links; ++i) {
    RandomDevice::Connection c;
    c.from = static_cast<int>(random() % device.terminals.size());
    // Self-connections are drawn deliberately in about one case of eight, since they are what
    // makes a route from a terminal to itself possible.
    c.to = random() % 8 == 0 ? c.from : static_cast<int>(random() % device.terminals.size());
    c.cost = static_cast<uint32_t>(random() % 4);
    for (const char* name : constraints) {
      if (random() % 4 == 0) c.cannotMeet.push_back(name);
    }
    for (const char* name : resources) {
      if (random() % 5 == 0) c.resources.push_back(name);
    }
    device.connections.push_back(c);
  }
  // A long chain, to meet the limit of six hops.
  if (random() % 4 == 0) {
    for (int i = 0; i + 1 < count; ++i) {
      // Bus terminals would interrupt the chain, so they become plain ones. The links cost
      // nothing, which makes the chain attractive. With 9 terminals it has 8 links, so its ends
      // are too far apart for a route through it.
      device.terminals[i].bus = false;
      device.connections.push_back({i, i + 1, 0, {}, {}});
    }
  }
  // Connections name terminals as the description reader resolves them.
  for (RandomDevice::Connection& c : device.connections) {
    // A connection drawn to the twin is moved to the first terminal of that name, because the
    // description refers to terminals by name and the simulator will resolve it so. Otherwise the
    // brute-force search would see a device different from the one the simulator reads.
    c.from = device.find(device.terminals[c.from].name);
    c.to = device.find(device.terminals[c.to].name);
  }
  return device;
}

// Compares the simulator with the brute-force search on 150 devices of 12 requests each, partly
// while another route holds resources. Paths and reservations are compared as well as the reply,
// so an equally cheap but different path counts as a difference.
TEST_F(SimAdaptor, RandomDevicesAnswerByTheRoutingRule) {
  // The fixed seed makes each run draw the same sequence, so a failure can be reproduced. The
  // values are reduced with a remainder and not with the library's distributions, whose results
  // differ between implementations.
  std::mt19937 random(20261219);
  const zusarn_test::TempTree tree;
  const std::string path = tree.path("random_device.json");
  // True, "x" and 1 ask for the constraint, false and null do not. They mix real demands with ones
  // that have to be ignored.
  const Json values[] = {true, false, nullptr, "x", 1};
  for (int system = 0; system < 150; ++system) {
    RandomDevice device = randomDevice(random);
    const std::string text = device.description(random).dump();
    // The temporary stream is closed at the end of this statement, so the file is complete when
    // the session created below reads it.
    std::ofstream(path) << text;
    lib.setDescriptionPath(path.c_str());
    uint64_t session = open("R");
    for (int request = 0; request < 12; ++request) {
      // Picks from all terminals, including alias and twin, and capitalises the first letter half
      // of the time, so that requests exercise the folding of names too.
      auto anyName = [&] {
        std::string name = device.terminals[random() % device.terminals.size()].name;
        if (random() % 2) name[0] = static_cast<char>(std::toupper(name[0]));
        return name;
      };
      Json seeds = Json::array();
      for (int s = 0, n = 1 + static_cast<int>(random() % 3); s < n; ++s) {
        Json constraints = Json::object();
        // No connection lists "d" as one it cannot meet, so "d" must not turn up among the unmet
        // constraints however often it is demanded.
        for (const char* name : {"a", "b", "c", "d"}) {
          if (random() % 2) constraints[name] = values[random() % 5];
        }
        seeds.push_back({{"terminal", anyName()},
                         {"cost", random() % 4},
                         {"srcDeviceToken", ""},
                         {"constraints", constraints}});
      }
      Json destinations = Json::array();
      for (int d = 0, n = 1 + static_cast<int>(random() % 4); d < n; ++d) {
        destinations.push_back(anyName());
      }
      // Sometimes a route holds resources while the next one is calculated.
      uint32_t held = 0;
      // The keys the expected answer has to avoid. It stays empty when nothing is held or when
      // reservations are to be ignored.
      std::set<std::string> heldKeys;
      Json resources = Json::object();
      if (random() % 3 == 0) {
        Json first = calculate(session, seeds, destinations);
        for (const Json& p : first) {
          uint32_t ticket = p["ticket"];
          // Keeps the first possibility that can be reserved. Once one is held the condition stops
          // before calling reserve, and the remaining tickets are destroyed unused.
          if (!held && reserve(session, ticket) == 0) {
            held = ticket;
          } else {
            lib.destroyRoute(session, ticket);
          }
        }
        // Read back from the simulator, so the search works with what is in fact held. The keys
        // have the same form as those of holds().
        const Json reservations = lib.state()["reservations"];
        for (auto it = reservations.begin(); it != reservations.end(); ++it) {
          heldKeys.insert(it.key());
        }
        if (random() % 2) {
          resources["optional"] = {{"calculateIgnoresReservations", true}};
          // The route stays reserved in the simulator; just the expectation forgets it. That is
          // how the option should act: reservations exist but do not restrict the calculation.
          heldKeys.clear();
        }
      }
      // Puts the device and the request into the failure message, which is enough to repeat a
      // single case by hand.
      SCOPED_TRACE(testing::Message()
                   << "system " << system << " request " << request << ": " << text << " seeds "
                   << seeds.dump() << " to " << destinations.dump());
      int32_t result = -1;
      Json possibilities = calculate(session, seeds, destinations, resources, &result);
      std::vector<std::string> answers;
      // Index 0 is the session of this device, since the previous one was closed at the end of its
      // round and the library has no other.
      Json routes = lib.state()["sessions"][0]["routes"];
      for (const Json& p : possibilities) {
        const Json& route = routes[std::to_string(p["ticket"].get<uint32_t>())];
        std::string via, holding;
        for (const Json& step : route["path"]) via += step.get<std::string>() + ">";
        for (const Json& key : route["resources"]) holding += key.get<std::string>() + " ";
        answers.push_back(p["destination"].get<std::string>() + "|" +
                          std::to_string(p["indexOfStartingSeed"].get<size_t>()) + "|" +
                          std::to_string(p["cost"].get<uint64_t>()) + "|" +
                          p["constraints"].dump() + "|" + via + "|" + holding);
        lib.destroyRoute(session, p["ticket"].get<uint32_t>());
      }
      std::vector<std::string> expected = device.expected(seeds, destinations, heldKeys);
      // Fatal, as the draws that follow would produce further mismatches of the same cause and
      // bury the first one.
      ASSERT_EQ(answers, expected);
      EXPECT_EQ(result, expected.empty() ? 1 : 0);
      // Released before the next request, which would otherwise be calculated against resources
      // that its empty heldKeys does not mention.
      if (held) releaseReserved(session, held);
    }
    close(session);
  }
  EXPECT_EQ(lib.misuseCount(nullptr), 0u);
}

}  // namespace

namespace {

// Counts the process's memory mappings, one per line of the file Linux provides. A thread's stack
// is a mapping, so stacks that are not given back show as growth.
size_t mappingCount() {
  std::ifstream maps("/proc/self/maps");
  size_t count = 0;
  for (std::string line; std::getline(maps, line);) ++count;
  return count;
}

// A long-running daemon churns routes on sessions that live as long as it
// does; what the simulator keeps about past calls must not grow with them,
// while what it counts stays exact.
TEST_F(SimAdaptor, LongChurnKeepsItsRecordsBoundedAndItsCountsExact) {
  uint64_t digitizer = open("PXI1Slot3");
  uint64_t generator = open("PXI1Slot4");
  // Tickets from before the churn, one of each session, both destroyed. They are kept to be
  // misused at the end, when the journal has long lost the calls that made them.
  const uint32_t first = route(digitizer, "PFI0", "PXI_Trig0");
  lib.destroyRoute(digitizer, first);
  const uint32_t foreign = route(generator, "PFI0", "PXI_Trig1");
  lib.destroyRoute(generator, foreign);
  // Clears what the set-up counted, so the loop's counts can be compared exactly. The sessions
  // remain, and so does the knowledge of the two tickets.
  lib.reset();

  // Each cycle makes six calls; together three times what the journal keeps.
  const int cycles = SIMRA_JOURNAL_CAPACITY / 2;
  uint32_t last = 0;
  for (int i = 0; i < cycles; ++i) {
    last = route(digitizer, "PFI0", "PXI_Trig" + std::to_string(i % 8));
    ASSERT_EQ(reserve(digitizer, last), 0);
    ASSERT_EQ(program(digitizer, last), 0);
    // Done in the middle of the cycle, while the route is programmed; afterwards there would be no
    // driver to check. With 4096 cycles this happens four times, often enough without dominating
    // the run.
    if (i % 1024 == 0) {
      int violations = -1;
      lib.doubleDriveReport(&violations);
      ASSERT_EQ(violations, 0) << i;
    }
    tearDownRoute(digitizer, last);
  }
  for (const char* entry : {"calculateRoute", "reserveRoute", "programRoute", "unprogramRoute",
                            "unreserveRoute", "destroyRoute"}) {
    // The counts go on after the journal has begun to drop entries: 4096 calls of each kind,
    // although the journal keeps 8192 of the 24576.
    EXPECT_EQ(lib.callCount(entry), static_cast<uint64_t>(cycles)) << entry;
  }
  EXPECT_EQ(lib.misuseCount(nullptr), 0u);

  Json journal = lib.journal();
  ASSERT_EQ(journal.size(), static_cast<size_t>(SIMRA_JOURNAL_CAPACITY));
  // The latest calls, in order.
  const char* const cycle[] = {"calculateRoute", "reserveRoute",   "programRoute",
                               "unprogramRoute", "unreserveRoute", "destroyRoute"};
  for (size_t i = 0; i < journal.size(); ++i) {
    // Works out which call of the cycle the oldest kept entry is. Of 24576 calls the first 16384
    // are gone, and 16384 leaves 4 when divided by 6, so the journal starts with unreserveRoute
    // and runs on from there.
    const size_t call = (static_cast<size_t>(cycles) * 6 - journal.size() + i) % 6;
    ASSERT_EQ(journal[i]["call"], cycle[call]) << i;
  }
  EXPECT_EQ(journal.back()["ticket"], last);

  // Tickets of long ago are still told apart.
  lib.destroyRoute(digitizer, first);
  // The ticket is recognised as one this session had and destroyed, and not as an unknown one,
  // although 4096 others have come and gone since.
  EXPECT_EQ(lib.misuseCount("ticketDestroyedTwice"), 1u);
  lib.destroyRoute(digitizer, foreign);
  lib.destroyRoute(digitizer, last + 1000);
  // Two different reasons for the same kind: the first ticket belonged to the other session, the
  // second number has not been handed out at all.
  EXPECT_EQ(lib.misuseCount("unknownTicket"), 2u);
  close(generator);
  Status status;
  lib.programRoute(generator, foreign, status.get());
  // The ended session is noticed before the ticket is looked at, so the call counts under this
  // kind and not as the use of a destroyed ticket.
  EXPECT_EQ(lib.misuseCount("callAfterSessionDestroyed"), 1u);

  // Terminal resets are kept as the latest ones too.
  Status listing;
  zusarn_ra_TerminalIterator iterator = lib.getAllTerminals(digitizer, listing.get());
  // Ten more than are kept. The type of each reset is its number, which shows below that it is the
  // oldest that were dropped: the last one kept is "1033".
  for (int i = 0; i < SIMRA_RESETS_CAPACITY + 10; ++i) {
    Status reset;
    lib.TerminalIterator_resetTerminal(iterator, std::to_string(i).c_str(), reset.get());
  }
  lib.TerminalIterator_destroy(iterator);
  Json resets = lib.state()["resets"];
  ASSERT_EQ(resets.size(), static_cast<size_t>(SIMRA_RESETS_CAPACITY));
  EXPECT_EQ(resets.back()["typeOfReset"], std::to_string(SIMRA_RESETS_CAPACITY + 9));
  // All 1034 calls are counted, though 1024 resets are listed.
  EXPECT_EQ(lib.callCount("TerminalIterator_resetTerminal"),
            static_cast<uint64_t>(SIMRA_RESETS_CAPACITY + 10));
}

// A demotion thread that has done its work is let go at once, not kept with
// its stack until the session ends.
TEST_F(SimAdaptor, FinishedDemotionThreadsAreReleasedBeforeTheSessionEnds) {
  uint64_t session = open("PXI1Slot4");
  std::atomic<int> demotions{0};
  onDemotion = [&](zusarn_DemotionContext*, int32_t, zuerr_Status*) { ++demotions; };
  // Taken after the session is open, so that what the library maps for it does not count as
  // growth.
  const size_t before = mappingCount();
  // One demotion at a time, each awaited through the counter. If none of the 300 threads were let
  // go, a stack and a guard for each would add about 600 mappings, twice the growth allowed below.
  for (int i = 1; i <= 300; ++i) {
    ASSERT_EQ(lib.demoteFromThread(session, 5), 0);
    withinWatchdog([&] {
      while (demotions < i) std::this_thread::yield();
    });
  }
  // Each unreleased thread would keep its stack and its guard mapped; the
  // sanitizers' runtimes map a little of their own per thread.
  EXPECT_LT(mappingCount(), before + 300);
  withinWatchdog([&] { close(session); });
  // Checked after close(), which waits for a thread that has run its callback but not yet
  // finished. Each demotion's reference to the context has been returned by then.
  EXPECT_EQ(context.count, 1);
  onDemotion = nullptr;
}

}  // namespace
