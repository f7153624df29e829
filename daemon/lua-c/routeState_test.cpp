// The route state machine and segment deletion against the simulated PXI
// adaptor's real library: its journal shows every adaptor call in order, and
// its misuse counters catch a protocol the daemon gets wrong.
#include "routeState.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "RoutingAdaptorWrapper.h"
#include "adaptorExchange.h"
#include "status/exception.h"

// Allocation failure injection: with a countdown armed on this thread, the
// countdown-th allocation made outside an adaptor call throws std::bad_alloc.
namespace {
// A value of zero or below means off. Being per thread, the countdown is not touched by
// allocations that other threads make.
thread_local long t_failCountdown = -1;

// Serves the operator new forms replaced below. An allocation counts only while the countdown is
// armed and no adaptor call is active; armed with 3, two such allocations succeed and the third
// throws.
void* allocate(std::size_t size) {
  if (t_failCountdown > 0 && !zusarn::routingAdaptorWrapper::AdaptorCall::active() &&
      --t_failCountdown == 0) {
    // One arming gives one failure, so the rollback that follows can allocate again.
    t_failCountdown = -1;
    throw std::bad_alloc();
  }
  // malloc may return null for size 0, but operator new must return a real pointer, so one byte is
  // asked for.
  void* block = std::malloc(size ? size : 1);
  if (!block) throw std::bad_alloc();
  return block;
}
}  // namespace

// These replace the global operators for the whole test program, so the code under test allocates
// through them too. Memory comes from malloc in each form, which is why each delete below must use
// free.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }

namespace {

using Json = nlohmann::json;
using Strings = std::vector<std::string>;
using zusarn::Route;
using zusarn::RouteDatabase;
using zusarn::RouteSegment;
using zusarn::routingAdaptorWrapper::RoutingAdaptorWrapper;
using zusarn::routingAdaptorWrapper::WrapperPtr;

const std::string kLibrary = std::string(SIMRA_LIBRARY_DIR) + "/libsimra3.so";

// The simulator's test controls, reached through the same loaded library.
struct Simulator {
  // Does not throw when the library cannot be loaded: the pointers stay null, ready returns false
  // and SetUp fails the test with the dlerror text.
  Simulator() {
    handle = dlopen(kLibrary.c_str(), RTLD_NOW);
    if (!handle) return;
    bind(setDescriptionPath, "simra_test_setDescriptionPath");
    bind(reset, "simra_test_reset");
    bind(misuseCount, "simra_test_misuseCount");
    bind(journalText, "simra_test_journal");
    bind(state, "simra_test_state");
    bind(injectFailure, "simra_test_injectFailure");
  }
  ~Simulator() {
    if (handle) dlclose(handle);
  }
  template <typename Function>
  void bind(Function& function, const char* name) {
    // The cast takes its type from the member, and nothing checks it against the library, so the
    // member declarations must match the exported functions. A missing symbol leaves null, which
    // ready detects.
    function = reinterpret_cast<Function>(dlsym(handle, name));
  }
  bool ready() const {
    return handle && setDescriptionPath && reset && misuseCount && journalText && state &&
           injectFailure;
  }
  // Asks twice: the first call, without a buffer, returns the length, and the second fills a
  // buffer with one byte more for the terminator. No adaptor call may come between them, or the
  // length could be out of date.
  Json journal() {
    std::string text(journalText(nullptr, 0) + 1, '\0');
    journalText(&text[0], text.size());
    return Json::parse(text.c_str());
  }
  Json stateJson() {
    std::string text(state(nullptr, 0) + 1, '\0');
    state(&text[0], text.size());
    return Json::parse(text.c_str());
  }

