/*
 * Runs the discovery queries against simulated systems described in JSON and compares their
 * values, error codes and adaptor calls with fixed expectations. A test first starts a system,
 * then queries it by device id; where the adaptor's calls matter, it also opens the adaptor's
 * controls, notes call counts and compares them after the query. The plain tests share one
 * fixture, and two parameterised suites build a small system per case for attribute errors and for
 * the visibility rule. The last test holds the snapshot lock itself, so it must finish its
 * ordinary queries before taking that lock.
 */
#include <gtest/gtest.h>

#include "simulatedSystem.h"
#include "sysapi.h"

namespace {

using namespace discovery_testing;
namespace sysapi = zusarn::sysapi;
using zusarn::Attribute;
using zusarn::AttributeType;

// Ids are built from the adaptor's name and the device's name. The queries below take such an id,
// not the bare device name.
const std::string kSlot2 = deviceId("simra3", "PXI1Slot2");
const std::string kSlot3 = deviceId("simra3", "PXI1Slot3");

// Eleven distinct names, "name" among them, so a full listing has exactly eleven entries per
// terminal. Adding a name here changes the count that the first test expects.
const std::vector<const char*> kEveryAttribute = {
    "isOwned", "canonicalName", "visibility",  "allowBounceOff", "isExternal", "name",
    "isAlias", "busType",       "isMaskedOut", "busName",        "busLine"};

// Searches by the "name" entry that every map holds, whether requested or not. The result refers
// into the caller's vector, so it is good only until that vector is refilled or destroyed.
const sysapi::TerminalAttributes& terminalNamed(const std::vector<sysapi::TerminalAttributes>& all,
                                                const std::string& name) {
  for (const auto& attributes : all) {
    if (attributes.at("name").str_attr == name) return attributes;
  }
  // Static, so that the reference stays valid after the return. A missing terminal is recorded as
  // a failure here, and the caller's next at() on this empty map throws, which ends the test.
  static const sysapi::TerminalAttributes none;
  ADD_FAILURE() << "no terminal " << name;
  return none;
}

// Checks the union-like shape as well as the value: the type tag says string, the string member is
// set and the Boolean one is not. The checks are non-fatal, so a wrong kind is reported and the
// test goes on.
std::string text(const Attribute& attribute) {
  EXPECT_EQ(attribute.attr_type, AttributeType::STRING);
  EXPECT_TRUE(attribute.__isset.str_attr);
  EXPECT_FALSE(attribute.__isset.bool_attr);
  return attribute.str_attr;
}

// The Boolean counterpart of text(): a value with both members set fails even when the Boolean
// itself is right.
bool flag(const Attribute& attribute) {
  EXPECT_EQ(attribute.attr_type, AttributeType::BOOL);
  EXPECT_TRUE(attribute.__isset.bool_attr);
  EXPECT_FALSE(attribute.__isset.str_attr);
  return attribute.bool_attr;
}

using Queries = Discovery;

// Covers both sources of a value, the adaptor's answer and the table row's default, on one device.
// The listing keeps the adaptor's order, which is why the first entry can be checked by position.
TEST_F(Queries, ListsEveryTerminalWithTheAttributeTableAndItsDefaults) {
  start(exampleSystem());
  std::vector<sysapi::TerminalAttributes> listing;
  sysapi::getTerminalNamesAndAttributesForDevice(&listing, kSlot3, kEveryAttribute);
  ASSERT_EQ(listing.size(), 15u);
  EXPECT_EQ(text(listing.front().at("name")), "PFI0");
  for (const auto& attributes : listing) EXPECT_EQ(attributes.size(), 11u);

  // Answered by the adaptor.
  const auto& alias = terminalNamed(listing, "StartTrigger");
  EXPECT_TRUE(flag(alias.at("isAlias")));
  EXPECT_EQ(text(alias.at("canonicalName")), "AI/StartTrigger");
  // Unanswered: the row's default.
  EXPECT_EQ(text(alias.at("visibility")), "private");
  EXPECT_FALSE(flag(alias.at("isExternal")));
  EXPECT_EQ(text(alias.at("busType")), "");
  // Unsigned attributes reach the client as decimal text, so the row's default is compared as a
  // string, not as a number.
  EXPECT_EQ(text(alias.at("busLine")), "4294967295");
  EXPECT_FALSE(flag(alias.at("isMaskedOut")));

  const auto& star = terminalNamed(listing, "PXI_Star");
  EXPECT_EQ(text(star.at("busType")), "PXI_Star");
  EXPECT_EQ(text(star.at("busLine")), "3");
  // The chassis has a terminal on star line 3, so it stays public.
  EXPECT_EQ(text(star.at("visibility")), "public");
  // The listing leaves the name empty even though type and line are known; a bus name is not
  // filled in for the client.
  EXPECT_EQ(text(star.at("busName")), "");

  std::vector<sysapi::TerminalAttributes> timing;
  sysapi::getTerminalNamesAndAttributesForDevice(&timing, kSlot2, {"isMaskedOut", "visibility"});
  // True here and false for the alias on the other slot, so a listing that gave one fixed value
  // for this attribute would fail one of the two checks.
  EXPECT_TRUE(flag(terminalNamed(timing, "PXI_Clk10").at("isMaskedOut")));
  EXPECT_EQ(text(terminalNamed(timing, "Ctr0Out").at("visibility")), "private");
  EXPECT_EQ(text(terminalNamed(timing, "PXI_Star4").at("visibility")), "public");
}

// The request decides the keys of each map: "name" is there even for an empty request, and a
// repeated name adds nothing.
TEST_F(Queries, RequestedNamesShapeEachMap) {
  start(exampleSystem());
  std::vector<sysapi::TerminalAttributes> listing;
  sysapi::getTerminalNamesAndAttributesForDevice(&listing, kSlot3, {});
  ASSERT_EQ(listing.size(), 15u);
  for (const auto& attributes : listing) {
    ASSERT_EQ(attributes.size(), 1u);
    EXPECT_EQ(attributes.begin()->first, "name");
  }
  // The vector still holds fifteen maps from the call before. The size must stay fifteen, not
  // become thirty, so the call replaces the contents. The three requested names give two keys,
  // "name" and "isOwned".
  sysapi::getTerminalNamesAndAttributesForDevice(&listing, kSlot3, {"name", "isOwned", "isOwned"});
  ASSERT_EQ(listing.size(), 15u);
  EXPECT_EQ(listing[0].size(), 2u);

  settle();
  SimAdaptorControls adaptor;
  ASSERT_TRUE(adaptor.ready());
  const uint64_t listed = adaptor.callCount("getAllTerminals");
  // A known name comes before the unknown one, which shows that a single bad name refuses the
  // whole request instead of yielding a partial listing.
  Failure unknown = failureOf([&] {
    sysapi::getTerminalNamesAndAttributesForDevice(&listing, kSlot3, {"isOwned", "colour"});
  });
  EXPECT_EQ(unknown.code, -52005);
  EXPECT_EQ(unknown.payload["error_constant"], "nZUORSAS100::tStatus::kInvalidParameter");
  // The reported line and file are compared exactly, so they are part of the expected payload and
  // cannot change without changing this test.
  EXPECT_EQ(unknown.payload["line"], 955);
  EXPECT_EQ(unknown.payload["file"], "lua-c/sysapi");
  EXPECT_EQ(adaptor.callCount("getAllTerminals"), listed) << "refused before the adaptor is asked";

  // The request list is empty, so only the unknown device id can cause this refusal.
  Failure absent = failureOf(
      [&] { sysapi::getTerminalNamesAndAttributesForDevice(&listing, "/nothing(here)", {}); });
  EXPECT_EQ(absent.code, -88717);
  EXPECT_EQ(absent.payload["line"], 721);
}

// However often a name is requested, each terminal's attribute is read from
// the adaptor once.
TEST_F(Queries, RepeatedNamesAreAskedOnceEach) {
  // The reference result is asked for without repeats and without "name". It must still equal the
  // repeated request at the end, because "name" is in each map anyway.
  start(exampleSystem());
  std::vector<sysapi::TerminalAttributes> once;
  sysapi::getTerminalNamesAndAttributesForDevice(&once, kSlot3, {"isOwned", "busLine"});
  ASSERT_EQ(once.size(), 15u);

  std::vector<const char*> requested(100000, "isOwned");
  // The inserted names land after the first five "isOwned", giving isOwned five times, busLine,
  // name, busLine, then the remaining 99995 isOwned. The repeats are thus both adjacent and
  // separated, so dropping only neighbouring duplicates would not be enough.
  requested.insert(requested.begin() + 5, {"busLine", "name", "busLine"});
  settle();
  SimAdaptorControls adaptor;
  ASSERT_TRUE(adaptor.ready());
  const char* getters[] = {"TerminalIterator_getBoolAttribute", "TerminalIterator_getU32Attribute",
                           "TerminalIterator_getStringAttribute"};
  std::vector<uint64_t> before;
  for (const char* getter : getters) before.push_back(adaptor.callCount(getter));
  std::vector<sysapi::TerminalAttributes> repeated;
  sysapi::getTerminalNamesAndAttributesForDevice(&repeated, kSlot3, requested);
  // The three distinct names use one getter each: isOwned the Boolean, busLine the unsigned and
  // name the string getter. With fifteen terminals each count must grow by exactly fifteen,
  // however long the request is.
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(adaptor.callCount(getters[i]) - before[i], once.size()) << getters[i];
  }
  EXPECT_EQ(repeated, once);
}

