/*
 * Checks how a device's terminals are read from a simulated adaptor into a DeviceTerminalInfo, how
 * missing bus names are filled in afterwards, and how the process-wide cache answers queries about
 * them. The fixture's helpers write a system description to disk, open a wrapper on the adaptor
 * library and let the info object read the terminals through it. The cache queries take only a
 * device id, so a test must store its built info with replaceEntry before it asks. Stored entries
 * outlive a single test, which is why the fixture empties the cache at teardown. Expected errors
 * go through failureOf, which turns a thrown exception into a code and a JSON payload to compare.
 */
#include "terminalInfoCache.h"

#include <gtest/gtest.h>

#include "BusDatabase.h"
#include "simulatedSystem.h"

namespace {

using namespace discovery_testing;
using zusarn::BusDatabase;
using zusarn::DeviceTerminalInfo;
using zusarn::routingAdaptorWrapper::RoutingAdaptorWrapper;
namespace cache = zusarn::terminalInfoCache;

// Terminals read straight from a simulated adaptor's session, without
// discovery.
class TerminalInfoCache : public ::testing::Test {
 protected:
  void TearDown() override { cache::clear(); }

  DeviceTerminalInfo build(const Json& system, const std::string& deviceName,
                           const std::string& adaptor = "simra3") {
    // The description has to be on disk before the wrapper is created, because the simulated
    // adaptor takes its devices and terminals from that file.
    file_.write(system);
    auto wrapper = RoutingAdaptorWrapper::create(adaptorPath(adaptor), deviceName);
    return DeviceTerminalInfo(*wrapper);
  }
  // Wraps the terminals in a one-device system. The adaptor name is used twice, in the description
  // and for the library that is opened, and both must agree for the device "Dev" to be found.
  DeviceTerminalInfo buildOne(Json terminals, const std::string& adaptor = "simra3") {
    return build(systemOf(Json::array({device("Dev", {{"terminals", terminals}}, adaptor)})), "Dev",
                 adaptor);
  }