  void* handle = nullptr;
  void (*setDescriptionPath)(const char*) = nullptr;
  void (*reset)() = nullptr;
  uint64_t (*misuseCount)(const char*) = nullptr;
  size_t (*journalText)(char*, size_t) = nullptr;
  size_t (*state)(char*, size_t) = nullptr;
  // Takes the call to fail, which occurrence of it counting from 1, and the code to answer with; 0
  // means the request was accepted.
  int (*injectFailure)(const char*, uint32_t, int32_t) = nullptr;
};

constexpr int32_t kRefused = -89200;

class DemotionSink : public zusarn::DemotionListener {
 public:
  void onDeviceDemoted(const std::string&) override {}
  bool tryDeviceDemoted(const std::string&) override { return true; }
};

// Gives each test a fresh database with two simulated devices. A test builds routes from segments
// calculated by the real adaptor library, resets the journal, runs the operation and compares
// calls() with the expected sequence. The labels link a journal entry to the segment it concerns.
class RouteStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(simulator.ready()) << dlerror();
    simulator.setDescriptionPath(SIMPXI_SYSTEM_FILE);
    digitizer = addAdaptor("PXI1Slot3");
    generator = addAdaptor("PXI1Slot4");
  }

  // The order matters: deleting the database destroys segments that call their wrappers through
  // raw pointers, so it goes first. The misuse count is read last, so that calls made while the
  // wrappers go are covered too.
  void TearDown() override {
    database.reset();
    digitizer.reset();
    generator.reset();
    EXPECT_EQ(simulator.misuseCount(nullptr), 0u) << simulator.stateJson().dump();
  }

  WrapperPtr addAdaptor(const std::string& device) {
    WrapperPtr wrapper = RoutingAdaptorWrapper::create(kLibrary, device);
    database->adaptors()[wrapper->deviceId()] = wrapper;
    return wrapper;
  }

  // One calculated adaptor route, labelled for the journal.
  std::unique_ptr<RouteSegment> segment(const WrapperPtr& adaptor, const std::string& from,
                                        const std::string& to, const std::string& label) {
    // One seed without constraints and one destination should yield a single possibility; the
    // ticket in it names the route the adaptor now holds until the segment is deleted.
    const std::string seeds = Json::array({Json{{"terminal", from},
                                                {"cost", 0},
                                                {"srcDeviceToken", ""},
                                                {"constraints", Json::object()}}})
                                  .dump();
    std::string possibilities;
    adaptor->calculateRoute(seeds, Json::array({to}).dump(), "{}", &possibilities);
    Json reply = Json::parse(possibilities);
    EXPECT_EQ(reply.size(), 1u) << possibilities;
    auto made = std::make_unique<RouteSegment>();
    made->ticket = reply.at(0).at("ticket").get<uint32_t>();
    // Not an owner: the wrapper must outlive the segment, whose deletion calls it.
    made->adaptor = adaptor.get();
    made->deviceName = adaptor->deviceName();
    made->sourceTerminal = from;
    made->destination = to;
    // The session is part of the key, so equal ticket numbers in the two sessions would keep their
    // own labels.
    labels[{adaptor->session(), made->ticket}] = label;
    return made;
  }

  // A stored route of the given segments, in state calculated.
  Route& store(std::vector<std::unique_ptr<RouteSegment>> segments, const std::string& owner) {
    // The route's ends are the source of the first segment and the destination of the last, so the
    // list must not be empty. They are read before the loop moves the segments out and leaves null
    // pointers behind.
    auto route = std::make_unique<Route>();
    route->state = zusarn::kRouteStateCalculated;
    route->attributes = std::make_unique<zusarn::RouteAttributeSet>();
    route->attributes->ownerName = owner;
    route->source.deviceName = segments.front()->deviceName;
    route->source.terminalName = segments.front()->sourceTerminal;
    route->destination.deviceName = segments.back()->deviceName;
    route->destination.terminalName = segments.back()->destination;
    route->source.adaptor = segments.front()->adaptor;
    route->destination.adaptor = segments.back()->adaptor;
    for (auto& made : segments) route->segments.push_back(std::move(made));
    const uint32_t ticket = database->addRoute(std::move(route));
    return *database->getRoute(ticket);
  }

  // s1, s2 on the digitizer, s3 on the generator.
  Route& threeSegmentRoute(const std::string& owner = "task") {
    // The segments do not join up: the first ends on PXI_Trig1 while the second starts at PFI1.
    // The state machine needs only their adaptors and tickets. As a whole the route runs from PFI0
    // on PXI1Slot3 to PXI_Trig3 on PXI1Slot4.
    std::vector<std::unique_ptr<RouteSegment>> segments;
    segments.push_back(segment(digitizer, "PFI0", "PXI_Trig1", "s1"));
    segments.push_back(segment(digitizer, "PFI1", "PXI_Trig2", "s2"));
    segments.push_back(segment(generator, "PFI0", "PXI_Trig3", "s3"));
    return store(std::move(segments), owner);
  }

  // "<call> <label>" per route call since the last reset; a failed call ends in "!".
  Strings calls() {
    Strings out;
    for (const Json& entry : simulator.journal()) {
      if (!entry.contains("ticket")) continue;
      auto label =
          labels.find({entry.at("session").get<uint64_t>(), entry.at("ticket").get<uint32_t>()});
      std::string text = entry.at("call").get<std::string>() + " " +
                         (label == labels.end() ? std::string("?") : label->second);
      // Only negative codes are failures; a missing or positive code leaves the text unmarked.
      if (entry.value("code", 0) < 0) text += "!";
      out.push_back(text);
    }
    return out;
  }

  // Asks the process-wide registry under the reference the adaptor gives for this ticket; the
  // texts are needed for the call and then ignored.
  bool registered(const RouteSegment& made) {
    zusarn::ReservationTexts texts;
    return zusarn::ReservationRegistry::process().lookup(made.adaptor->routeRef(made.ticket),
                                                         &texts);
  }

  // Declared first and so destroyed last: this handle keeps the library open until the database
  // and the wrappers are gone.
  Simulator simulator;
  std::unique_ptr<RouteDatabase> database = std::make_unique<RouteDatabase>();
  WrapperPtr digitizer;
  WrapperPtr generator;
  std::map<std::pair<uint64_t, uint32_t>, std::string> labels;
};

