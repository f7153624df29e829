// The multi-device search on the example system and on small systems built
// for one behaviour each.
#include <gtest/gtest.h>

#include "CommandRunner.h"
#include "tests/runnerHarness.h"

namespace {

using namespace runner_testing;

// A public device users name by its device name.
Json device(const std::string& name, Json members = Json::object()) {
  members["userVisibleName"] = name;
  return discovery_testing::device(name, std::move(members));
}
using discovery_testing::systemOf;
using discovery_testing::terminal;

Json busTerminal(const std::string& name, const std::string& type, uint32_t line,
                 Json extra = Json::object()) {
  extra["busType"] = type;
  extra["busName"] = type + "_bus";
  extra["busLine"] = line;
  extra["isExternal"] = true;
  return terminal(name, std::move(extra));
}

Json external(const std::string& name) { return terminal(name, Json{{"isExternal", true}}); }

Json connection(const Json& from, const Json& to, Json extra = Json::object()) {
  extra["from"] = from;
  extra["to"] = to;
  return extra;
}

Json bus(const std::string& type, const std::string& name) {
  return Json{{"type", type}, {"name", name}};
}

// A bus provider that passes line 0 of its bus along.
Json provider(const std::string& name, const std::string& type, Json extra = Json::object()) {
  Json line = busTerminal(name + "_line0", type, 0, Json{{"isOwned", true}});
  Json members{{"providedBuses", Json::array({bus(type, type + "_bus")})},
               {"terminals", Json::array({line})},
               {"connections", Json::array({connection(line["name"], line["name"], extra)})}};
  return device(name, members);
}

std::string segmentDevices(const zusarn::Route& route) {
  std::string names;
  for (const auto& segment : route.segments) names += segment->deviceName + ",";
  return names;
}

class SearchTest : public RunnerTest {};

TEST_F(SearchTest, ThreeSegmentsThroughTheChassisWithDisplayNames) {
  startExample();
  Session& s = session();
  const uint32_t ticket = calculate(s, "/PXI1Slot2/PFI0", "/PXI1Slot3/AI/StartTrigger");
  zusarn::Route* route = s->database()->getRoute(ticket);
  EXPECT_EQ(segmentDevices(*route), "PXI1Slot2,PXIChassis1,PXI1Slot3,");
  EXPECT_EQ(route->segments.front()->sourceTerminal, "PFI0");
  EXPECT_EQ(route->segments.back()->destination, "AI/StartTrigger");
  EXPECT_EQ(route->source.adaptor, route->segments.front()->adaptor);
  EXPECT_EQ(route->destination.adaptor, route->segments.back()->adaptor);
  // One call per device and level: every seed of a level had equal constraints.
  const std::map<std::string, int> expected = {
      {"PXI1Slot2", 1}, {"PXIChassis1", 1}, {"PXI1Slot3", 1}};
  EXPECT_EQ(sim.calculationsByDevice(), expected);
  // Every unused leg went back to its adaptor.
  EXPECT_EQ(sim.liveRoutes(), 3u);
  s->reserveAndProgramById(ticket);
  EXPECT_EQ(sim.doubleDrives(), 0);
}

TEST_F(SearchTest, UseTriggerBusTypeChoosesTheFirstLegsTerminals) {
  startExample();
  struct Case {
    const char* name;
    std::function<void(zusarn::AttributeList&)> add;
    size_t firstLegPossibilities;
    const char* firstLegEndPrefix;
  };
  const std::vector<Case> cases = {
      // The prefix decides: star and star-controller terminals both.
      {"PXI_Star_Controller",
       [](auto& l) { l.addString("useTriggerBusType", "PXI_Star_Controller"); }, 3, "PXI_Star"},
      {"PXI_Trig", [](auto& l) { l.addString("useTriggerBusType", "PXI_Trig"); }, 8, "PXI_Trig"},
      {"a bool is no bus type", [](auto& l) { l.addBool("useTriggerBusType", true); }, 11, "PXI_"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim.reset();
    Session s = openSession();
    auto set = attributes();
    c.add(set->optionalModifiers);
    const uint32_t ticket = s->calculateRoute("/PXI1Slot2/PFI0", "/PXI1Slot3/AI/StartTrigger", set);
    Json first;
    const Json journal = sim.journal();
    for (const Json& entry : journal) {
      if (entry["call"] == "calculateRoute") {
        first = entry;
        break;
      }
    }
    EXPECT_EQ(first["possibilities"], c.firstLegPossibilities);
    zusarn::Route* route = s->database()->getRoute(ticket);
    EXPECT_EQ(route->segments.front()->destination.rfind(c.firstLegEndPrefix, 0), 0u)
        << route->segments.front()->destination;
    s.handler->releaseAll();
  }
}

TEST_F(SearchTest, DeviceOnTheBusBeingResetFailsTheSearch) {
  startExample();
  Session& resetter = session();
  resetter->initiateDeviceReset("PXIChassis1");
  Session& s = session();
  CommandFailure failure =
      commandFailure([&] { calculate(s, "/PXI1Slot2/PFI0", "/PXI1Slot3/AI/StartTrigger"); });
  EXPECT_EQ(failure.code, -89130) << failure.payload.dump();
  resetter->completeDeviceReset("PXIChassis1");
  EXPECT_NO_THROW(calculate(s, "/PXI1Slot2/PFI0", "/PXI1Slot3/AI/StartTrigger"));
}

TEST_F(SearchTest, DemotionInsideTheSearchFailsItWithoutLosingALeg) {
  startExample();
  Session& s = session();
  // The second calculation is the chassis's: it demotes its own device
  // while the first leg's candidates wait.
  ASSERT_EQ(sim.injectDemotion("calculateRoute", 2, 100), 0);
  CommandFailure failure =
      commandFailure([&] { calculate(s, "/PXI1Slot2/PFI0", "/PXI1Slot3/AI/StartTrigger"); });
  EXPECT_EQ(failure.code, -89130) << failure.payload.dump();
  EXPECT_EQ(innermost(failure.payload)["file"], "CommandRunner");
  EXPECT_EQ(innermost(failure.payload)["zusarn_debug"]["deviceId"],
            discovery_testing::deviceId("simra3", "PXIChassis1"));
  EXPECT_EQ(sim.liveRoutes(), 0u);
  EXPECT_TRUE(s->routeTickets().empty());
  EXPECT_NO_THROW(calculate(s, "/PXI1Slot2/PFI0", "/PXI1Slot3/AI/StartTrigger"));
}

TEST_F(SearchTest, FirstLegFailures) {
  // A's only leg ends on a line of a bus type that A connects to no bus of,
  // so the line has no bus name.
  Json offBus = terminal("PFI1", Json{{"isExternal", true}, {"busType", "X"}, {"busLine", 0}});
  Json a = device("A", Json{{"terminals", Json::array({external("PFI0"), offBus})},
                            {"connections", Json::array({connection("PFI0", "PFI1")})}});
  start(systemOf(Json::array({a, device("B")})));
  struct Case {
    const char* source;
    const char* destination;
    bool forced;
    int32_t code;
    const char* constant;
  };
  const std::vector<Case> cases = {
      {"/A/PFI0", "/B/PFI0", false, -89125, "zusarn::errors::kErrorTrigLineNotFound"},
      {"/A/PFI0", "/A/PFI1", true, -89140, "zusarn::errors::kErrorTrigLineNotFoundSingleDevRoute"},
      {"/A/PFI1", "/B/PFI0", false, -89136, "zusarn::errors::kErrorRouteNotSupportedByHW"},
  };
  Session& s = session();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.constant);
    auto set = attributes();
    set->forceMultiDeviceRoute = c.forced;
    CommandFailure failure =
        commandFailure([&] { s->calculateRoute(c.source, c.destination, set); });
    EXPECT_EQ(failure.code, c.code);
    EXPECT_EQ(innermost(failure.payload)["error_constant"], c.constant) << failure.payload.dump();
  }
}