  // Its constructor points the adaptor at the file through environment variables, so as a member
  // it is in place before a test body opens an adaptor.
  DescriptionFile file_;
};

TEST_F(TerminalInfoCache, ReadsTheExampleDigitizer) {
  DeviceTerminalInfo info = build(exampleSystem(), "PXI1Slot3");
  EXPECT_EQ(info.deviceId, deviceId("simra3", "PXI1Slot3"));
  EXPECT_EQ(info.raVersion, 3);
  EXPECT_EQ(info.terminals.size(), 15u);

  // The lookup ignores ASCII case while the entry keeps the adaptor's spelling: the key
  // "starttrigger" finds the terminal named "StartTrigger".
  const zusarn::TerminalInfo& alias = info.terminals.at("starttrigger");
  EXPECT_EQ(alias.name, "StartTrigger");
  EXPECT_EQ(alias.canonicalName, "AI/StartTrigger");
  EXPECT_TRUE(alias.isAlias);
  EXPECT_EQ(info.terminals.at("PFI0").canonicalName, "PFI0");

  // Vector equality also fixes the order: PXI_Trig0 to PXI_Trig7 and then PXI_Star, nine names in
  // all.
  std::vector<std::string> expected;
  for (int line = 0; line < 8; ++line) expected.push_back("PXI_Trig" + std::to_string(line));
  expected.push_back("PXI_Star");
  EXPECT_EQ(info.externalTerminals, expected);
  EXPECT_EQ(info.externalTerminalsByBusType.at("PXI_Star"), std::vector<std::string>{"PXI_Star"});
  EXPECT_EQ(info.externalTerminalsByBusType.at("PXI_Trig").size(), 8u);
  EXPECT_TRUE(info.busTypesWithBusName.empty());
  ASSERT_EQ(info.terminalsByBusLine.at({"PXI_Star", 3}).size(), 1u);
  // Uses count because at() would throw for a line that has no terminal.
  EXPECT_EQ(info.terminalsByBusLine.count({"PXI_Star", 4}), 0u);
}

TEST_F(TerminalInfoCache, VersionOneKeepsTheFirstSpellingAndRefusesNewerQueries) {
  // The two names differ only in case and so fall on one key. The first one read stays, and the
  // second, with its canonical name "second", is dropped.
  DeviceTerminalInfo info =
      buildOne(Json::array({terminal("PFI0", {{"canonicalName", "Pfi/0"}, {"isExternal", true}}),
                            terminal("pfi0", {{"canonicalName", "second"}})}),
               "simra1");
  EXPECT_EQ(info.raVersion, 1);
  ASSERT_EQ(info.terminals.size(), 1u);
  EXPECT_EQ(info.terminals.at("pFi0").name, "PFI0");
  EXPECT_FALSE(info.terminals.at("PFI0").isExternal) << "read only from version 2 on";
  cache::replaceEntry(info.deviceId, info);

  EXPECT_TRUE(cache::hasTerminal(info.deviceId, "pfi0"));
  EXPECT_EQ(cache::getTerminalName(info.deviceId, "PFI0"), "PFI0");
  // The canonical name was read, yet the query needs version 2.
  Failure canonical = failureOf([&] { cache::getCanonicalName(info.deviceId, "PFI0"); });
  // The code, the constant's name, the line and the file are all compared as exact values, so a
  // change to any of them in the payload fails here.
  EXPECT_EQ(canonical.code, -52002);
  EXPECT_EQ(canonical.payload["error_constant"], "nZUORSAS100::tStatus::kFeatureUnsupported");
  EXPECT_EQ(canonical.payload["line"], 275);
  EXPECT_EQ(canonical.payload["file"], "lua-c/terminalInfoCache");
  const Json& debug = canonical.payload["zusarn_debug"];
  EXPECT_EQ(debug["msg"], "Terminal canonical name not supported in this version of the RA API");
  EXPECT_EQ(debug["device"], info.deviceId);
  EXPECT_EQ(debug["minimumVersion"], 2);
  EXPECT_EQ(debug["raVersion"], 1);
  // The version check comes before the terminal lookup.
  EXPECT_EQ(failureOf([&] { cache::getBusInfo(info.deviceId, "nothing"); }).code, -52002);

  // Pairs each query that version 1 must refuse with its exact message. The lambdas hold info by
  // reference and must run while it is in scope; std::function<void()> discards what the queries
  // return.
  const std::vector<std::pair<std::function<void()>, std::string>> checks = {
      {[&] { cache::getBusInfo(info.deviceId, "PFI0"); },
       "Bus info not supported in this version of the RA API"},
      {[&] { cache::getAllowBounceOff(info.deviceId, "PFI0"); },
       "allowBounceOff not supported in this version of the RA API"},
      {[&] { cache::isOwned(info.deviceId, "PFI0"); },
       "Terminal ownership not supported in this version of the RA API"},
      {[&] { cache::getExternalTerminals(info.deviceId); },
       "External terminals not supported in this version of the RA API"},
      {[&] { cache::getExternalTerminalsForBusType(info.deviceId, "PXI_Trig"); },
       "External terminals not supported in this version of the RA API"},
      {[&] {
         std::vector<std::string> names;
         cache::getTerminalsOnBusLine(info.deviceId, "PXI_Trig", "PXI_Trig", 0, &names);
       },
       "Terminal bus info not supported in this version of the RA API"},
  };
  for (const auto& check : checks) {
    Failure failure = failureOf(check.first);
    EXPECT_EQ(failure.code, -52002);
    EXPECT_EQ(failure.payload["zusarn_debug"]["msg"], check.second);
  }
}

// Adaptor getter errors while building: the readers with a default take it
// for -50003 and -52002; the required reads fail the build.
struct BuildErrorCase {
  // Also becomes the last part of the test's name, so it must be unique among the cases and made
  // of characters GoogleTest accepts there.
  const char* label;
  // Maps an attribute name to the error code its getter returns for terminal T1; an empty object
  // means that every read works.
  Json attributeErrors;
  int32_t expectedCode;  // 0: the build succeeds
};

// Printed as its label, so that the test names stay the same from build to build.
void PrintTo(const BuildErrorCase& c, std::ostream* out) { *out << c.label; }

class BuildErrors : public TerminalInfoCache,
                    public ::testing::WithParamInterface<BuildErrorCase> {};

TEST_P(BuildErrors, DefaultsOrFailsTheWholeDevice) {
  const BuildErrorCase& c = GetParam();
  // The three attributes that can be defaulted get values unlike their defaults (false, the
  // terminal's own name, false). A default that was taken can then be told from a value that was
  // read.
  Json attributes = {{"isAlias", true},
                     {"isExternal", true},
                     {"canonicalName", "Good"},
                     {"allowBounceOff", true},
                     {"busType", "PXI_Trig"},
                     {"busLine", 1},
                     {"attributeErrors", c.attributeErrors}};
  // "Good" comes first and has no errors, so the failing cases show that one bad terminal fails
  // the build even when another reads well.
  const Json terminals = Json::array({terminal("Good"), terminal("T1", attributes)});
  if (c.expectedCode != 0) {
    EXPECT_EQ(failureOf([&] { buildOne(terminals); }).code, c.expectedCode);
    return;
  }
  DeviceTerminalInfo info = buildOne(terminals);
  const zusarn::TerminalInfo& t1 = info.terminals.at("T1");
  // A defaulted read gives the default; the other reads are untouched.
  EXPECT_EQ(t1.isAlias, !c.attributeErrors.contains("isAlias"));
  // With canonicalName failing, T1 falls back to its own name "T1"; otherwise the adaptor's "Good"
  // is kept.
  EXPECT_EQ(t1.canonicalName, c.attributeErrors.contains("canonicalName") ? "T1" : "Good");
  EXPECT_EQ(t1.allowBounceOff, !c.attributeErrors.contains("allowBounceOff"));
}

// The same code can end differently by attribute: -50003 is absorbed for isAlias and
// allowBounceOff but fails the build for isExternal and busLine. For isAlias, -52010 is not
// absorbed either.
INSTANTIATE_TEST_SUITE_P(
    Cases, BuildErrors,
    ::testing::Values(BuildErrorCase{"none", Json::object(), 0},
                      BuildErrorCase{"aliasUnsupported", {{"isAlias", -52002}}, 0},
                      BuildErrorCase{"aliasNotImplemented", {{"isAlias", -50003}}, 0},
                      BuildErrorCase{"canonicalUnsupported", {{"canonicalName", -52002}}, 0},
                      BuildErrorCase{"bounceOffNotImplemented", {{"allowBounceOff", -50003}}, 0},
                      BuildErrorCase{"aliasOtherError", {{"isAlias", -52010}}, -52010},
                      BuildErrorCase{"externalNotImplemented", {{"isExternal", -50003}}, -50003},
                      BuildErrorCase{"ownedUnsupported", {{"isOwned", -52002}}, -52002},
                      BuildErrorCase{"busTypeError", {{"busType", -52010}}, -52010},
                      BuildErrorCase{"busLineNotImplemented", {{"busLine", -50003}}, -50003},
                      BuildErrorCase{"busNameError", {{"busName", -52010}}, -52010},
                      BuildErrorCase{"nameError", {{"name", -52010}}, -52010}),
    [](const ::testing::TestParamInfo<BuildErrorCase>& info) { return info.param.label; });

TEST_F(TerminalInfoCache, FailedBuildsLeaveNoIteratorBehind) {
  file_.write(exampleSystem());
  auto wrapper = RoutingAdaptorWrapper::create(adaptorPath("simra3"), "PXI1Slot3");
  SimAdaptorControls adaptor;
  ASSERT_TRUE(adaptor.ready());
  // Clears whatever creating the wrapper had counted, so the counts below come from the two failed
  // builds alone.
  adaptor.reset();

  // No iterator exists after a failed listing: nothing is destroyed.
  ASSERT_EQ(adaptor.injectFailure("getAllTerminals", 1, -52010), 0);
  EXPECT_EQ(failureOf([&] { DeviceTerminalInfo info(*wrapper); }).code, -52010);
  EXPECT_EQ(adaptor.callCount("TerminalIterator_destroy"), 0u);
  EXPECT_EQ(adaptor.callCount("TerminalIterator_isEnd"), 0u);

  // A failure while walking destroys the iterator once.
  ASSERT_EQ(adaptor.injectFailure("TerminalIterator_next", 3, -52011), 0);
  EXPECT_EQ(failureOf([&] { DeviceTerminalInfo info(*wrapper); }).code, -52011);
  // The count still runs from the reset above. The failed listing added nothing to it, so the one
  // call belongs to this walk.
  EXPECT_EQ(adaptor.callCount("TerminalIterator_destroy"), 1u);
  EXPECT_EQ(adaptor.misuseCount(nullptr), 0u);
}

// Completing bus names from the bus database. Rows: the module's star
// terminals, how many star buses the database lists for it, and the bus
// name the first terminal ends up with.
struct BusNameCase {
  const char* label;
  Json terminals;
  int starBuses;
  // Empty means that the name must stay unfilled.
  std::string expected;
};

// Printed as its label, so that the test names stay the same from build to build.
void PrintTo(const BusNameCase& c, std::ostream* out) { *out << c.label; }

class FillMissingBusNames : public TerminalInfoCache,
                            public ::testing::WithParamInterface<BusNameCase> {};

TEST_P(FillMissingBusNames, NamesOnlyWhatIsUnambiguous) {
  const BusNameCase& c = GetParam();
  DeviceTerminalInfo info = buildOne(c.terminals);
  zusarn::sysapi::SysapiDevice module;
  // The bus database is keyed by device id, so the module must carry the id of the built info for
  // its buses to be found.
  module.deviceId = info.deviceId;
  for (int i = 0; i < c.starBuses; ++i) {
    // The two vectors run in parallel: the name at index i belongs to the type at index i, so both
    // must grow together.
    module.connectedBusNames.push_back("Star" + std::to_string(i));
    module.connectedBusTypes.push_back("PXI_Star");
  }
  BusDatabase buses;
  buses.addSysapiDevices({{module.deviceId, module}});
  info.fillMissingBusNames(buses);
  // The terminal is held twice, by name and by bus line, and filling in a name has to reach both
  // places.
  EXPECT_EQ(info.terminals.at("S0").busName, c.expected);
  auto line = info.terminalsByBusLine.find({"PXI_Star", 3});
  // Stops the test here if the line is missing, because the next check dereferences the iterator.
  ASSERT_NE(line, info.terminalsByBusLine.end());
  EXPECT_EQ(line->second.front().busName, c.expected) << "the line's copy follows the same rule";
}

// Describes a terminal on a PXI_Star line. It is external unless extra says otherwise, while a bus
// type or line given in extra is overwritten.
Json star(const std::string& name, uint32_t line, Json extra = Json::object()) {
  extra["busType"] = "PXI_Star";
  extra["busLine"] = line;
  if (!extra.contains("isExternal")) extra["isExternal"] = true;
  return terminal(name, extra);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FillMissingBusNames,
    ::testing::Values(
        BusNameCase{"aloneOnOneBus", Json::array({star("S0", 3)}), 1, "Star0"},
        BusNameCase{"twoBuses", Json::array({star("S0", 3)}), 2, ""},
        BusNameCase{"noBus", Json::array({star("S0", 3)}), 0, ""},
        BusNameCase{"secondTerminalOnTheLine", Json::array({star("S0", 3), star("S1", 3)}), 1, ""},
        BusNameCase{"aliasOnTheLineDoesNotCount",
                    Json::array({star("S0", 3),
                                 star("A0", 3, {{"isAlias", true}, {"canonicalName", "S0"}})}),
                    1, "Star0"},
        BusNameCase{"adaptorNamedABusOfTheType",
                    Json::array({star("S0", 3), star("S1", 4, {{"busName", "Named"}})}), 1, ""}),
    [](const ::testing::TestParamInfo<BusNameCase>& info) { return info.param.label; });

TEST_F(TerminalInfoCache, ExternalListsNeedABusAndNoAlias) {
  DeviceTerminalInfo info =
      buildOne(Json::array({terminal("Plain", {{"isExternal", true}}),
                            star("Alias", 1, {{"isAlias", true}, {"canonicalName", "External"}}),
                            star("Internal", 2, {{"isExternal", false}}), star("External", 3)}));
  // Each of the other three lacks one condition: Plain has no bus, Alias is an alias and Internal
  // is not external.
  EXPECT_EQ(info.externalTerminals, std::vector<std::string>{"External"});
  EXPECT_EQ(info.externalTerminalsByBusType.size(), 1u);
  EXPECT_EQ(info.terminalsByBusLine.count({"PXI_Star", 1}), 0u) << "aliases are not on a line";
  // Being external matters only for the external lists; an internal terminal is still found by its
  // bus line.
  EXPECT_EQ(info.terminalsByBusLine.count({"PXI_Star", 2}), 1u);
}

TEST_F(TerminalInfoCache, QueriesOfTheProcessTable) {
  DeviceTerminalInfo info = buildOne(Json::array(
      {star("A", 5, {{"busName", "a"}}), star("B", 5, {{"busName", "b"}}),
       star("A2", 5, {{"busName", "a"}, {"isOwned", true}, {"allowBounceOff", true}})}));
  cache::replaceEntry(info.deviceId, info);
  const std::string& id = info.deviceId;

  std::vector<std::string> names{"kept"};
  cache::getTerminalsOnBusLine(id, "PXI_Star", "a", 5, &names);
  EXPECT_EQ(names, (std::vector<std::string>{"kept", "A", "A2"}));
  names.clear();
  cache::getTerminalsOnBusLine(id, "PXI_Star", "c", 5, &names);
  EXPECT_TRUE(names.empty());

  zusarn::BusInfo bus = cache::getBusInfo(id, "b");
  EXPECT_EQ(bus.busType, "PXI_Star");
  EXPECT_EQ(bus.busName, "b");
  EXPECT_EQ(bus.busLine, 5u);
  EXPECT_TRUE(cache::isOwned(id, "a2"));
  EXPECT_TRUE(cache::getAllowBounceOff(id, "A2"));
  EXPECT_FALSE(cache::getAllowBounceOff(id, "A"));
  // A bus type without external terminals gives an empty list, not an exception.
  EXPECT_TRUE(cache::getExternalTerminalsForBusType(id, "PXI_Trig").empty());

  // For an unknown device hasTerminal answers false, while getTerminalName throws -89130.
  EXPECT_FALSE(cache::hasTerminal("/unknown(device)", "A"));
  Failure device = failureOf([] { cache::getTerminalName("/unknown(device)", "A"); });
  EXPECT_EQ(device.code, -89130);
  EXPECT_EQ(device.payload["error_constant"], "zusarn::errors::kErrorDevAbsentOrUnavailable");
  EXPECT_EQ(device.payload["line"], 43);
  EXPECT_EQ(device.payload["zusarn_debug"]["msg"], "Device not found");
  EXPECT_EQ(device.payload["zusarn_debug"]["requestedDeviceId"], "/unknown(device)");

  // Here the device is known and only the terminal is missing, which has its own code, -89129.
  Failure terminalMissing = failureOf([&] { cache::getTerminalName(id, "Z"); });
  EXPECT_EQ(terminalMissing.code, -89129);
  EXPECT_EQ(terminalMissing.payload["error_constant"], "zusarn::errors::kErrorInvalidTerm");
  EXPECT_EQ(terminalMissing.payload["line"], 62);
  EXPECT_EQ(terminalMissing.payload["zusarn_debug"]["msg"], "Terminal not found");
  EXPECT_EQ(terminalMissing.payload["zusarn_debug"]["deviceId"], id);
  EXPECT_EQ(terminalMissing.payload["zusarn_debug"]["requestedTerminal"], "Z");

  // Replacing an entry drops the former one as a whole.
  DeviceTerminalInfo other;
  // id refers to the local info and not to the cache, so it stays valid while the entry is
  // replaced and cleared.
  other.deviceId = id;
  other.raVersion = 2;
  cache::replaceEntry(id, other);
  EXPECT_FALSE(cache::hasTerminal(id, "A"));
  cache::clear();
  EXPECT_EQ(failureOf([&] { cache::getDeviceEntry(id); }).code, -89130);
}

TEST(AsciiFolding, FoldsOnlyTheAsciiLetters) {
  // "[" and "{", like the last bytes of the two UTF-8 letters (0x84 and 0xA4), differ only in bit
  // 0x20, just as "A" and "a" do. Folding by that bit without checking for A to Z would wrongly
  // make them equal. A trailing space counts as a difference too.
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"PFI0", "pfi0", true},   {"AI/StartTrigger", "ai/starttrigger", true},
      {"PFI0", "PFI0 ", false}, {"\xC3\x84", "\xC3\xA4", false},  // Ä and ä differ outside A to Z
      {"[", "{", false},        {"", "", true},
  };
  zusarn::AsciiFoldedHash hash;
  for (const auto& c : cases) {
    EXPECT_EQ(zusarn::asciiFoldedEqual(std::get<0>(c), std::get<1>(c)), std::get<2>(c))
        << std::get<0>(c);
    // Equal strings must hash alike for a hash table to find them. Unequal ones may collide, so
    // nothing is checked for them.
    if (std::get<2>(c)) {
      EXPECT_EQ(hash(std::get<0>(c)), hash(std::get<1>(c)));
    }
  }
}

}  // namespace