template <typename Body>
std::pair<int32_t, std::string> thrownBy(Body body) {
  try {
    body();
  } catch (const zuerr::ExceptionBase& error) {
    return {error.status()->code, error.status()->json ? error.status()->json : ""};
  }
  return {0, "<nothing thrown>"};
}

TEST_F(RouteStateTest, ReserveProgramAndTeardownCallEverySegmentInOrder) {
  Route& route = threeSegmentRoute();
  simulator.reset();
  database->reserveRoute(route);
  EXPECT_EQ(route.state, zusarn::kRouteStateReserved);
  for (const auto& made : route.segments) EXPECT_TRUE(registered(*made));
  zusarn::ReservationTexts texts;
  // The texts name the ends of the whole route, not of the segment: the last segment starts on
  // PXI1Slot4, yet its source device reads PXI1Slot3.
  ASSERT_TRUE(zusarn::ReservationRegistry::process().lookup(
      generator->routeRef(route.segments.back()->ticket), &texts));
  EXPECT_EQ(texts.sourceDevice, "PXI1Slot3");
  EXPECT_EQ(texts.sourceTerminal, "PFI0");
  EXPECT_EQ(texts.destinationDevice, "PXI1Slot4");
  EXPECT_EQ(texts.destinationTerminal, "PXI_Trig3");
  EXPECT_EQ(texts.ownerName, "task");

  database->programRoute(route);
  EXPECT_EQ(route.state, zusarn::kRouteStateProgrammed);
  std::vector<RouteSegment*> segments;
  for (const auto& made : route.segments) segments.push_back(made.get());
  database->teardownRoute(route);
  EXPECT_EQ(route.state, zusarn::kRouteStateNone);
  EXPECT_TRUE(route.segments.empty());
  EXPECT_EQ(route.source.adaptor, nullptr);
  // Each phase finishes for all segments before the next begins, forward on the way up and
  // backward on the way down.
  EXPECT_EQ(calls(), (Strings{"reserveRoute s1", "reserveRoute s2", "reserveRoute s3",
                              "programRoute s1", "programRoute s2", "programRoute s3",
                              "unprogramRoute s3", "unprogramRoute s2", "unprogramRoute s1",
                              "unreserveRoute s3", "unreserveRoute s2", "unreserveRoute s1",
                              "destroyRoute s3", "destroyRoute s2", "destroyRoute s1"}));
  EXPECT_TRUE(simulator.stateJson()["reservations"].empty());
  EXPECT_EQ(zusarn::ReservationRegistry::process().size(), 0u);
}