// An attribute getter's error: only -50003 gives the default; -52002 and any
// other error fail the whole listing.
struct AttributeErrorCase {
  const char* label;
  const char* adaptor;
  // Maps an attribute name to the code its getter answers with; an empty object leaves every
  // attribute answered normally.
  Json attributeErrors;
  const char* requested;
  int32_t expectedCode;  // 0: the listing succeeds
  // Booleans are written "true" or "false". Not looked at when expectedCode is not 0.
  std::string expectedValue;
};

// Printed as its label, so that the test names stay the same from build to build.
void PrintTo(const AttributeErrorCase& c, std::ostream* out) { *out << c.label; }

class AttributeErrors : public Discovery,
                        public ::testing::WithParamInterface<AttributeErrorCase> {};

// Builds a system of one device with one terminal, requests a single attribute and expects either
// its text or the error code of the whole listing.
TEST_P(AttributeErrors, OnlyNotImplementedFallsBackToTheDefault) {
  const AttributeErrorCase& c = GetParam();
  // These answers all differ from the defaults false, empty text and 4294967295, so a fallback
  // cannot be mistaken for an answer.
  Json attributes = {{"isOwned", true}, {"busType", "PXI_Trig"}, {"busLine", 2}};
  if (!c.attributeErrors.empty()) attributes["attributeErrors"] = c.attributeErrors;
  start(systemOf(Json::array(
      {device("Dev", {{"terminals", Json::array({terminal("T0", attributes)})}}, c.adaptor)})));
  std::vector<sysapi::TerminalAttributes> listing;
  const std::string id = deviceId(c.adaptor, "Dev");
  if (c.expectedCode != 0) {
    Failure failure = failureOf(
        [&] { sysapi::getTerminalNamesAndAttributesForDevice(&listing, id, {c.requested}); });
    EXPECT_EQ(failure.code, c.expectedCode);
    return;
  }
  sysapi::getTerminalNamesAndAttributesForDevice(&listing, id, {c.requested});
  ASSERT_EQ(listing.size(), 1u);
  const Attribute& value = listing[0].at(c.requested);
  // Brings both kinds to text, so that one expected string serves Boolean, string and unsigned
  // rows.
  const std::string shown = value.attr_type == AttributeType::BOOL
                                ? (value.bool_attr ? "true" : "false")
                                : value.str_attr;
  EXPECT_EQ(shown, c.expectedValue);
}

