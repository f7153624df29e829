/*
 * Checks the exchange first piece by piece, with the writers and readers working on literal JSON,
 * then as whole calculations through a loaded adaptor library. Refusals go through thrownBy, which
 * makes code and payload comparable, and exact payload texts are compared in many places, line
 * numbers included. The calculation tests put replies or failures into the simulator, run
 * calculateRoute, and read from its journal which tickets came back. They empty that journal
 * first, so that it shows the calls of one step alone.
 */
#include "adaptorExchange.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "RoutingAdaptorWrapper.h"
#include "status/exception.h"

namespace {

namespace raw = zusarn::routingAdaptorWrapper;
using Json = nlohmann::json;
using Strings = std::vector<std::string>;
using zusarn::AttributeList;
using zusarn::HopRecord;
using zusarn::RouteSegment;
using zusarn::TypedAttribute;

// Gives the code and payload of the zuerr exception body throws, with an empty payload when there
// is no JSON. Code 0 and a marker text mean that nothing was thrown, so a missing refusal fails
// the comparison. Exceptions of other types pass through and fail the test.
template <typename Body>
std::pair<int32_t, std::string> thrownBy(Body body) {
  try {
    body();
  } catch (const zuerr::ExceptionBase& error) {
    return {error.status()->code, error.status()->json ? error.status()->json : ""};
  }
  return {0, "<nothing thrown>"};
}

// Writes each attribute as name=type:value, so a number and a string of the same name stay
// distinct: a=3:1 is the unsigned 1 and a=4:s the string s.
std::vector<std::string> describe(const AttributeList& list) {
  std::vector<std::string> out;
  for (const TypedAttribute* node = list.first(); node; node = list.next(node)) {
    std::string value = node->type == zusarn::kAttributeString ? node->stringValue
                        : node->type == zusarn::kAttributeBool
                            ? (node->boolValue() ? "true" : "false")
                            : std::to_string(node->scalarValue);
    out.push_back(node->name + "=" + std::to_string(node->type) + ":" + value);
  }
  return out;
}

TEST(ExchangeTextsTest, SeedsCarryOnlyTheHandledConstraints) {
  std::vector<char> buffer;
  AttributeList constraints;
  constraints.addBool("a", true);
  constraints.addString("b", "x");
  HopRecord seed;
  seed.terminal = "T";
  std::vector<HopRecord*> seeds{&seed};
  seed.constraints = &constraints;
  // Only "b" is handled, so "a" is left out of the text although the seed has it.
  EXPECT_EQ(
      std::string(raw::writeSeeds(seeds, {"b"}, buffer)),
      "[{\"terminal\":\"T\",\"cost\":0,\"srcDeviceToken\":\"\",\"constraints\":{\"b\":\"x\"}}]");

  AttributeList every;
  every.addBool("bool", false);
  // The lowest int64_t is written as a subtraction because 9223372036854775808 does not fit a long
  // long literal.
  every.addSigned("signed", -9223372036854775807ll - 1);
  every.addUnsigned("unsigned", 18446744073709551615ull);
  every.addString("string", "q\"\\\n");
  HopRecord second;
  second.terminal = "PXI_Trig\"1";
  second.cost = 4294967295u;
  second.srcDeviceToken = "hop";
  second.constraints = &every;
  HopRecord bare;  // no constraint list at all
  bare.terminal = "U";
  seeds = {&second, &bare};
  // The attributes come out in name order, "string" before "unsigned", though they were added the
  // other way round.
  EXPECT_EQ(std::string(raw::writeSeeds(seeds, {"bool", "signed", "unsigned", "string"}, buffer)),
            "[{\"terminal\":\"PXI_Trig\\\"1\",\"cost\":4294967295,\"srcDeviceToken\":\"hop\","
            "\"constraints\":{\"bool\":false,\"signed\":-9223372036854775808,"
            "\"string\":\"q\\\"\\\\\\n\",\"unsigned\":18446744073709551615}},"
            "{\"terminal\":\"U\",\"cost\":0,\"srcDeviceToken\":\"\",\"constraints\":{}}]");
  // The buffer still holds the two seeds' text; an empty list must leave just [].
  EXPECT_EQ(std::string(raw::writeSeeds({}, {}, buffer)), "[]");
}

TEST(ExchangeTextsTest, LongTextsGrowTheirBuffersAndShortOnesReuseThem) {
  std::vector<char> buffer;
  std::vector<HopRecord> records(40);
  std::vector<HopRecord*> seeds;
  Json expected = Json::array();
  // The records were created up front and the vector does not grow here, so the pointers kept in
  // seeds stay valid.
  for (size_t i = 0; i < records.size(); ++i) {
    records[i].terminal = "Terminal" + std::to_string(i);
    records[i].cost = static_cast<uint32_t>(i);
    seeds.push_back(&records[i]);
    expected.push_back(Json{{"terminal", records[i].terminal},
                            {"cost", i},
                            {"srcDeviceToken", ""},
                            {"constraints", Json::object()}});
  }
  // One seed takes about 70 characters, 40 of them about 2900, so the buffer doubles from 256 to
  // at least 4096 while seeds are being written. A position left in the old storage would spoil
  // the text. Parsing it makes the order of members irrelevant.
  EXPECT_EQ(Json::parse(std::string(raw::writeSeeds(seeds, {}, buffer))), expected);

  std::vector<std::string> names;
  std::vector<const char*> destinations;
  for (int i = 0; i < 60; ++i) names.push_back("PXI_Trig" + std::to_string(i));
  // Taken in a second loop, once names is complete: growing names could move the strings and leave
  // earlier pointers dangling.
  for (const std::string& name : names) destinations.push_back(name.c_str());
  destinations.push_back(nullptr);
  EXPECT_EQ(Json::parse(raw::writeDestinations(destinations.data(), buffer)), Json(names));
  // The buffer comes from the longer seeds text, so this is the size the short texts below must
  // leave alone.
  const size_t grown = buffer.size();
  EXPECT_GT(grown, 256u);

  // A shorter text in the grown buffer leaves nothing of the longer one.
  const char* one[] = {"PXI_Trig0", nullptr};
  EXPECT_EQ(std::string(raw::writeDestinations(one, buffer)), "[\"PXI_Trig0\"]");
  EXPECT_EQ(std::string(raw::writeSeeds({&records[0]}, {}, buffer)),
            "[{\"terminal\":\"Terminal0\",\"cost\":0,\"srcDeviceToken\":\"\",\"constraints\":{}}]");
  // Equal sizes show that the buffer was neither grown nor cut back to 256 for the short texts.
  EXPECT_EQ(buffer.size(), grown);
}

TEST(ExchangeTextsTest, DestinationsAndResources) {
  std::vector<char> buffer;
  const char* destinations[] = {"PXI_Trig0", "a\"b", nullptr};
  EXPECT_EQ(std::string(raw::writeDestinations(destinations, buffer)),
            "[\"PXI_Trig0\",\"a\\\"b\"]");
  // A list with nothing but its terminator is the empty list.
  const char* none[] = {nullptr};
  EXPECT_EQ(std::string(raw::writeDestinations(none, buffer)), "[]");

  AttributeList required, optional;
  // Both lists are empty, so neither member appears, not even as an empty object.
  EXPECT_EQ(std::string(raw::writeResources(required, optional, buffer)), "{}");
  required.addBool("m", true);
  EXPECT_EQ(std::string(raw::writeResources(required, optional, buffer)),
            "{\"required\":{\"m\":true}}");
  optional.addString("useTriggerBusType", "PXI_Trig");
  optional.addBool("calculateIgnoresReservations", true);
  // The same buffer is used for each text, and the optional attributes come out in name order, not
  // in the order they were added.
  EXPECT_EQ(std::string(raw::writeResources(required, optional, buffer)),
            "{\"required\":{\"m\":true},\"optional\":{\"calculateIgnoresReservations\":true,"
            "\"useTriggerBusType\":\"PXI_Trig\"}}");
  AttributeList noRequired;
  EXPECT_EQ(std::string(raw::writeResources(noRequired, optional, buffer)),
            "{\"optional\":{\"calculateIgnoresReservations\":true,"
            "\"useTriggerBusType\":\"PXI_Trig\"}}");
}

TEST(PossibilityReaderTest, MembersAreReadByNameAndType) {
  struct Case {
    const char* name;
    const char* text;
    uint32_t ticket, cost, seedIndex;
    const char* destination;
    Strings unmet;
  };
  // The second ticket, 2, replaces 1, while both constraints named "a" are kept. 2e1 is read as
  // 20. Among the constraint values null, the object and the list are dropped, -1 does not fit an
  // unsigned number and stays 0, and the escaped quote is kept as written. The ticket 99 inside
  // "extra" must not count, nor "Ticket" with a capital.
  const Case cases[] = {
      {"all members",
       "{\"ticket\":7,\"cost\":3,\"indexOfStartingSeed\":0,\"destination\":\"T2\","
       "\"constraints\":{\"inversionNeeded\":true}}",
       7,
       3,
       0,
       "T2",
       {"inversionNeeded=1:true"}},
      {"none", "{}", 0, 0, 0, "", {}},
      {"later ones overwrite, constraints add up",
       "{\"ticket\":1,\"constraints\":{\"a\":1},\"ticket\":2,\"destination\":\"x\","
       "\"destination\":\"y\",\"constraints\":{\"a\":\"s\"}}",
       2,
       0,
       0,
       "y",
       {"a=3:1", "a=4:s"}},
      {"fraction truncated, exponent read", "{\"ticket\":3.9,\"cost\":2e1}", 3, 20, 0, "", {}},
      {"constraint values",
       "{\"constraints\":{\"n\":null,\"o\":{\"x\":1},\"l\":[1],\"f\":false,"
       "\"big\":18446744073709551615,\"neg\":-1,\"esc\":\"a\\\"b\"}}",
       0,
       0,
       0,
       "",
       {"big=3:18446744073709551615", "esc=4:a\\\"b", "f=1:false", "neg=3:0"}},
      {"unknown members stepped over",
       "{\"extra\":{\"ticket\":99,\"deep\":[{}]},\"Ticket\":5,\"ticket\":8}",
       8,
       0,
       0,
       "",
       {}},
      {"escaped names are not decoded", "{\"tick\\u0065t\":4,\"ticket\":1}", 1, 0, 0, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Text behind the object shows where the reader stops: it must return the position of the
    // comma and not read on.
    const std::string text = std::string(c.text) + ",[]";
    // A new segment for each case, because absent members keep the value they had and constraints
    // add up.
    RouteSegment segment;
    const char* after = zusarn::SarnUtils::parsePossibility(text.c_str(), segment);
    ASSERT_NE(after, nullptr);
    EXPECT_STREQ(after, ",[]");
    EXPECT_EQ(segment.ticket, c.ticket);
    EXPECT_EQ(segment.cost, c.cost);
    EXPECT_EQ(segment.indexOfStartingSeed, c.seedIndex);
    EXPECT_EQ(segment.destination, c.destination);
    EXPECT_EQ(describe(segment.unmetConstraints), c.unmet);
  }
}

TEST(PossibilityReaderTest, MistypedMembersAreRefusedWithThePossibilitysText) {
  struct Case {
    const char* text;
    int line;
    const char* message;
    const char* json;
  };
  // Line and message go together per member. A number that does not convert, such as -1, is
  // refused like a string. The last text is cut off and so no JSON value, which is why the payload
  // carries it as a quoted string while the others appear as objects.
  const Case cases[] = {
      {"{\"ticket\":\"7\"}", 852, "ticket must be a number", "{\"ticket\":\"7\"}"},
      {"{\"ticket\":-1}", 852, "ticket must be a number", "{\"ticket\":-1}"},
      {"{\"cost\":\"3\"}", 864, "cost must be a number", "{\"cost\":\"3\"}"},
      {"{\"indexOfStartingSeed\":null}", 876, "indexOfStartingSeed must be a number",
       "{\"indexOfStartingSeed\":null}"},
      {"{\"destination\":5}", 888, "destination must be a string", "{\"destination\":5}"},
      {"{\"constraints\":[\"a\"]}", 900, "constraints must be an object",
       "{\"constraints\":[\"a\"]}"},
      {"{\"ticket\":1,\"cost\":", 845, "possibility is not well-formed JSON",
       "\"{\\\"ticket\\\":1,\\\"cost\\\":\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    RouteSegment segment;
    auto thrown = thrownBy([&] { zusarn::SarnUtils::parsePossibility(c.text, segment); });
    EXPECT_EQ(thrown.first, -52005);
    // Compared as a whole text, so the order of the payload's members counts too.
    EXPECT_EQ(
        thrown.second,
        "{\"error_constant\":\"zuorsaerr_invalidParameter\",\"file\":\"SarnUtils\",\"line\":" +
            std::to_string(c.line) + ",\"component\":\"zusarn\",\"zusarn_debug\":{\"msg\":\"" +
            c.message + "\",\"json\":" + c.json + "}}");
  }
}

TEST(FieldReaderTest, PresentAbsentAndMistyped) {
  JsonzToken token;
  // The last argument says whether the field may be absent. The token gives the string without its
  // quotes.
  EXPECT_TRUE(zusarn::SarnUtils::getField("{\"a\":\"x\"}", "a", jsonz_typeString, &token, false));
  EXPECT_EQ(std::string(token.start, token.length), "x");
  // An absent field that may be absent is reported by the result alone; with false as the last
  // argument the same call throws.
  EXPECT_FALSE(zusarn::SarnUtils::getField("{\"a\":1}", "b", jsonz_typeNumber, &token, true));
  auto missing = thrownBy(
      [&] { zusarn::SarnUtils::getField("{\"a\":1}", "b", jsonz_typeNumber, &token, false); });
  EXPECT_EQ(
      missing.second,
      "{\"error_constant\":\"zuorsaerr_invalidParameter\",\"file\":\"SarnUtils\",\"line\":267,"
      "\"component\":\"zusarn\",\"zusarn_debug\":\"json didn't contain a required field\","
      "\"zusarn_debug_missing_field_name\":\"b\"}");
  // The last argument excuses absence, not a wrong type: the field is there as a number, so asking
  // for a string throws even with true.
  auto mistyped = thrownBy(
      [&] { zusarn::SarnUtils::getField("{\"a\":1}", "a", jsonz_typeString, &token, true); });
  EXPECT_EQ(
      mistyped.second,
      "{\"error_constant\":\"zuorsaerr_invalidParameter\",\"file\":\"SarnUtils\",\"line\":276,"
      "\"component\":\"zusarn\",\"zusarn_debug\":\"field value is of incorrect type\","
      "\"zusarn_debug_field_name\":\"a\"}");
}

TEST(ParseConflictsTest, KeysInOrderAndMalformedElementsRefused) {
  std::vector<zusarn::RouteRef> keys;
  // The first element holds the largest values both fields can take. The second has its members in
  // the other order, a ticket of 0, which still counts as present, and a nested ticket that must
  // be ignored.
  zusarn::SarnUtils::parseConflicts(
      "[{\"sessionId\":18446744073709551615,\"ticket\":4294967295},"
      "{\"other\":[1,{\"ticket\":\"no\"}],\"ticket\":0,\"sessionId\":1}]",
      "ra", keys);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_TRUE((keys[0] == zusarn::RouteRef{"ra", 18446744073709551615ull, 4294967295u}));
  EXPECT_TRUE((keys[1] == zusarn::RouteRef{"ra", 1, 0}));

  struct Case {
    const char* text;
    int line;
    const char* message;
    const char* json;  // how the text appears in the payload
    size_t keysBefore;
  };
  // In the first case the second element lacks its sessionId, and the key of the first has been
  // appended by then. The payload quotes the whole reply, not just the bad element. The last reply
  // is cut off, so its element is refused as no object and the text appears as a quoted string.
  const Case cases[] = {
      {"[{\"sessionId\":5,\"ticket\":9},{\"ticket\":1}]", 1255,
       "sessionId and ticket must be found", "[{\"sessionId\":5,\"ticket\":9},{\"ticket\":1}]", 1},
      {"[7]", 1210, "conflict must be an object", "[7]", 0},
      {"[{\"sessionId\":true,\"ticket\":1}]", 1232, "sessionId must be a number",
       "[{\"sessionId\":true,\"ticket\":1}]", 0},
      {"[{\"sessionId\":1,\"ticket\":-1}]", 1244, "ticket must be a number",
       "[{\"sessionId\":1,\"ticket\":-1}]", 0},
      {"[{\"sessionId\":1,\"ticket\":1", 1210, "conflict must be an object",
       "\"[{\\\"sessionId\\\":1,\\\"ticket\\\":1\"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<zusarn::RouteRef> read;
    auto thrown = thrownBy([&] { zusarn::SarnUtils::parseConflicts(c.text, "ra", read); });
    EXPECT_EQ(thrown.first, -52005);
    EXPECT_EQ(thrown.second,
              "{\"error_constant\":\"zuorsaerr_invalidParameter\",\"file\":\"SarnUtils\","
              "\"line\":" +
                  std::to_string(c.line) +
                  ",\"component\":\"zusarn\",\"zusarn_debug\":{\"msg\":\"" + c.message +
                  "\",\"json\":" + c.json + "}}");
    // Keys read before the refusal stay in the list, so a caller must not take its contents for a
    // complete reply.
    EXPECT_EQ(read.size(), c.keysBefore);
  }
}

TEST(CopyJsonCompoundTest, CompleteCompoundOrRefusal) {
  // Copying ends at the bracket that closes the first one; the inner ] and the text behind the
  // compound do not matter.
  EXPECT_EQ(raw::copyJsonCompound("{\"a\":[1]} tail"), "{\"a\":[1]}");
  EXPECT_EQ(raw::copyJsonCompound("[1,2],3"), "[1,2]");
  auto thrown = thrownBy([] { raw::copyJsonCompound("[1,"); });
  EXPECT_EQ(thrown.first, -52005);
  EXPECT_EQ(thrown.second,
            "{\"error_constant\":\"nZUORSAS100::tStatus::kInvalidParameter\","
            "\"file\":\"lua-c/RoutingAdaptorWrapper\",\"line\":310,\"component\":\"zusarn\","
            "\"zusarn_debug\":{\"msg\":\"jsonz failed to find the end of a compound\","
            "\"json\":\"[1,\"}}");
}

// The exchange against the simulated PXI adaptor's real library.
const std::string kLibrary = std::string(SIMRA_LIBRARY_DIR) + "/libsimra3.so";

// Reaches the simulator's test functions by name with dlsym. A library file is loaded once per
// process, so these functions act on the same state as the calls made through the wrapper. A
// library that did not load leaves the pointers null, which ready() reports.
struct Simulator {
  Simulator() {
    handle = dlopen(kLibrary.c_str(), RTLD_NOW);
    if (!handle) return;
    setDescriptionPath =
        reinterpret_cast<void (*)(const char*)>(dlsym(handle, "simra_test_setDescriptionPath"));
    reset = reinterpret_cast<void (*)()>(dlsym(handle, "simra_test_reset"));
    misuseCount =
        reinterpret_cast<uint64_t (*)(const char*)>(dlsym(handle, "simra_test_misuseCount"));
    journalText = reinterpret_cast<size_t (*)(char*, size_t)>(dlsym(handle, "simra_test_journal"));
    injectReply = reinterpret_cast<int (*)(const char*, uint32_t, const char*)>(
        dlsym(handle, "simra_test_injectReply"));
    injectFailure = reinterpret_cast<int (*)(const char*, uint32_t, int32_t)>(
        dlsym(handle, "simra_test_injectFailure"));
  }
  ~Simulator() {
    // dlclose gives up this struct's own reference; the library stays loaded while another one is
    // open.
    if (handle) dlclose(handle);
  }
  bool ready() const {
    return handle && setDescriptionPath && reset && misuseCount && journalText && injectReply &&
           injectFailure;
  }
  // The tickets of every destroyRoute since the last reset, in order.
  std::vector<uint32_t> destroyed() {
    // The first call, with no buffer, only asks for the length. One byte is added for the
    // terminator, and c_str() below makes the parser stop there.
    std::string text(journalText(nullptr, 0) + 1, '\0');
    journalText(&text[0], text.size());
    std::vector<uint32_t> tickets;
    for (const Json& entry : Json::parse(text.c_str())) {
      // Journal entries of other calls are skipped, and repeated tickets are kept, so a ticket
      // given back twice shows up twice.
      if (entry["call"] == "destroyRoute") tickets.push_back(entry["ticket"].get<uint32_t>());
    }
    return tickets;
  }

  void* handle = nullptr;
  void (*setDescriptionPath)(const char*) = nullptr;
  void (*reset)() = nullptr;
  uint64_t (*misuseCount)(const char*) = nullptr;
  size_t (*journalText)(char*, size_t) = nullptr;
  int (*injectReply)(const char*, uint32_t, const char*) = nullptr;
  int (*injectFailure)(const char*, uint32_t, int32_t) = nullptr;
};

class CalculateRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test's body from running with null function pointers.
    ASSERT_TRUE(simulator.ready()) << dlerror();
    simulator.setDescriptionPath(SIMPXI_SYSTEM_FILE);
    simulator.reset();
    adaptor = raw::RoutingAdaptorWrapper::create(kLibrary, "PXI1Slot3");
    // One constraint the adaptor does not handle and one it does, so that a calculation has
    // something to report as unmet and something to pass on.
    constraints.addBool("needsInversionCheck", true);
    constraints.addBool(zusarn::kInversionNeeded, false);
    seed.terminal = "PFI0";
    seed.constraints = &constraints;
    other.terminal = "PFI1";
    // Two seeds make 2 the first index that is out of range.
    seeds = {&seed, &other};
  }
  void TearDown() override {
    // A session ending with live routes counts as misuse: every ticket went
    // back exactly once.
    out.clear();
    // The segments above must be gone before this, as deleting them gives their tickets back
    // through the adaptor.
    adaptor.reset();
    EXPECT_EQ(simulator.misuseCount(nullptr), 0u);
  }
  int32_t calculate(const char* destination = "PXI_Trig1") {
    const char* destinations[] = {destination, nullptr};
    return raw::calculateRoute(*adaptor, seeds, destinations, none, none, out);
  }

  // Declared before the wrapper and the segments, so it is destroyed after them and its handle on
  // the library is closed last.
  Simulator simulator;
  raw::WrapperPtr adaptor;
  AttributeList constraints;
  AttributeList none;
  HopRecord seed;
  HopRecord other;
  std::vector<HopRecord*> seeds;
  zusarn::SegmentList out;
};

TEST_F(CalculateRouteTest, PossibilitiesBecomeSegmentsWithSeedAdaptorAndUnhandledConstraints) {
  // With a single seed, a single possibility is expected for the one destination.
  seeds = {&seed};
  calculate();
  ASSERT_EQ(out.size(), 1u);
  const RouteSegment& segment = *out.front();
  EXPECT_EQ(segment.adaptor, adaptor.get());
  EXPECT_EQ(segment.destination, "PXI_Trig1");
  EXPECT_EQ(segment.indexOfStartingSeed, 0u);
  EXPECT_EQ(segment.seed, &seed);
  // The adaptor handles inversionNeeded itself; the other constraint it never
  // saw, so it is unmet.
  EXPECT_EQ(describe(segment.unmetConstraints), (Strings{"needsInversionCheck=1:true"}));
  // The names the seed referred to were a local of calculateRoute, so the pointer must be null
  // after a successful calculation as well.
  EXPECT_EQ(seed.handledConstraints, nullptr);
  const uint32_t ticket = segment.ticket;
  // Empties the journal, so that the list below holds just what out.clear() caused: the segment
  // has its adaptor now and gives its ticket back when deleted.
  simulator.reset();
  out.clear();
  EXPECT_EQ(simulator.destroyed(), (std::vector<uint32_t>{ticket}));
}

TEST_F(CalculateRouteTest, EmptyReplyGivesNoSegments) {
  // An empty list of possibilities is a valid answer, unlike no reply at all: the result is
  // returned and nothing is thrown.
  ASSERT_EQ(simulator.injectReply("calculateRoute", 1, "[]"), 0);
  EXPECT_EQ(calculate(), 0);
  EXPECT_TRUE(out.empty());
}

TEST_F(CalculateRouteTest, RefusedRepliesGiveEveryTicketBackOnce) {
  struct Case {
    const char* reply;
    const char* message;
    std::vector<uint32_t> givenBack;
  };
  // Tickets come back whether or not their possibility was read. 9001 had already become a
  // segment, 9002 was refused midway, and 9003 stands behind the 5 that ended the reading. 9004
  // was read in full and failed the index test, as there are two seeds. Of 9007 and 9008 in one
  // object the last counts, as it does for the reader.
  const Case cases[] = {
      {"[{\"ticket\":9001},{\"ticket\":9002,\"cost\":\"3\"}]",
       "cost must be a number",
       {9001, 9002}},
      {"[5,{\"ticket\":9003}]", "possibility must be an object", {9003}},
      {"[{\"ticket\":9004,\"indexOfStartingSeed\":2}]",
       "indexOfStartingSeed is out of range",
       {9004}},
      {"[{\"ticket\":9005},{\"ticket\":9006,\"constraints\":true}]",
       "constraints must be an object",
       {9005, 9006}},
      {"[{\"ticket\":9007,\"ticket\":9008,\"cost\":{}}]", "cost must be a number", {9008}},
  };
  // Stands for the result of an earlier calculation. It has no adaptor, so deleting it in TearDown
  // gives no ticket back.
  auto earlier = std::make_unique<RouteSegment>();
  earlier->ticket = 1;
  out.push_back(std::move(earlier));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    // Starts the journal anew, so destroyed() lists the tickets of this case alone.
    simulator.reset();
    ASSERT_EQ(simulator.injectReply("calculateRoute", 1, c.reply), 0);
    auto thrown = thrownBy([&] { calculate(); });
    EXPECT_EQ(thrown.first, -52005);
    EXPECT_NE(thrown.second.find(c.message), std::string::npos) << thrown.second;
    // Equality of the lists checks the order and that no ticket came back twice, once through a
    // deleted segment and once through giveBackTickets.
    EXPECT_EQ(simulator.destroyed(), c.givenBack);
    EXPECT_EQ(out.size(), 1u) << "the caller's list is left as it was";
    EXPECT_EQ(seed.handledConstraints, nullptr);
  }
  EXPECT_EQ(simulator.misuseCount(nullptr), 0u);
}

TEST_F(CalculateRouteTest, AdaptorFailurePassesUnchanged) {
  // The adaptor itself fails, so there is no reply to read and no ticket to give back.
  ASSERT_EQ(simulator.injectFailure("calculateRoute", 1, -89136), 0);
  auto thrown = thrownBy([&] { calculate(); });
  EXPECT_EQ(thrown.first, -89136);
  Json payload = Json::parse(thrown.second);
  // The payload must be the adaptor's own; this file name would mean that the daemon had put its
  // own error in its place.
  EXPECT_NE(payload.value("file", ""), "lua-c/RoutingAdaptorWrapper") << thrown.second;
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(seed.handledConstraints, nullptr);
}

TEST(CalculateRouteWithoutReplyTest, SuccessWithoutAReplyIsAnAdaptorError) {
  // This library's calculateRoute succeeds but leaves the reply text null, so the refusal comes
  // before any parsing.
  raw::WrapperPtr adaptor = raw::RoutingAdaptorWrapper::create(NULLREPLYRA_LIBRARY, "Dev1");
  HopRecord seed;
  seed.terminal = "PFI0";
  std::vector<HopRecord*> seeds{&seed};
  const char* destinations[] = {"PFI1", nullptr};
  AttributeList none;
  zusarn::SegmentList out;
  auto thrown =
      thrownBy([&] { raw::calculateRoute(*adaptor, seeds, destinations, none, none, out); });
  EXPECT_EQ(thrown.first, -52005);
  // The debug member has a message but no "json", as there is no reply to quote.
  EXPECT_EQ(thrown.second,
            "{\"error_constant\":\"zuorsaerr_invalidParameter\","
            "\"file\":\"lua-c/RoutingAdaptorWrapper\",\"line\":690,\"component\":\"zusarn\","
            "\"zusarn_debug\":{\"msg\":\"calculateRoute succeeded without a reply\"}}");
  EXPECT_TRUE(out.empty());
  // The seed was tied to the handled names before the call, so the exception must have released
  // it.
  EXPECT_EQ(seed.handledConstraints, nullptr);
}

}  // namespace