// A reaches line 0 of bus X through two terminals whose legs cost what the
// case says; the provider P passes the line to B.
Json costSystem(uint32_t costA, uint32_t costB) {
  Json a = device(
      "A", Json{{"connectedBuses", Json::array({bus("X", "X_bus")})},
                {"terminals", Json::array({external("PFI0"), busTerminal("LineA", "X", 0),
                                           busTerminal("LineB", "X", 0)})},
                {"connections", Json::array({connection("PFI0", "LineA", {{"cost", costA}}),
                                             connection("PFI0", "LineB", {{"cost", costB}})})}});
  Json b = device(
      "B", Json{{"connectedBuses", Json::array({bus("X", "X_bus")})},
                {"terminals", Json::array({busTerminal("B_line0", "X", 0), terminal("Out")})},
                {"connections", Json::array({connection("B_line0", "Out")})}});
  return systemOf(Json::array({a, provider("P", "X"), b}));
}

TEST_F(SearchTest, CostDecidesOnlyBetweenSeedsOnOneTerminal) {
  struct Case {
    uint32_t costA;
    uint32_t costB;
    const char* firstLegEnd;
  };
  for (const Case& c : {Case{5, 3, "LineB"}, Case{3, 5, "LineA"}, Case{3, 3, "LineA"}}) {
    SCOPED_TRACE(std::to_string(c.costA) + " " + std::to_string(c.costB));
    start(costSystem(c.costA, c.costB));
    sim.reset();
    {
      Session s = openSession();
      const uint32_t ticket = calculate(s, "/A/PFI0", "/B/Out");
      zusarn::Route* route = s->database()->getRoute(ticket);
      EXPECT_EQ(segmentDevices(*route), "A,P,B,");
      EXPECT_EQ(route->segments.front()->destination, c.firstLegEnd);
      // Both legs reached one seed, so P was asked once.
      EXPECT_EQ(sim.calculationsByDevice()["P"], 1);
      s.handler->releaseAll();
    }
    EXPECT_EQ(sim.liveRoutes(), 0u);
    zusarn::sysapi::shutdown();
    zusarn::sysapi::releaseInterfaces();
    started_ = false;
  }
}

