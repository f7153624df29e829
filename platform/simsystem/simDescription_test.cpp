/*
 * Checks the description reader and the lookups on what it returns, mostly by parsing small JSON
 * texts written inside the tests. One test instead loads the file named by the SIMPXI_SYSTEM_FILE
 * macro, which the build has to define, so editing that file can break it. Accepted texts are
 * checked through the parsed structures, refused ones through the text of the DescriptionError.
 * The tests share no state and can run in any order.
 */
#include "simsystem/simDescription.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using zusarn::simsystem::AttributeValue;
using zusarn::simsystem::DescriptionError;
using zusarn::simsystem::parseSystemDescription;
using zusarn::simsystem::SystemDescription;

// The fixed part ends in a comma, so deviceMembers must hold at least one JSON member, with no
// comma at either end. The device is the first in its list, which is why error paths for these
// texts start with devices[0].
std::string oneDevice(const std::string& deviceMembers) {
  return R"({"devices":[{"deviceName":"D","adaptor":"libsimra3.so",)" + deviceMembers + "}]}";
}

TEST(SimDescription, ShippedChassisHasBusesSlotsAndTerminals) {
  SystemDescription system = zusarn::simsystem::loadSystemDescription(SIMPXI_SYSTEM_FILE);
  const auto* chassis = system.findDevice("PXIChassis1");
  ASSERT_NE(chassis, nullptr);
  // An ASSERT, because the lines below index the vector and must not run if it is shorter.
  ASSERT_EQ(chassis->providedBuses.size(), 3u);
  EXPECT_EQ(chassis->providedBuses[0].type, "PXI_Trig");
  EXPECT_EQ(chassis->providedBuses[1].type, "PXI_Star");
  EXPECT_EQ(chassis->providedBuses[2].type, "PXI_Star_Controller");
  for (int line = 0; line < 8; ++line) {
    const auto* terminal = chassis->findTerminal("PXI_Trig" + std::to_string(line));
    ASSERT_NE(terminal, nullptr) << line;
    EXPECT_TRUE(terminal->boolAttribute("isOwned"));
    EXPECT_EQ(terminal->attribute("busLine")->number, static_cast<uint32_t>(line));
  }
  int instruments = 0;
  for (const auto& device : system.devices) {
    // rfind with position 0 can match only at the start of the name, so this is a prefix test;
    // PXIChassis1 is skipped.
    if (device.deviceName.rfind("PXI1Slot", 0) != 0) continue;
    ++instruments;
    // Asked in lower case on purpose, so the lookup has to fold the name.
    const auto* trig = device.findTerminal("pxi_trig7");
    ASSERT_NE(trig, nullptr) << device.deviceName;
    // Instruments leave bus names to the bus database: exactly one trigger bus.
    EXPECT_EQ(device.busNameOf(*trig), "PXI_Trig");
  }
  // Without this count the loop would pass even if no device name had the prefix.
  EXPECT_GE(instruments, 3);
  ASSERT_NE(system.findDevice("PXI1Slot5"), nullptr);
  EXPECT_TRUE(system.findDevice("PXI1Slot5")->isPrivate);
  // The lookup returns the alias entry itself and doesn't follow it; the terminal it stands for is
  // reached through canonicalName.
  const auto* alias = system.findDevice("PXI1Slot3")->findTerminal("StartTrigger");
  ASSERT_NE(alias, nullptr);
  EXPECT_TRUE(alias->isAlias());
  EXPECT_EQ(alias->canonicalName(), "AI/StartTrigger");
}