TEST_F(RouteStateTest, WrongStateIsRefusedWithoutCallingAnyAdaptor) {
  struct Case {
    const char* operation;
    void (RouteDatabase::*call)(Route&);
    int32_t state;
    int line;
  };
  // Each operation is tried in two states it does not accept, with the line number its error must
  // carry.
  const Case cases[] = {
      {"reserve", &RouteDatabase::reserveRoute, zusarn::kRouteStateReserved, 80},
      {"reserve", &RouteDatabase::reserveRoute, zusarn::kRouteStateProgrammed, 80},
      {"program", &RouteDatabase::programRoute, zusarn::kRouteStateCalculated, 139},
      {"program", &RouteDatabase::programRoute, zusarn::kRouteStateProgrammed, 139},
      {"unprogram", &RouteDatabase::unprogramRoute, zusarn::kRouteStateCalculated, 30},
      {"unprogram", &RouteDatabase::unprogramRoute, zusarn::kRouteStateReserved, 30},
      {"unreserve", &RouteDatabase::unreserveRoute, zusarn::kRouteStateCalculated, 15},
      {"unreserve", &RouteDatabase::unreserveRoute, zusarn::kRouteStateProgrammed, 15},
  };
  Route& route = threeSegmentRoute();
  simulator.reset();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + " in " + std::to_string(c.state));
    // Written directly, without any adaptor call, so during the loop the recorded state need not
    // match what the adaptors hold.
    route.state = c.state;
    auto thrown = thrownBy([&] { (database.get()->*c.call)(route); });
    EXPECT_EQ(thrown.first, -89110);
    EXPECT_EQ(thrown.second,
              "{\"error_constant\":\"zusarn::kErrorInvalidState\",\"file\":\"routeState\","
              "\"line\":" +
                  std::to_string(c.line) + ",\"component\":\"zusarn\"}");
    EXPECT_EQ(route.state, c.state);
    EXPECT_EQ(route.segments.size(), 3u);
  }
  EXPECT_EQ(calls(), Strings{});
  // The last case left the route marked programmed. Restoring the true state keeps the final
  // teardown from unprogramming and unreserving segments that were never reserved.
  route.state = zusarn::kRouteStateCalculated;
}

TEST_F(RouteStateTest, RefusedSecondReservationRollsBackTheOthersInReverse) {
  Route& route = threeSegmentRoute();
  simulator.reset();
  ASSERT_EQ(simulator.injectFailure("reserveRoute", 2, kRefused), 0);
  auto thrown = thrownBy([&] { database->reserveRoute(route); });
  EXPECT_EQ(thrown.first, kRefused);
  // s3 is asked although s2 was refused, and s2 itself is not unreserved because it was never
  // granted.
  EXPECT_EQ(calls(), (Strings{"reserveRoute s1", "reserveRoute s2!", "reserveRoute s3",
                              "unreserveRoute s3", "unreserveRoute s1"}));
  EXPECT_EQ(route.state, zusarn::kRouteStateCalculated);
  for (const auto& made : route.segments) EXPECT_FALSE(registered(*made));
  EXPECT_TRUE(simulator.stateJson()["reservations"].empty());

  Json payload = Json::parse(thrown.second);
  EXPECT_EQ(payload["error_constant"], "raStatus.code");
  EXPECT_EQ(payload["file"], "lua-c/RoutingAdaptorWrapper");
  EXPECT_EQ(payload["translator"], "vekator_zusarn");
  const Json& annotations = payload["translator_info"]["ordered_data"];
  // Just the route's own two ends, since an injected refusal has no other route to name.
  ASSERT_EQ(annotations.size(), 4u) << thrown.second;
  EXPECT_EQ(annotations[0]["value"], "PXI1Slot3");
  EXPECT_EQ(annotations[1]["value"], "PFI0");
  EXPECT_EQ(annotations[2]["value"], "PXI1Slot4");
  EXPECT_EQ(annotations[3]["value"], "PXI_Trig3");
  ASSERT_EQ(payload["nested_error"].size(), 1u);
  EXPECT_EQ(payload["nested_error"][0]["code"], kRefused);

  // Nothing was left behind: the route reserves cleanly afterwards.
  simulator.reset();
  // The same segments and tickets are used again, so this fails if the rollback left a reservation
  // in the simulator or a wrong state in the route.
  database->reserveRoute(route);
  EXPECT_EQ(route.state, zusarn::kRouteStateReserved);
}