// Three buses X1..X3 with providers P1..P3, bridges C1 (X1 to X2) and C2 (X2
// to X3), and B on all three, so that B appears at three levels. B cannot
// meet "x" on any way to Out. With aLineTwin, A has a second terminal "a1" on
// A1's line, whose name differs from A1's in letter case only.
Json ladderSystem(bool aAllowsBounce, bool thirdMeets = false, bool aLineTwin = false) {
  Json aTerminals = Json::array(
      {external("PFI0"), busTerminal("A1", "X1", 0, Json{{"allowBounceOff", aAllowsBounce}})});
  if (aLineTwin) aTerminals.push_back(busTerminal("a1", "X1", 0, Json{{"isExternal", false}}));
  Json a = device("A", Json{{"connectedBuses", Json::array({bus("X1", "X1_bus")})},
                            {"terminals", aTerminals},
                            {"connections", Json::array({connection("PFI0", "A1")})}});
  auto bridge = [](const std::string& name, const std::string& from, const std::string& to) {
    return device(
        name,
        Json{{"connectedBuses", Json::array({bus(from, from + "_bus"), bus(to, to + "_bus")})},
             {"terminals",
              Json::array({busTerminal(name + "in", from, 0), busTerminal(name + "out", to, 0)})},
             {"connections", Json::array({connection(name + "in", name + "out")})}});
  };
  Json b = device(
      "B",
      Json{
          {"connectedBuses",
           Json::array({bus("X1", "X1_bus"), bus("X2", "X2_bus"), bus("X3", "X3_bus")})},
          {"handledConstraints", Json::array({"x"})},
          {"terminals", Json::array({busTerminal("b1", "X1", 0), busTerminal("b2", "X2", 0),
                                     busTerminal("b3", "X3", 0), terminal("Out"), external("In")})},
          {"connections",
           Json::array(
               {connection(Json::array({"b1", "b2"}), "Out", {{"cannotMeet", Json::array({"x"})}}),
                connection("b3", "Out",
                           thirdMeets ? Json::object() : Json{{"cannotMeet", Json::array({"x"})}}),
                connection("In", "b1")})}});
  return systemOf(Json::array({a, provider("P1", "X1"), provider("P2", "X2"), provider("P3", "X3"),
                               bridge("C1", "X1", "X2"), bridge("C2", "X2", "X3"), b}));
}