// In "boolNotImplemented", for example, the terminal is described as owned, yet the getter answers
// -50003 and the listing must show "false". The same attribute with -52002 gives no listing at
// all, only that code.
INSTANTIATE_TEST_SUITE_P(
    Cases, AttributeErrors,
    ::testing::Values(
        AttributeErrorCase{"answered", "simra3", Json::object(), "isOwned", 0, "true"},
        AttributeErrorCase{
            "boolNotImplemented", "simra3", {{"isOwned", -50003}}, "isOwned", 0, "false"},
        AttributeErrorCase{
            "boolUnsupported", "simra3", {{"isOwned", -52002}}, "isOwned", -52002, ""},
        AttributeErrorCase{
            "boolOtherError", "simra3", {{"isOwned", -52010}}, "isOwned", -52010, ""},
        AttributeErrorCase{
            "lineNotImplemented", "simra3", {{"busLine", -50003}}, "busLine", 0, "4294967295"},
        AttributeErrorCase{"lineAnswered", "simra3", Json::object(), "busLine", 0, "2"},
        AttributeErrorCase{
            "lineUnsupported", "simra3", {{"busLine", -52002}}, "busLine", -52002, ""},
        AttributeErrorCase{
            "stringNotImplemented", "simra3", {{"busType", -50003}}, "busType", 0, ""},
        AttributeErrorCase{
            "stringUnsupported", "simra3", {{"busType", -52002}}, "busType", -52002, ""},
        // A version-1 adaptor lacks the Boolean and unsigned getters: their
        // substitutes answer -50003 and -52002.
        AttributeErrorCase{"version1Bool", "simra1", Json::object(), "isOwned", 0, "false"},
        AttributeErrorCase{"version1Line", "simra1", Json::object(), "busLine", -52002, ""}),
    [](const ::testing::TestParamInfo<AttributeErrorCase>& info) { return info.param.label; });