TEST_F(RouteStateTest, RefusalsKeepTheFirstCodeAndNameTheRouteInTheWay) {
  // Calculated before the line is taken: the simulator routes around reservations.
  std::vector<std::unique_ptr<RouteSegment>> holderSegments;
  holderSegments.push_back(segment(digitizer, "PFI0", "PXI_Trig1", "h1"));
  std::vector<std::unique_ptr<RouteSegment>> rivalSegments;
  rivalSegments.push_back(segment(digitizer, "PFI1", "PXI_Trig5", "r1"));
  // Wants PXI_Trig1, the line h1 uses from the other device, so this segment will be refused once
  // the holder is reserved.
  rivalSegments.push_back(segment(generator, "PFI0", "PXI_Trig1", "r2"));
  Route& holder = store(std::move(holderSegments), "holderTask");
  Route& rival = store(std::move(rivalSegments), "rivalTask");
  database->reserveRoute(holder);

  simulator.reset();
  auto thrown = thrownBy([&] { database->reserveRoute(rival); });
  EXPECT_LT(thrown.first, 0);
  EXPECT_EQ(calls(), (Strings{"reserveRoute r1", "reserveRoute r2!", "unreserveRoute r1"}));
  EXPECT_EQ(rival.state, zusarn::kRouteStateCalculated);
  Json payload = Json::parse(thrown.second);
  Strings annotations;
  // Each annotation becomes type:usage:value with blanks for absent fields, so an entry of type
  // empty with nothing else reads empty::.
  for (const Json& entry : payload["translator_info"]["ordered_data"]) {
    annotations.push_back(entry["type"].get<std::string>() + ":" + entry.value("usage", "") + ":" +
                          entry.value("value", ""));
  }
  // The first four entries describe the rival. After a blank entry and a header come the owner and
  // the two ends of the route that holds the line.
  EXPECT_EQ(
      annotations,
      (Strings{"usage:kUsageTypeSourceDevice:PXI1Slot3", "usage:kUsageTypeSourceTerminal:PFI1",
               "usage:kUsageTypeDestinationDevice:PXI1Slot4",
               "usage:kUsageTypeDestinationTerminal:PXI_Trig1", "empty::",
               "header:kUsageTypeRequiredResourcesInUseBy:", "usage:kUsageTypeTaskName:holderTask",
               "usage:kUsageTypeSourceDevice:PXI1Slot3", "usage:kUsageTypeSourceTerminal:PFI0",
               "usage:kUsageTypeDestinationDevice:PXI1Slot3",
               "usage:kUsageTypeDestinationTerminal:PXI_Trig1"}));
  ASSERT_EQ(payload["nested_error"].size(), 1u);
  EXPECT_EQ(payload["nested_error"][0]["code"], thrown.first);
}