TEST_F(SearchTest, DestinationHasThreeChancesAndTwoFailuresBetweenDevicesGiveMinus89139) {
  start(ladderSystem(false));
  struct Case {
    const char* source;
    int32_t code;
  };
  // On one device the first failure's code stays.
  for (const Case& c : {Case{"/A/PFI0", -89139}, Case{"/B/In", -89136}}) {
    SCOPED_TRACE(c.source);
    sim.reset();
    Session s = openSession();
    auto set = attributes();
    set->forceMultiDeviceRoute = true;
    set->destinationConstraints.addBool("x", true);
    CommandFailure failure = commandFailure([&] { s->calculateRoute(c.source, "/B/Out", set); });
    EXPECT_EQ(failure.code, c.code) << failure.payload.dump();
    EXPECT_EQ(innermost(failure.payload)["error_constant"], "errorToThrowWhenNoMoreSeeds");
    EXPECT_FALSE(innermost(failure.payload).contains("zusarn_debug"));
    s.handler->releaseAll();
    EXPECT_EQ(sim.liveRoutes(), 0u);
  }
  // B: three last-leg attempts and the expansions after the first two; the
  // group that failed a third time is not expanded. No retry for -89139.
  sim.reset();
  Session s = openSession();
  auto set = attributes();
  set->destinationConstraints.addBool("x", true);
  commandFailure([&] { s->calculateRoute("/A/PFI0", "/B/Out", set); });
  std::map<std::string, int> calls = sim.calculationsByDevice();
  EXPECT_EQ(calls["B"], 5);
  EXPECT_EQ(calls["P1"], 1);
  EXPECT_EQ(calls["P2"], 1);
  EXPECT_EQ(calls["P3"], 1);
  s.handler->releaseAll();
}

TEST_F(SearchTest, DestinationsThirdChanceCanStillMakeTheRoute) {
  start(ladderSystem(false, true));
  Session& s = session();
  auto set = attributes();
  set->destinationConstraints.addBool("x", true);
  const uint32_t ticket = s->calculateRoute("/A/PFI0", "/B/Out", set);
  zusarn::Route* route = s->database()->getRoute(ticket);
  EXPECT_EQ(segmentDevices(*route), "A,P1,C1,P2,C2,P3,B,");
  EXPECT_EQ(route->segments.back()->sourceTerminal, "b3");
  EXPECT_EQ(sim.liveRoutes(), 7u);
  s->reserveAndProgramById(ticket);
}

TEST_F(SearchTest, BounceRuleKeepsSignalsFromReturningUnlessTheTerminalAllowsIt) {
  struct Case {
    bool allow;
    bool twin;
    // A is asked again only for seeds that did not bounce.
    int calculationsOnA;
  };
  // A terminal whose name differs from the one the signal left by letter case
  // is another terminal: its seed does not bounce.
  for (const Case& c : {Case{false, false, 1}, Case{true, false, 2}, Case{false, true, 2}}) {
    SCOPED_TRACE(::testing::Message() << "allow " << c.allow << " twin " << c.twin);
    start(ladderSystem(c.allow, false, c.twin));
    sim.reset();
    {
      Session s = openSession();
      auto set = attributes();
      set->destinationConstraints.addBool("x", true);
      commandFailure([&] { s->calculateRoute("/A/PFI0", "/B/Out", set); });
      EXPECT_EQ(sim.calculationsByDevice()["A"], c.calculationsOnA);
      s.handler->releaseAll();
    }
    zusarn::sysapi::shutdown();
    zusarn::sysapi::releaseInterfaces();
    started_ = false;
  }
}