// The visibility rule: a terminal that is not owned, on a line of a bus
// whose provider has nothing on that line, is private.
struct VisibilityCase {
  const char* label;
  uint32_t line;
  // How many buses of type PXI_Star the module is connected to; the first is the one the chassis
  // provides.
  int starBuses;
  bool owned;
  // What the module's adaptor itself answers. The rule may turn public into private, but it does
  // not turn private into public.
  const char* adaptorVisibility;
  const char* expected;
};

// Printed as its label, so that the test names stay the same from build to build.
void PrintTo(const VisibilityCase& c, std::ostream* out) { *out << c.label; }

class Visibility : public Discovery, public ::testing::WithParamInterface<VisibilityCase> {};

TEST_P(Visibility, FollowsTheOtherEndOfTheBus) {
  const VisibilityCase& c = GetParam();
  Json chassis = device(
      "Chassis",
      {{"providedBuses", Json::array({{{"type", "PXI_Star"}, {"name", "S"}}})},
       {"terminals",
        Json::array({terminal(
            "Star4",
            {{"isOwned", true}, {"busType", "PXI_Star"}, {"busName", "S"}, {"busLine", 4}})})}});
  Json buses = Json::array();
  for (int i = 0; i < c.starBuses; ++i) {
    // Two buses give the names "S" and "S1"; only "S" matches the chassis.
    buses.push_back({{"type", "PXI_Star"}, {"name", i == 0 ? "S" : "S" + std::to_string(i)}});
  }
  // The module's terminal carries no bus name, so its bus has to be found from the type alone.
  // With two connected buses of that type there is no single answer, and the adaptor's visibility
  // is expected to stand.
  Json module = device(
      "Module",
      {{"connectedBuses", buses},
       {"terminals", Json::array({terminal("Star", {{"isOwned", c.owned},
                                                    {"busType", "PXI_Star"},
                                                    {"busLine", c.line},
                                                    {"visibility", c.adaptorVisibility}})})}});
  start(systemOf(Json::array({chassis, module})));
  std::vector<sysapi::TerminalAttributes> listing;
  sysapi::getTerminalNamesAndAttributesForDevice(&listing, deviceId("simra3", "Module"),
                                                 {"visibility"});
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(text(listing[0].at("visibility")), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Visibility,
    ::testing::Values(VisibilityCase{"providerHasTheLine", 4, 1, false, "public", "public"},
                      VisibilityCase{"providerLacksTheLine", 3, 1, false, "public", "private"},
                      VisibilityCase{"twoBusesOfTheType", 3, 2, false, "public", "public"},
                      VisibilityCase{"owned", 3, 1, true, "public", "public"},
                      VisibilityCase{"alreadyPrivate", 4, 1, false, "private", "private"}),
    [](const ::testing::TestParamInfo<VisibilityCase>& info) { return info.param.label; });

// When the adaptor cannot list the terminals there is no iterator: nothing
// is walked or destroyed, and the error comes back at once.
TEST_F(Queries, FailedTerminalListingFailsAtOnce) {
  start(exampleSystem());
  // Queries the slot before any failure is injected, so that its terminals are already known to
  // discovery when the injected errors strike. It also confirms that PFI0 exists, so the reset
  // below cannot be failing for an unknown terminal.
  ASSERT_TRUE(sysapi::hasTerminal(kSlot3, "PFI0"));
  settle();
  SimAdaptorControls adaptor;
  ASSERT_TRUE(adaptor.ready());
  adaptor.reset();
  const uint64_t destroyed = adaptor.callCount("TerminalIterator_destroy");
  const uint64_t walked = adaptor.callCount("TerminalIterator_isEnd");

  ASSERT_EQ(adaptor.injectFailure("getAllTerminals", 1, -52010), 0);
  std::vector<sysapi::TerminalAttributes> listing;
  EXPECT_EQ(failureOf([&] {
              sysapi::getTerminalNamesAndAttributesForDevice(&listing, kSlot3, {"isOwned"});
            }).code,
            -52010);
  // A different code from the one above, so the reset's error cannot be a leftover of the
  // listing's.
  ASSERT_EQ(adaptor.injectFailure("getAllTerminals", 1, -52011), 0);
  EXPECT_EQ(failureOf([] { sysapi::resetTerminal(kSlot3, "PFI0", "default"); }).code, -52011);

  EXPECT_EQ(adaptor.callCount("TerminalIterator_destroy"), destroyed);
  EXPECT_EQ(adaptor.callCount("TerminalIterator_isEnd"), walked);
  EXPECT_EQ(adaptor.misuseCount(nullptr), 0u);
}

TEST_F(Queries, FailedAttributeReadStillDestroysTheIterator) {
  // The only terminal lists normally but fails when isExternal is read, so the error arises while
  // an iterator is open.
  start(systemOf(Json::array({device(
      "Dev", {{"terminals", Json::array({terminal(
                                "T0", {{"attributeErrors", {{"isExternal", -52010}}}})})}})})));
  SimAdaptorControls adaptor;
  ASSERT_TRUE(adaptor.ready());
  const uint64_t listed = adaptor.callCount("getAllTerminals");
  const uint64_t destroyed = adaptor.callCount("TerminalIterator_destroy");
  std::vector<sysapi::TerminalAttributes> listing;
  EXPECT_EQ(failureOf([&] {
              sysapi::getTerminalNamesAndAttributesForDevice(&listing, deviceId("simra3", "Dev"),
                                                             {"isExternal"});
            }).code,
            -52010);
  // Compares the two increases with each other, not with 1, so the check holds however many
  // listings the query causes. Each iterator that was handed out must have been destroyed.
  EXPECT_EQ(adaptor.callCount("getAllTerminals") - listed,
            adaptor.callCount("TerminalIterator_destroy") - destroyed);
}

TEST_F(Queries, ResetTerminalMatchesAsciiCaseAndRefusesUnknownTerminals) {
  start(exampleSystem());
  SimAdaptorControls adaptor;
  ASSERT_TRUE(adaptor.ready());
  const uint64_t resets = adaptor.callCount("TerminalIterator_resetTerminal");
  // The lower-case spelling must find "AI/StartTrigger" and reset exactly one terminal.
  sysapi::resetTerminal(kSlot3, "ai/starttrigger", "default");
  EXPECT_EQ(adaptor.callCount("TerminalIterator_resetTerminal"), resets + 1);

  Failure unknown = failureOf([] { sysapi::resetTerminal(kSlot3, "PFI9", "default"); });
  EXPECT_EQ(unknown.code, -89129);
  EXPECT_EQ(unknown.payload["error_constant"], "errors::kErrorInvalidTerm");
  EXPECT_EQ(unknown.payload["line"], 910);
  // Still only the one earlier reset: the unknown name is refused without resetting any terminal.
  EXPECT_EQ(adaptor.callCount("TerminalIterator_resetTerminal"), resets + 1);
  EXPECT_EQ(adaptor.misuseCount(nullptr), 0u);
}

TEST_F(Queries, TerminalNamesFollowAliasesAndAsciiCase) {
  start(exampleSystem());
  // Corrects the case but keeps the alias, whereas the canonical query on the next line follows
  // the alias to its target. A terminal that is no alias, such as PFI1, is its own canonical name.
  EXPECT_EQ(sysapi::getTerminalName(kSlot3, "starttrigger"), "StartTrigger");
  EXPECT_EQ(sysapi::getCanonicalTerminalName(kSlot3, "STARTTRIGGER"), "AI/StartTrigger");
  EXPECT_EQ(sysapi::getCanonicalTerminalName(kSlot3, "pfi1"), "PFI1");
  EXPECT_TRUE(sysapi::hasTerminal(kSlot3, "ai/samplecLOCK"));
  // An unknown device is answered with false here, while the attribute listing throws -88717 for
  // the same id.
  EXPECT_FALSE(sysapi::hasTerminal("/nothing(here)", "PFI0"));
  // Only case is forgiven: a trailing blank makes it a different name.
  EXPECT_FALSE(sysapi::hasTerminal(kSlot3, "PFI0 "));
  EXPECT_TRUE(sysapi::getAllowBounceOff(deviceId("simra3", "PXI1Slot4"), "pfi1"));
  // Ownership belongs to the device and terminal together: the chassis owns its PXI_Trig0, the
  // slot does not own the one of the same name.
  EXPECT_TRUE(sysapi::isTerminalOwned(deviceId("simra3", "PXIChassis1"), "PXI_Trig0"));
  EXPECT_FALSE(sysapi::isTerminalOwned(kSlot3, "PXI_Trig0"));

  std::vector<std::string> trig = sysapi::getExternalTerminalsForBusType(kSlot3, "PXI_Trig");
  EXPECT_EQ(trig.size(), 8u);
  // A bus type the device does not have gives an empty list, not an error.
  EXPECT_TRUE(sysapi::getExternalTerminalsForBusType(kSlot3, "PXI_Nothing").empty());
  EXPECT_EQ(sysapi::getExternalTerminals(kSlot3).size(), 9u);
  EXPECT_EQ(
      sysapi::getTerminalsOnBusLine(deviceId("simra3", "PXIChassis1"), "PXI_Star", 3, "PXI_Star"),
      std::vector<std::string>{"PXI_Star3"});

  Failure missing = failureOf([] { sysapi::getTerminalName(kSlot3, "PFI7"); });
  EXPECT_EQ(missing.code, -89129);
  // The payload carries the name that was asked for, so a client can see which terminal was
  // missing.
  EXPECT_EQ(missing.payload["zusarn_debug"]["requestedTerminal"], "PFI7");
}

// The search reads the far ends of its legs in place; it must see what the
// two queries answer, in their order, from either end of a bus.
TEST_F(Queries, FarEndsOfABusReadInPlaceAnswerAsTheQueries) {
  // A second bus of the same type shares the chassis's line numbers.
  Json system = exampleSystem();
  system["devices"][0]["terminals"].push_back({{"name", "Other_Trig2"},
                                               {"isExternal", true},
                                               {"busType", "PXI_Trig"},
                                               {"busLine", 2},
                                               {"isOwned", true},
                                               {"busName", "PXI_Trig_Other"}});
  start(system);
  const std::string chassis = deviceId("simra3", "PXIChassis1");
  // Confirms that the terminal was added to the chassis, which relies on the chassis being the
  // first device of the example system.
  ASSERT_EQ(sysapi::getTerminalBusInfo(chassis, "Other_Trig2").busName, "PXI_Trig_Other");
  const zusarn::BusInfo slotLine = sysapi::getTerminalBusInfo(kSlot3, "PXI_Trig2");
  const zusarn::BusInfo chassisLine = sysapi::getTerminalBusInfo(chassis, "PXI_Trig2");
  ASSERT_FALSE(slotLine.busName.empty());
  struct Leg {
    std::string device;
    zusarn::BusInfo bus;
    // Whether the leg must visit something. Without it, two empty lists would agree and a leg that
    // reached nothing by mistake would pass.
    bool reachesTerminals;
  };
  // One leg from each end of the bus, then two dead ends: a line number without terminals, and a
  // bus name that no device has.
  const std::vector<Leg> legs = {
      {kSlot3, slotLine, true},
      {chassis, chassisLine, true},
      {chassis, {chassisLine.busType, chassisLine.busName, 99}, false},
      {kSlot3, {slotLine.busType, "NoSuchBus", slotLine.busLine}, false},
  };
  for (const Leg& leg : legs) {
    SCOPED_TRACE(leg.device + " " + leg.bus.busName + " " + std::to_string(leg.bus.busLine));
    std::vector<std::pair<std::string, std::string>> expected;
    for (const std::string& device :
         sysapi::queryBusDatabase(leg.device, leg.bus.busType, leg.bus.busName)) {
      for (const std::string& terminal : sysapi::getTerminalsOnBusLine(
               device, leg.bus.busType, leg.bus.busLine, leg.bus.busName)) {
        expected.emplace_back(device, terminal);
      }
    }
    std::vector<std::pair<std::string, std::string>> visited;
    // Taken only after the expected pairs are collected, because those queries take the discovery
    // lock themselves. It is released at the end of each pass, before the next leg's queries.
    const sysapi::SnapshotLock snapshot;
    sysapi::visitTerminalsAcrossBus(snapshot, leg.device, leg.bus.busType, leg.bus.busName,
                                    leg.bus.busLine,
                                    [&](const std::string& device, const std::string& terminal) {
                                      // Only copies the pair: while the snapshot is held, the
                                      // visitor must not run a query.
                                      visited.emplace_back(device, terminal);
                                    });
    // Compares ordered lists, so the order of devices and of terminals within a device must match
    // too.
    EXPECT_EQ(visited, expected);
    EXPECT_EQ(!visited.empty(), leg.reachesTerminals);
  }
}

}  // namespace