TEST_F(RouteStateTest, AllocationFailureDuringReservationRollsBack) {
  bool sawRollbackOfAReservedSegment = false;
  int failures = 0;
  // Round n fails the n-th allocation of the reservation, and the loop ends with the first round
  // in which the reservation needs fewer than n. The limit turns a reservation that keeps failing
  // into a test failure.
  for (long countdown = 1;; ++countdown) {
    ASSERT_LT(countdown, 200) << "the reservation never completed";
    SCOPED_TRACE(countdown);
    // A new route each round, built before the countdown is armed so that only reserveRoute is
    // subject to it.
    Route& route = threeSegmentRoute();
    simulator.reset();
    bool threw = false;
    t_failCountdown = countdown;
    try {
      database->reserveRoute(route);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    // Disarmed before the checks, which allocate too; after a successful round the countdown is
    // still above zero.
    t_failCountdown = -1;
    if (!threw) {
      EXPECT_EQ(route.state, zusarn::kRouteStateReserved);
      break;
    }
    ++failures;
    EXPECT_EQ(route.state, zusarn::kRouteStateCalculated);
    for (const auto& made : route.segments) EXPECT_FALSE(registered(*made));
    EXPECT_TRUE(simulator.stateJson()["reservations"].empty());
    Strings seen = calls();
    // rfind with position 0 tests for a prefix. A journal that ends with an unreserve shows the
    // failure struck after at least one grant.
    if (!seen.empty() && seen.back().rfind("unreserveRoute", 0) == 0) {
      sawRollbackOfAReservedSegment = true;
    }
    database->removeRoute(route.ticket);
  }
  EXPECT_GT(failures, 0);
  // Without this the test could pass with failures that all struck before the first grant.
  EXPECT_TRUE(sawRollbackOfAReservedSegment);
}

TEST_F(RouteStateTest, RefusedSecondProgrammingUnprogramsTheFirst) {
  Route& route = threeSegmentRoute();
  database->reserveRoute(route);
  simulator.reset();
  ASSERT_EQ(simulator.injectFailure("programRoute", 2, kRefused), 0);
  auto thrown = thrownBy([&] { database->programRoute(route); });
  EXPECT_EQ(thrown.first, kRefused);
  // Programming stops at the refusal: s3 is not tried, and s2 is not unprogrammed.
  EXPECT_EQ(calls(), (Strings{"programRoute s1", "programRoute s2!", "unprogramRoute s1"}));
  EXPECT_EQ(route.state, zusarn::kRouteStateReserved);
  Json payload = Json::parse(thrown.second);
  EXPECT_EQ(payload["error_constant"], "inputStatus.code");
  EXPECT_EQ(payload["line"], 499);
  ASSERT_EQ(payload["nested_error"].size(), 1u);
  EXPECT_EQ(payload["nested_error"][0]["code"], kRefused);
  EXPECT_EQ(payload["translator_info"]["ordered_data"].size(), 4u);

  // Still reserved and programmable.
  database->programRoute(route);
  EXPECT_EQ(route.state, zusarn::kRouteStateProgrammed);
}

TEST_F(RouteStateTest, TeardownFromEveryState) {
  struct Case {
    int32_t state;
    bool exceptionally;
    Strings expected;
  };
  // A warning is expected only for the programmed route; tearing down a reserved one exceptionally
  // makes the same calls as the plain way.
  const Case cases[] = {
      {zusarn::kRouteStateCalculated, false, {"destroyRoute s2", "destroyRoute s1"}},
      {zusarn::kRouteStateReserved,
       false,
       {"unreserveRoute s2", "unreserveRoute s1", "destroyRoute s2", "destroyRoute s1"}},
      {zusarn::kRouteStateProgrammed,
       false,
       {"unprogramRoute s2", "unprogramRoute s1", "unreserveRoute s2", "unreserveRoute s1",
        "destroyRoute s2", "destroyRoute s1"}},
      {zusarn::kRouteStateReserved,
       true,
       {"unreserveRoute s2", "unreserveRoute s1", "destroyRoute s2", "destroyRoute s1"}},
      {zusarn::kRouteStateProgrammed,
       true,
       {"beginExceptionalRouteDestruction s2", "beginExceptionalRouteDestruction s1",
        "unprogramRoute s2", "unprogramRoute s1", "unreserveRoute s2", "unreserveRoute s1",
        "destroyRoute s2", "destroyRoute s1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.state) + (c.exceptionally ? " exceptionally" : ""));
    std::vector<std::unique_ptr<RouteSegment>> segments;
    segments.push_back(segment(digitizer, "PFI0", "PXI_Trig1", "s1"));
    segments.push_back(segment(generator, "PFI0", "PXI_Trig2", "s2"));
    Route& route = store(std::move(segments), "task");
    // The states rise with progress, so 300 passes both tests and the route is reserved and then
    // programmed.
    if (c.state >= zusarn::kRouteStateReserved) database->reserveRoute(route);
    if (c.state >= zusarn::kRouteStateProgrammed) database->programRoute(route);
    simulator.reset();
    if (c.exceptionally) {
      database->teardownRouteExceptionally(route.ticket);
    } else {
      database->teardownRoute(route);
    }
    EXPECT_EQ(route.state, zusarn::kRouteStateNone);
    EXPECT_EQ(calls(), c.expected);
    // Nothing more to do for a route in state none.
    simulator.reset();
    // The route still exists after teardown, empty and in state none; removeRoute is what deletes
    // it, after which the reference is dead.
    database->teardownRoute(route);
    database->removeRoute(route.ticket);
    EXPECT_EQ(calls(), Strings{});
  }
  EXPECT_EQ(zusarn::ReservationRegistry::process().size(), 0u);
}

TEST_F(RouteStateTest, GroupTeardownRunsPhaseByPhase) {
  std::vector<std::unique_ptr<RouteSegment>> a, b, c, d;
  a.push_back(segment(digitizer, "PFI0", "PXI_Trig1", "a1"));
  a.push_back(segment(generator, "PFI0", "PXI_Trig2", "a2"));
  b.push_back(segment(digitizer, "PFI1", "PXI_Trig3", "b1"));
  c.push_back(segment(generator, "Marker0", "PXI_Trig4", "c1"));
  d.push_back(segment(digitizer, "PFI0", "PXI_Trig5", "d1"));
  Route& routeA = store(std::move(a), "A");
  Route& routeB = store(std::move(b), "B");
  Route& routeC = store(std::move(c), "C");
  Route& routeD = store(std::move(d), "D");
  // A and B end up programmed, C reserved and D calculated, so they enter the teardown at three
  // different phases.
  for (Route* route : {&routeA, &routeB, &routeC}) database->reserveRoute(*route);
  for (Route* route : {&routeA, &routeB}) database->programRoute(*route);
  simulator.reset();
  // No route has ticket 999; the overload by ticket must pass over it.
  database->teardownRoutes(
      std::vector<uint32_t>{routeA.ticket, routeB.ticket, routeC.ticket, routeD.ticket, 999});
  // Within a phase the routes keep the given order while each route's segments go backward: a2,
  // a1, b1.
  EXPECT_EQ(
      calls(),
      (Strings{"beginExceptionalRouteDestruction a2", "beginExceptionalRouteDestruction a1",
               "beginExceptionalRouteDestruction b1", "unprogramRoute a2", "unprogramRoute a1",
               "unprogramRoute b1", "unreserveRoute a2", "unreserveRoute a1", "unreserveRoute b1",
               "unreserveRoute c1", "destroyRoute a2", "destroyRoute a1", "destroyRoute b1",
               "destroyRoute c1", "destroyRoute d1"}));
  for (Route* route : {&routeA, &routeB, &routeC, &routeD}) {
    EXPECT_EQ(route->state, zusarn::kRouteStateNone);
  }
  // The routes stay until the caller removes them.
  EXPECT_EQ(database->routeTickets().size(), 4u);
}

TEST_F(RouteStateTest, DeletingSegmentsDestroysEachAdaptorRouteOnce) {
  // A candidate list given up, a lone segment, and a segment not yet handed
  // to its adaptor (as after a failed reply: its ticket was given back).
  zusarn::SegmentList candidates;
  candidates.push_back(segment(digitizer, "PFI0", "PXI_Trig1", "c1"));
  candidates.push_back(segment(generator, "PFI0", "PXI_Trig1", "c2"));
  std::unique_ptr<RouteSegment> lone = segment(digitizer, "PFI1", "PXI_Trig2", "lone");
  std::unique_ptr<RouteSegment> detached = segment(generator, "Marker0", "PXI_Trig2", "detached");
  simulator.reset();
  zusarn::clearSegmentList(candidates);
  EXPECT_TRUE(candidates.empty());
  zusarn::deleteRouteSegment(lone.release());
  zusarn::deleteRouteSegment(nullptr);
  // The ticket is given back by hand and the adaptor pointer cleared, so deleting the segment must
  // not give it back a second time.
  detached->adaptor->destroyRoute(detached->ticket);
  detached->adaptor = nullptr;
  detached.reset();
  EXPECT_EQ(calls(), (Strings{"destroyRoute c1", "destroyRoute c2", "destroyRoute lone",
                              "destroyRoute detached"}));

  // A stored route goes with its segments first to last.
  Route& route = threeSegmentRoute();
  simulator.reset();
  database->removeRoute(route.ticket);
  // Here the segments go first to last, while teardownRoute destroys them last to first.
  EXPECT_EQ(calls(), (Strings{"destroyRoute s1", "destroyRoute s2", "destroyRoute s3"}));
  EXPECT_EQ(simulator.misuseCount("ticketDestroyedTwice"), 0u);
}

TEST_F(RouteStateTest, DatabaseTearsDownItsRoutesBeforeItDropsItsAdaptors) {
  Route& programmed = threeSegmentRoute();
  database->reserveRoute(programmed);
  database->programRoute(programmed);
  std::vector<std::unique_ptr<RouteSegment>> single;
  single.push_back(segment(generator, "Marker0", "PXI_Trig5", "r1"));
  Route& reserved = store(std::move(single), "other");
  database->reserveRoute(reserved);
  // The database holds the only references to its wrappers.
  digitizer.reset();
  generator.reset();
  simulator.reset();
  // The segments' raw pointers now depend on the database's map alone: if it were emptied before
  // the routes, they would call deleted wrappers.
  database.reset();
  // Route by route, lowest ticket first: the three-segment route is gone before r1 is touched.
  // Unprogramming and unreserving run backward, deletion forward.
  EXPECT_EQ(calls(), (Strings{"unprogramRoute s3", "unprogramRoute s2", "unprogramRoute s1",
                              "unreserveRoute s3", "unreserveRoute s2", "unreserveRoute s1",
                              "destroyRoute s1", "destroyRoute s2", "destroyRoute s3",
                              "unreserveRoute r1", "destroyRoute r1"}));
  EXPECT_EQ(zusarn::ReservationRegistry::process().size(), 0u);
  EXPECT_EQ(simulator.misuseCount("routesLeftAtSessionEnd"), 0u);
}

TEST_F(RouteStateTest, ReleasingAllAdaptorsTakesDownRoutesAndGroupsThroughEachDevice) {
  auto listener = std::make_shared<DemotionSink>();
  std::vector<std::unique_ptr<RouteSegment>> a, b, c;
  a.push_back(segment(digitizer, "PFI0", "PXI_Trig1", "a1"));
  b.push_back(segment(generator, "PFI0", "PXI_Trig2", "b1"));
  c.push_back(segment(generator, "Marker0", "PXI_Trig3", "c1"));
  Route& routeA = store(std::move(a), "A");
  Route& routeB = store(std::move(b), "B");
  // C is on the generator but in no group, so it must stay until that device is released.
  Route& routeC = store(std::move(c), "C");
  // A and B form a group: when A's device goes, B goes with it, together.
  routeA.attributes->optionalModifiers.addString(zusarn::kRouteGroupId, "g");
  routeB.attributes->optionalModifiers.addString(zusarn::kRouteGroupId, "g");
  for (Route* route : {&routeA, &routeB, &routeC}) database->reserveRoute(*route);
  for (Route* route : {&routeA, &routeB}) database->programRoute(*route);
  EXPECT_TRUE(database->routeUsesDevice(routeA.ticket, digitizer->deviceId()));
  EXPECT_FALSE(database->routeUsesDevice(routeA.ticket, generator->deviceId()));
  simulator.reset();
  database->releaseAll(listener.get());
  // Releasing the digitizer takes A down and, through the group, B with it, phase by phase,
  // although B uses only the generator. Releasing the generator then finds C alone, which was
  // never programmed and so is neither warned nor unprogrammed.
  EXPECT_EQ(
      calls(),
      (Strings{"beginExceptionalRouteDestruction a1", "beginExceptionalRouteDestruction b1",
               "unprogramRoute a1", "unprogramRoute b1", "unreserveRoute a1", "unreserveRoute b1",
               "destroyRoute a1", "destroyRoute b1", "unreserveRoute c1", "destroyRoute c1"}));
  EXPECT_TRUE(database->routeTickets().empty());
  EXPECT_TRUE(database->adaptors().empty());
}

TEST_F(RouteStateTest, RouteCalculatedThroughTheExchangeGoesThroughItsLife) {
  zusarn::AttributeList constraints;
  zusarn::HopRecord seed;
  seed.terminal = "PFI0";
  seed.constraints = &constraints;
  // A null pointer ends the list of destinations.
  const char* destinations[] = {"PXI_Trig4", nullptr};
  zusarn::AttributeList none;
  zusarn::SegmentList candidates;
  // Calculates from records and lists where the fixture's segment helper passes JSON; the segment
  // arrives in candidates already holding its ticket and adaptor.
  zusarn::routingAdaptorWrapper::calculateRoute(*digitizer, {&seed}, destinations, none, none,
                                                candidates);
  ASSERT_EQ(candidates.size(), 1u);
  RouteSegment& made = *candidates.front();
  EXPECT_TRUE(made.unmetConstraints.empty());
  made.deviceName = "PXI1Slot3";
  made.sourceTerminal = "PFI0";
  // The seed is a local of this test, so the segment that goes into the database must not keep a
  // pointer to it.
  made.seed = nullptr;
  // The fixture's helper did not make this segment, so calls() would show it as a question mark
  // without this entry.
  labels[{digitizer->session(), made.ticket}] = "x1";
  std::vector<std::unique_ptr<RouteSegment>> segments;
  segments.push_back(std::move(candidates.front()));
  candidates.pop_front();
  Route& route = store(std::move(segments), "task");

  simulator.reset();
  database->reserveRoute(route);
  database->programRoute(route);
  database->removeRoute(route.ticket);
  // Removed while programmed: taken down before it goes.
  EXPECT_EQ(calls(), (Strings{"reserveRoute x1", "programRoute x1", "unprogramRoute x1",
                              "unreserveRoute x1", "destroyRoute x1"}));
  EXPECT_EQ(zusarn::ReservationRegistry::process().size(), 0u);
}

}  // namespace