// A handles "y" and meets it on the way to line 1 but not on the way to line
// 0; P and B do not handle it, D does, so the constraint travels to D.
Json partitionSystem() {
  Json a =
      device("A", Json{{"connectedBuses", Json::array({bus("X", "X_bus")})},
                       {"handledConstraints", Json::array({"y"})},
                       {"terminals", Json::array({external("PFI0"), busTerminal("A0", "X", 0),
                                                  busTerminal("A1", "X", 1)})},
                       {"connections",
                        Json::array({connection("PFI0", "A0", {{"cannotMeet", Json::array({"y"})}}),
                                     connection("PFI0", "A1")})}});
  Json p = device(
      "P", Json{{"providedBuses", Json::array({bus("X", "X_bus")})},
                {"terminals", Json::array({busTerminal("P0", "X", 0, {{"isOwned", true}}),
                                           busTerminal("P1", "X", 1, {{"isOwned", true}})})},
                {"connections", Json::array({connection("P0", "P0"), connection("P1", "P1")})}});
  Json d =
      device("D", Json{{"connectedBuses", Json::array({bus("X", "X_bus")})},
                       {"handledConstraints", Json::array({"y"})},
                       {"terminals", Json::array({busTerminal("D0", "X", 0), terminal("Out")})},
                       {"connections", Json::array({connection("D0", "Out")})}});
  return systemOf(Json::array({a, p, d}));
}

TEST_F(SearchTest, OneCallPerGroupOfEqualConstraints) {
  start(partitionSystem());
  Session& s = session();
  auto set = attributes();
  set->constraints.addString("y", "1");
  const uint32_t ticket = s->calculateRoute("/A/PFI0", "/D/Out", set);
  EXPECT_EQ(segmentDevices(*s->database()->getRoute(ticket)), "A,P,D,");
  // P's two seeds differ in what is still to be met: one call each.
  const std::map<std::string, int> expected = {{"A", 1}, {"P", 2}, {"D", 1}};
  EXPECT_EQ(sim.calculationsByDevice(), expected);
}

// A's leg to line 0 leaves "y" unmet, its leg to line 1 meets it; only line 0
// leads on to D, which would meet "y" itself.
TEST_F(SearchTest, FirstLegsMustMeetTheSourceConstraintsOnTheSourceDevice) {
  start(partitionSystem());
  struct Case {
    const char* name;
    bool onSource;
    const char* devices;  // of the route, or null when there is none
  };
  for (const Case& c :
       {Case{"constraint", false, "A,P,D,"}, Case{"source constraint", true, nullptr}}) {
    SCOPED_TRACE(c.name);
    sim.reset();
    Session s = openSession();
    auto set = attributes();
    (c.onSource ? set->sourceConstraints : set->constraints).addString("y", "1");
    if (c.devices) {
      const uint32_t ticket = s->calculateRoute("/A/PFI0", "/D/Out", set);
      EXPECT_EQ(segmentDevices(*s->database()->getRoute(ticket)), c.devices);
    } else {
      CommandFailure failure = commandFailure([&] { s->calculateRoute("/A/PFI0", "/D/Out", set); });
      EXPECT_EQ(failure.code, -89125) << failure.payload.dump();
      EXPECT_EQ(sim.calculationsByDevice().count("D"), 0u);
    }
    s.handler->releaseAll();
    EXPECT_EQ(sim.liveRoutes(), 0u);
  }
}

// B's bus terminals are not its own: line 0 passes through, line 1 is driven
// from line 0. P provides both lines.
TEST_F(SearchTest, LastLegThatStartsWhereItEndsNeedsNoClaimOfTheLine) {
  Json a =
      device("A", Json{{"connectedBuses", Json::array({bus("X", "X_bus")})},
                       {"terminals", Json::array({external("PFI0"), busTerminal("LineA", "X", 0)})},
                       {"connections", Json::array({connection("PFI0", "LineA")})}});
  Json p = device(
      "P", Json{{"providedBuses", Json::array({bus("X", "X_bus")})},
                {"terminals", Json::array({busTerminal("P_line0", "X", 0, {{"isOwned", true}}),
                                           busTerminal("P_line1", "X", 1, {{"isOwned", true}})})},
                {"connections", Json::array({connection("P_line0", "P_line0"),
                                             connection("P_line1", "P_line1")})}});
  Json b = device("B", Json{{"connectedBuses", Json::array({bus("X", "X_bus")})},
                            {"terminals", Json::array({busTerminal("B_line0", "X", 0),
                                                       busTerminal("B_line1", "X", 1)})},
                            {"connections", Json::array({connection("B_line0", "B_line0"),
                                                         connection("B_line0", "B_line1")})}});
  start(systemOf(Json::array({a, p, b})));
  struct Case {
    const char* destination;
    const char* devices;
  };
  for (const Case& c : {Case{"/B/B_line0", "A,P,B,"}, Case{"/B/b_line1", "A,P,B,P,"}}) {
    SCOPED_TRACE(c.destination);
    Session& s = session();
    const uint32_t ticket = calculate(s, "/A/PFI0", c.destination);
    zusarn::Route* route = s->database()->getRoute(ticket);
    EXPECT_EQ(segmentDevices(*route), c.devices);
    EXPECT_EQ(route->destination.adaptor, (*std::next(route->segments.begin(), 2))->adaptor);
    s->reserveAndProgramById(ticket);
    s.handler->releaseAll();
  }
}