// The third terminal, "pfi0", folds to the same name as "PFI0". Such a duplicate is accepted and
// keeps its place in the list, but a lookup by name doesn't reach it.
TEST(SimDescription, TerminalAttributesAreTypedAndDefaulted) {
  SystemDescription system = parseSystemDescription(oneDevice(R"(
    "terminals":[
      {"name":"PFI0"},
      {"name":"PXI_Trig3","isExternal":true,"busType":"PXI_Trig","busName":"T","busLine":3,
       "visibility":"public","vendorNote":"x","slotCount":2,"isFast":true,
       "attributeErrors":{"isAlias":-52002,"canonicalName":-52010}},
      {"name":"pfi0","isExternal":true}])"));
  const auto& device = system.devices.at(0);
  const auto& plain = device.terminals.at(0);
  // With no canonicalName given, a terminal is its own canonical terminal.
  EXPECT_EQ(plain.canonicalName(), "PFI0");
  // These four are present as false even when the JSON leaves them out, so asking for them gives a
  // value, not a null pointer.
  for (const char* name : {"isAlias", "isExternal", "isOwned", "allowBounceOff"}) {
    ASSERT_NE(plain.attribute(name), nullptr) << name;
    EXPECT_EQ(plain.attribute(name)->kind, AttributeValue::Kind::Bool) << name;
    EXPECT_FALSE(plain.attribute(name)->flag) << name;
  }
  // No default is made up here: hasBus takes a non-null busType to mean that the terminal sits on
  // a bus.
  EXPECT_EQ(plain.attribute("busType"), nullptr);
  EXPECT_EQ(plain.attribute("isMaskedOut"), nullptr);

  const auto& bus = device.terminals.at(1);
  EXPECT_EQ(bus.attribute("busLine")->kind, AttributeValue::Kind::U32);
  EXPECT_EQ(bus.attribute("busLine")->number, 3u);
  EXPECT_EQ(bus.stringAttribute("vendorNote"), "x");
  // Attributes outside the known set take their kind from the JSON value: 2 becomes U32, true
  // becomes Bool and "x" becomes String.
  EXPECT_EQ(bus.attribute("slotCount")->kind, AttributeValue::Kind::U32);
  EXPECT_TRUE(bus.boolAttribute("isFast"));
  EXPECT_EQ(bus.attributeErrors.at("isAlias"), -52002);
  EXPECT_EQ(bus.attributeErrors.at("canonicalName"), -52010);
  // The device lists no buses at all, so "T" can only come from the terminal's own busName.
  EXPECT_EQ(device.busNameOf(bus), "T");

  // Names match without regard to ASCII case; the first listed wins.
  EXPECT_EQ(device.findTerminal("pFi0"), &plain);
}

TEST(SimDescription, TerminalNamesFoldOnlyAsciiLetters) {
  SystemDescription system = parseSystemDescription(oneDevice(R"(
    "terminals":[{"name":"AI/Start_Trigger[0]"},{"name":"Été"},{"name":"x"}])"));
  const auto& device = system.devices.at(0);
  struct Case {
    const char* asked;
    int found;  // position, or -1
  };
  // The brackets matter: '[' is 0x5B and '{' is 0x7B, 0x20 apart just like 'A' and 'a', so folding
  // by setting that bit on every byte would wrongly match them. The escaped bytes are UTF-8: c3 89
  // is the capital É and c3 a9 the small é, and these must stay different while the plain T
  // between them folds.
  const Case cases[] = {
      {"ai/start_trigger[0]", 0},
      {"AI/START_TRIGGER[0]", 0},
      {"AI/Start_Trigger{0}", -1},
      {"ai/start_trigger[0] ", -1},
      {"\xc3\x89T\xc3\xa9", 1},
      {"\xc3\xa9t\xc3\xa9", -1},
      {"X", 2},
      {"", -1},
      {"y", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    const auto* terminal = device.findTerminal(c.asked);
    // The distance from the start of the vector is the position, so a hit on the wrong terminal
    // fails too.
    EXPECT_EQ(terminal ? terminal - device.terminals.data() : -1, c.found);
  }
  // A copy answers from its own terminals.
  zusarn::simsystem::Device copy = device;
  // This holds because the index stores positions, not pointers; pointers would still lead into
  // the original device's vector after the copy.
  EXPECT_EQ(copy.findTerminal("X"), &copy.terminals[2]);
}

TEST(SimDescription, ConnectionListsExpandToEveryPair) {
  SystemDescription system = parseSystemDescription(oneDevice(R"(
    "terminals":[{"name":"A"},{"name":"B"},{"name":"C"},{"name":"D"}],
    "connections":[{"from":["A","b"],"to":["C","D"],"cost":4,"cannotMeet":["inversionNeeded"],
                    "resources":["mux"]},
                   {"from":"C","to":"C"}])"));
  const auto& connections = system.devices.at(0).connections;
  // Two sources times two targets give four connections, in the order A-C, A-D, B-C, B-D, and the
  // single C-C entry makes the fifth.
  ASSERT_EQ(connections.size(), 5u);
  EXPECT_EQ(connections[1].from, "A");
  EXPECT_EQ(connections[1].to, "D");
  // The device's spelling is kept, whatever the connection wrote.
  EXPECT_EQ(connections[2].from, "B");
  // Index 3 is B-D, the last pair of the first entry, so cost and both lists must reach every pair
  // and not just the first.
  EXPECT_EQ(connections[3].cost, 4u);
  EXPECT_EQ(connections[3].cannotMeet, std::vector<std::string>{"inversionNeeded"});
  EXPECT_EQ(connections[3].resources, std::vector<std::string>{"mux"});
  // A connection from a terminal to itself is accepted.
  EXPECT_EQ(connections[4].from, connections[4].to);
}

TEST(SimDescription, BusNameComesFromTheOnlyBusOfItsType) {
  SystemDescription system = parseSystemDescription(R"({"devices":[
    {"deviceName":"one","adaptor":"a","connectedBuses":[{"type":"PXI_Star","name":"S"}],
     "terminals":[{"name":"Star","busType":"PXI_Star","busLine":2}]},
    {"deviceName":"two","adaptor":"a",
     "connectedBuses":[{"type":"PXI_Star","name":"S"},{"type":"PXI_Star","name":"S2"}],
     "terminals":[{"name":"Star","busType":"PXI_Star","busLine":2}]},
    {"deviceName":"provider","adaptor":"a","providedBuses":[{"type":"PXI_Star","name":"P"}],
     "terminals":[{"name":"Star","busType":"PXI_Star","busLine":2}]}]})");
  const auto& devices = system.devices;
  EXPECT_EQ(devices[0].busNameOf(devices[0].terminals[0]), "S");
  // Two buses of the same type leave the choice open, so the name stays empty and the first one is
  // not picked.
  EXPECT_EQ(devices[1].busNameOf(devices[1].terminals[0]), "");
  EXPECT_EQ(devices[2].busNameOf(devices[2].terminals[0]), "P");
}

struct BadDescription {
  const char* label;
  std::string text;
  // Only a fragment that what() must contain, so the rest of the message may be reworded freely.
  const char* where;
};

TEST(SimDescription, RefusesMalformedDescriptionsNamingTheMember) {
  // Some entries sit right on a limit: 4294967296 is 2^32, one more than an unsigned 32-bit line
  // can hold. The NUL entry doubles its backslash so that the JSON escape, not a raw zero byte,
  // reaches the parser. "alias to itself" gives no canonicalName, which then defaults to the
  // terminal's own name.
  const BadDescription cases[] = {
      {"not JSON", "{\"devices\":[", "not well-formed"},
      {"not an object", "[]", "description: must be an object"},
      {"no devices", "{}", "needs \"devices\""},
      {"unknown top member", R"({"devices":[],"extra":1})", "unknown member \"extra\""},
      {"unknown device member", oneDevice(R"("terminals":[],"slot":2)"), "devices[0]: unknown"},
      {"no adaptor", R"({"devices":[{"deviceName":"D","terminals":[]}]})", "needs \"adaptor\""},
      {"empty name", oneDevice(R"("terminals":[{"name":""}])"), "terminals[0].name"},
      {"NUL in name", oneDevice("\"terminals\":[{\"name\":\"a\\u0000b\"}]"), "NUL"},
      {"negative line", oneDevice(R"("terminals":[{"name":"T","busType":"X","busLine":-1}])"),
       "busLine: must be an unsigned 32-bit"},
      {"line too big",
       oneDevice(R"("terminals":[{"name":"T","busType":"X","busLine":4294967296}])"),
       "busLine: must be an unsigned 32-bit"},
      {"fractional line", oneDevice(R"("terminals":[{"name":"T","busType":"X","busLine":1.5}])"),
       "busLine"},
      {"bus without line", oneDevice(R"("terminals":[{"name":"T","busType":"X"}])"),
       "needs \"busLine\""},
      {"line without bus", oneDevice(R"("terminals":[{"name":"T","busLine":1}])"),
       "need \"busType\""},
      {"bool as string", oneDevice(R"("terminals":[{"name":"T","isOwned":"yes"}])"),
       "isOwned: must be true or false"},
      {"null attribute", oneDevice(R"("terminals":[{"name":"T","extra":null}])"), "extra"},
      {"positive error code",
       oneDevice(R"("terminals":[{"name":"T","attributeErrors":{"isAlias":5}}])"),
       "attributeErrors.isAlias"},
      {"alias to nothing",
       oneDevice(R"("terminals":[{"name":"T","isAlias":true,"canonicalName":"U"}])"), "alias"},
      {"alias to itself", oneDevice(R"("terminals":[{"name":"T","isAlias":true}])"), "alias"},
      {"connection to nowhere",
       oneDevice(R"("terminals":[{"name":"T"}],"connections":[{"from":"T","to":"U"}])"),
       "connections[0].to: no terminal \"U\""},
      {"empty from list",
       oneDevice(R"("terminals":[{"name":"T"}],"connections":[{"from":[],"to":"T"}])"),
       "connections[0].from"},
      {"bus without name", oneDevice(R"("terminals":[],"connectedBuses":[{"type":"X"}])"),
       "connectedBuses[0]"},
      {"device twice",
       R"({"devices":[{"deviceName":"D","adaptor":"a","terminals":[]},
                      {"deviceName":"D","adaptor":"b","terminals":[]}]})",
       "devices[1].deviceName"},
  };
  for (const auto& c : cases) {
    // Caught by hand because the message is checked as well as the type. An exception of another
    // type is not caught here and fails the test.
    try {
      parseSystemDescription(c.text);
      // Records the failure and carries on, so one accepted text doesn't hide the results of the
      // later cases.
      ADD_FAILURE() << c.label << ": accepted";
    } catch (const DescriptionError& error) {
      EXPECT_NE(std::string(error.what()).find(c.where), std::string::npos)
          << c.label << ": " << error.what();
    }
  }
}

TEST(SimDescription, MissingFileIsNamed) {
  try {
    zusarn::simsystem::loadSystemDescription("/nonexistent/system.json");
    FAIL() << "loaded";
  } catch (const DescriptionError& error) {
    // The path must appear in the message, so that whoever reads the error can tell which file was
    // meant.
    EXPECT_NE(std::string(error.what()).find("/nonexistent/system.json"), std::string::npos);
  }
}

}  // namespace