TEST_F(SearchTest, SeedWhoseConstraintsContradictTheDestinationsSitsOut) {
  start(partitionSystem());
  struct Case {
    const char* destinationValue;
    bool routed;
    int callsOnD;
  };
  // Sitting out, D is asked only to expand its seeds after the failed
  // choice, once in each of the two attempts; sent, it would be asked twice
  // more.
  for (const Case& c : {Case{"1", true, 1}, Case{"2", false, 2}}) {
    SCOPED_TRACE(c.destinationValue);
    sim.reset();
    Session s = openSession();
    auto set = attributes();
    set->constraints.addString("y", "1");
    set->destinationConstraints.addString("y", c.destinationValue);
    // Only the line-0 leg reaches D; its seed still has to meet "y"="1".
    if (c.routed) {
      EXPECT_NO_THROW(s->calculateRoute("/A/PFI0", "/D/Out", set));
    } else {
      commandFailure([&] { s->calculateRoute("/A/PFI0", "/D/Out", set); });
    }
    std::map<std::string, int> calls = sim.calculationsByDevice();
    EXPECT_EQ(calls["D"], c.callsOnD);
    s.handler->releaseAll();
    EXPECT_EQ(sim.liveRoutes(), 0u);
  }
}

TEST_F(SearchTest, BusClaimFailures) {
  // A drives a line of its bus and a line of a bus that nobody provides; V
  // speaks interface version 1.
  Json a = device(
      "A", Json{{"connectedBuses", Json::array({bus("X", "X_bus")})},
                {"terminals", Json::array({external("PFI0"), busTerminal("OnX", "X", 0),
                                           terminal("Stray", Json{{"isExternal", true},
                                                                  {"busType", "X"},
                                                                  {"busName", "Elsewhere"},
                                                                  {"busLine", 1}})})},
                {"connections", Json::array({connection("PFI0", Json::array({"OnX", "Stray"}))})}});
  Json v = discovery_testing::device(
      "V",
      Json{{"userVisibleName", "V"},
           {"terminals", Json::array({external("PFI0"), external("PFI1")})},
           {"connections", Json::array({connection("PFI0", "PFI1")})}},
      "simra1");
  start(systemOf(Json::array({a, provider("P", "X"), v})));
  Session& s = session();
  const uint32_t claimed = calculate(s, "/A/PFI0", "/A/OnX");
  EXPECT_EQ(segmentDevices(*s->database()->getRoute(claimed)), "A,P,");
  struct Case {
    const char* destination;
    int32_t code;
    const char* constant;
    const char* msg;
  };
  const std::vector<Case> cases = {
      // The bus the terminal names has nobody providing it.
      {"/A/Stray", -89110, "zusarn::kErrorBadParam",
       "There should be exactly one device that provides this bus!"},
      {"/V/PFI1", -52002, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination);
    const std::string source = std::string(c.destination).substr(0, 3) + "PFI0";
    CommandFailure failure = commandFailure([&] { calculate(s, source, c.destination); });
    EXPECT_EQ(failure.code, c.code) << failure.payload.dump();
    if (!c.constant) continue;
    Json inner = innermost(failure.payload);
    EXPECT_EQ(inner["error_constant"], c.constant) << failure.payload.dump();
    EXPECT_EQ(inner["zusarn_debug"]["msg"], c.msg);
    EXPECT_EQ(inner["zusarn_debug"]["deviceId"], discovery_testing::deviceId("simra3", "A"));
    EXPECT_EQ(inner["zusarn_debug"]["numProviders"], 0);
  }
  EXPECT_EQ(s->routeTickets().size(), 1u);
}

}  // namespace
