/*
 * Drives a client session's commands against a simulated adaptor: route calculation, the route
 * states, immediate routes, device resets, terminal queries and the form of the errors. Most tests
 * run on the example system: a test opens sessions, calls through the runner, then compares the
 * returned ticket's route in the session's database with what the simulator counted. The simulator
 * is shared by the sessions of a test, so loops that inject replies or failures reset it at the
 * start of each case. A failed call is caught as a code and a JSON payload, in which the cause may
 * lie nested below outer entries.
 */
#include "CommandRunner.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>

#include "DemotionHandler.h"
#include "RoutingAdaptorWrapperAnnotations.h"
#include "tests/runnerHarness.h"

namespace {

using namespace runner_testing;
using zusarn::CommandException;
using zusarn::CommandRunner;

// Compared character for character with the payload's msg, so the two spaces after the full stop
// belong to the expected text.
constexpr const char* kUsedForRoutes =
    "SarnAPI session was used for routes before being used for device reset.  This is not "
    "allowed.";

// Has the example system running before the body of each test, so the tests can name PXI1Slot2 to
// PXI1Slot4 and PXIChassis1 without describing devices themselves.
class CommandRunnerTest : public RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    startExample();
  }
};

// The __isset flags are checked beside the values because a copy that lost them would still
// compare equal in code and description.
TEST(CommandExceptionTest, CarriesCodeAndPayloadAndCopiesKeepThem) {
  zusarn::routingAdaptorWrapper::OwnedStatus status;
  zuerr_setCode(&status, -89129);
  zuerr_setJson(&status, R"({"error_constant":"x"})");
  CommandException error(status);
  EXPECT_EQ(error.code, -89129);
  EXPECT_STREQ(error.what(), R"({"error_constant":"x"})");
  CommandException copy(error);
  EXPECT_EQ(copy.code, -89129);
  EXPECT_EQ(copy.description, error.description);
  EXPECT_TRUE(copy.__isset.code && copy.__isset.description);

  // Built from a code and a source location alone, the exception writes its own payload. It has no
  // error_constant, since no named constant was involved.
  CommandException located(-52000, zuerr::SourceLocation{"CommandRunner", 1019, "zusarn"});
  Json payload = Json::parse(located.description);
  EXPECT_EQ(located.code, -52000);
  EXPECT_EQ(payload["file"], "CommandRunner");
  EXPECT_EQ(payload["line"], 1019);
  EXPECT_EQ(payload["component"], "zusarn");
  EXPECT_FALSE(payload.contains("error_constant"));
}

// What the client reads for each kind of exception at the RPC boundary, with
// and without the sites that report allocation failures and the unexpected.
TEST(CommandExceptionTest, TheBoundaryConvertsEachKindOfExceptionItsOwnWay) {
  enum Kind { kThriftStatus, kZuerr, kBadAlloc, kStd, kNonStd };
  struct Case {
    const char* name;
    Kind kind;
    bool withSites;
    bool converted;
    // Compared only when the exception is converted; the cases that pass through leave both this
    // and the description at 0 and empty.
    int32_t code;
    const char* description;
  };
  const Case cases[] = {
      {"a ThriftStatus stays as it is", kThriftStatus, true, true, -7, "{\"kept\":1}"},
      {"a zuerr status keeps code and payload", kZuerr, false, true, -89129,
       "{\"error_constant\":\"x\"}"},
      {"an allocation failure at its site", kBadAlloc, true, true, -52000,
       "{\"file\":\"APIv1Handler\",\"line\":97,\"component\":\"zusarn\"}"},
      {"an allocation failure without a site passes", kBadAlloc, false, false, 0, ""},
      {"anything else at its site", kStd, true, true, -52003,
       "{\"file\":\"APIv1Handler\",\"line\":97,\"component\":\"zusarn\"}"},
      {"an exception of no standard type at its site", kNonStd, true, true, -52003,
       "{\"file\":\"APIv1Handler\",\"line\":97,\"component\":\"zusarn\"}"},
      {"anything else without a site passes", kStd, false, false, 0, ""},
  };
  // The expected descriptions in the table spell out these three values, so a change here needs
  // the same change there.
  const zuerr::SourceLocation site{"APIv1Handler", 97, "zusarn"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool convertedHere = false;
    bool passed = false;
    try {
      // The inner try plays the boundary: its handler calls the converter while the exception is
      // still in flight, which the converter needs because it is handed only the sites. The outer
      // try sees what comes out.
      try {
        switch (c.kind) {
          case kThriftStatus: {
            zusarn::ThriftStatus status;
            status.__set_code(-7);
            status.__set_description("{\"kept\":1}");
            throw status;
          }
          case kZuerr: {
            zuerr::Exception error;
            zuerr_setCode(error.status(), -89129);
            zuerr_setJson(error.status(), "{\"error_constant\":\"x\"}");
            throw error;
          }
          case kBadAlloc:
            throw std::bad_alloc();
          case kStd:
            throw std::runtime_error("other");
          case kNonStd:
            // An int is no std::exception and has no what(), so only a catch-all can turn it into
            // -52003.
            throw 5;
        }
      } catch (...) {
        // A null site switches the conversion off for bad_alloc and runtime_error, which then pass
        // unchanged. A zuerr status needs no site, as it brings its own code and payload.
        zusarn::rethrowAsCommandException(c.withSites ? &site : nullptr,
                                          c.withSites ? &site : nullptr);
      }
    } catch (const zusarn::ThriftStatus& error) {
      // Also reached by the status that was left as it was, so for that case the flag means that
      // the client gets a ThriftStatus, not that something was changed.
      convertedHere = true;
      EXPECT_EQ(error.code, c.code);
      EXPECT_EQ(error.description, c.description);
    } catch (...) {
      passed = true;
    }
    EXPECT_EQ(convertedHere, c.converted);
    EXPECT_EQ(passed, !c.converted);
  }
}

// The whole text is compared, without trimming or reading it as a number: "1.0 " fails for its
// trailing space, and "1" fails although it equals 1.0 in value.
TEST_F(CommandRunnerTest, VersionAcceptsExactlyOnePointZero) {
  Session& s = session();
  EXPECT_NO_THROW(s->version("1.0"));
  for (const char* text : {"", "1.1", "1.0 ", "1"}) {
    SCOPED_TRACE(text);
    CommandFailure failure = commandFailure([&] { s->version(text); });
    EXPECT_EQ(failure.code, -89110);
    EXPECT_EQ(failure.payload["error_constant"], "zusarn::kErrorBadParam");
    EXPECT_EQ(failure.payload["file"], "CommandRunner");
    EXPECT_EQ(failure.payload["component"], "zusarn");
  }
}

TEST_F(CommandRunnerTest, SingleDeviceRouteTakesOneAdaptorCallAndRunsThroughEveryState) {
  Session& s = session();
  const uint32_t ticket = calculate(s, "/PXI1Slot2/PFI0", "/PXI1Slot2/Ctr0Out");
  EXPECT_EQ(sim.callCount("calculateRoute"), 1u);
  // The database keeps ownership of the route. The pointer is read again after each change of
  // state and must not be used once the route is destroyed.
  zusarn::Route* route = s->database()->getRoute(ticket);
  ASSERT_EQ(route->segments.size(), 1u);
  EXPECT_EQ(route->segments.front()->deviceName, "PXI1Slot2");
  EXPECT_EQ(route->segments.front()->sourceTerminal, "PFI0");
  EXPECT_EQ(route->state, zusarn::kRouteStateCalculated);

  std::vector<zusarn::RouteSegmentInfo> info = s->getRouteInfo(static_cast<int32_t>(ticket));
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].device, "PXI1Slot2");
  ASSERT_FALSE(info[0].terminals.empty());
  EXPECT_EQ(info[0].terminals.front(), "PFI0");
  EXPECT_EQ(info[0].terminals.back(), "Ctr0Out");

  // Tickets are handed out unsigned, while the calls used below take them as int32_t.
  const int32_t id = static_cast<int32_t>(ticket);
  s->reserveRoute(id);
  s->programRoute(id);
  EXPECT_EQ(route->state, zusarn::kRouteStateProgrammed);
  // The steps are undone in reverse order, unprogram before unreserve, which brings the route back
  // to the state it had before it was reserved.
  s->unprogramRoute(id);
  s->unreserveRoute(id);
  EXPECT_EQ(route->state, zusarn::kRouteStateCalculated);
  s->destroyRoute(id);
  EXPECT_EQ(sim.liveRoutes(), 0u);
  // Destroying a route ends its ticket for good: using the number again is an error, not a call
  // without effect.
  CommandFailure gone = commandFailure([&] { s->reserveRoute(id); });
  EXPECT_EQ(gone.code, -89110);
  EXPECT_EQ(gone.payload["error_constant"], "zusarn::kErrorInvalidTicket");
}

// Both terminals are on PXI1Slot4, where an unforced route would be looked for on the device
// itself. The flag makes the signal leave over a bus line, cross the chassis and come back, so the
// same device holds the first and the last of the three segments.
TEST_F(CommandRunnerTest, ForcedMultiDeviceRouteOnOneDeviceGoesThroughTheBus) {
  Session& s = session();
  auto set = attributes();
  set->forceMultiDeviceRoute = true;
  const uint32_t ticket = s->calculateRoute("/PXI1Slot4/PFI0", "/PXI1Slot4/PFI1", set);
  // A successful calculation takes the set over and leaves the caller's pointer null; the stored
  // route holds the attributes from then on.
  EXPECT_EQ(set, nullptr);
  zusarn::Route* route = s->database()->getRoute(ticket);
  ASSERT_EQ(route->segments.size(), 3u);
  EXPECT_EQ(route->segments.front()->deviceName, "PXI1Slot4");
  EXPECT_EQ((*std::next(route->segments.begin()))->deviceName, "PXIChassis1");
  EXPECT_EQ(route->segments.back()->deviceName, "PXI1Slot4");
  s->reserveAndProgramById(ticket);
  EXPECT_EQ(route->state, zusarn::kRouteStateProgrammed);
}

// PXI1Slot2 can drive PXI_Trig3 but the chassis provides the line, so a second segment is added at
// the chassis. It starts and ends on the same terminal: it takes the signal no further and only
// claims the line.
TEST_F(CommandRunnerTest, NotOwnedBusDestinationClaimsTheLineAtTheProvider) {
  Session& s = session();
  const uint32_t ticket = calculate(s, "/PXI1Slot2/PFI0", "/PXI1Slot2/PXI_Trig3");
  zusarn::Route* route = s->database()->getRoute(ticket);
  ASSERT_EQ(route->segments.size(), 2u);
  const zusarn::RouteSegment& claim = *route->segments.back();
  EXPECT_EQ(claim.deviceName, "PXIChassis1");
  EXPECT_EQ(claim.sourceTerminal, "PXI_Trig3");
  EXPECT_EQ(claim.destination, "PXI_Trig3");
  // The claim does not move the destination, which stays with the device that the client named,
  // here the one of the first segment.
  EXPECT_EQ(route->destination.adaptor, route->segments.front()->adaptor);
  s->reserveAndProgramById(ticket);
}

TEST_F(CommandRunnerTest, RequestFailuresCarryTheirConstants) {
  Session& s = session();
  struct Case {
    const char* name;
    std::function<void()> call;
    int32_t code;
    const char* constant;
  };
  // Each call builds what it needs when it is run, so no attribute set is shared between cases.
  // Ticket 77 is unknown because this session has stored no route at all.
  const std::vector<Case> cases = {
      {"immediate lifetime on a main session",
       [&] {
         auto set = attributes(zusarn::kLifetimeImmediate);
         s->calculateRoute("/PXI1Slot2/PFI0", "/PXI1Slot2/Ctr0Out", set);
       },
       -89110, "zusarn::kErrorBadClient"},
      {"malformed source URI",
       [&] {
         auto set = attributes();
         s->calculateRoute("PXI1Slot2", "/PXI1Slot2/Ctr0Out", set);
       },
       -89129, "zusarn::errors::kErrorInvalidTerm"},
      {"unknown ticket", [&] { s->programRoute(77); }, -89110, "zusarn::kErrorInvalidTicket"},
      {"unknown ticket to unprogram", [&] { s->unprogramRoute(77); }, -89110,
       "zusarn::kErrorInvalidTicket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandFailure failure = commandFailure(c.call);
    EXPECT_EQ(failure.code, c.code);
    EXPECT_EQ(failure.payload["error_constant"], c.constant) << failure.payload.dump();
  }
  // Checked once after the loop, since the count runs on over the cases: not one of the four
  // requests got as far as an adaptor.
  EXPECT_EQ(sim.callCount("calculateRoute"), 0u);
}

TEST_F(CommandRunnerTest, ImmediateSessionTakesImmediateRoutesAndTearsThemDownByTerminal) {
  Session& shared = session(true);
  // Reserves and programs at once, so the teardown calls below have to undo routes that are in use
  // and not merely calculated ones.
  auto immediateRoute = [&](const char* source, const char* destination) {
    auto set = attributes(zusarn::kLifetimeImmediate);
    const uint32_t ticket = shared->calculateRoute(source, destination, set);
    shared->reserveAndProgramById(ticket);
    return ticket;
  };
  // Each teardown call below must remove exactly one of these three, taking the count from 3 to 2,
  // 1 and 0. The two routes on PXI1Slot3 share a source, so the call by destination has to leave
  // one of them for the call by source.
  immediateRoute("/PXI1Slot2/PFI0", "/PXI1Slot2/Ctr0Out");
  immediateRoute("/PXI1Slot3/PFI0", "/PXI1Slot3/AI/StartTrigger");
  immediateRoute("/PXI1Slot3/PFI0", "/PXI1Slot3/AI/ReferenceTrigger");
  auto count = [&] { return shared->routeTickets().size(); };

  // The source is written pfi0 here and was PFI0 in the request: a difference in letter case does
  // not hide the route.
  shared->destroyImmediateRoute("/PXI1Slot2/pfi0", "/PXI1Slot2/Ctr0Out");
  EXPECT_EQ(count(), 2u);
  // The alias names the same terminal.
  shared->destroyImmediateRoutesToDest("/PXI1Slot3/StartTrigger");
  EXPECT_EQ(count(), 1u);
  shared->destroyImmediateRoutesFromSource("/PXI1Slot3/PFI0");
  EXPECT_EQ(count(), 0u);
  // The session is empty by now, so a new route is needed for the next call to have something to
  // remove.
  immediateRoute("/PXI1Slot2/PFI0", "/PXI1Slot2/Ctr0Out");
  shared->destroyAllImmediateRoutes();
  EXPECT_EQ(count(), 0u);

  Session& main = session();
  const uint32_t kept = calculate(main, "/PXI1Slot2/PFI0", "/PXI1Slot2/Ctr0Out");
  // On a main session the call is accepted but does not touch its routes, and the ticket still
  // leads to one afterwards.
  EXPECT_NO_THROW(main->destroyAllImmediateRoutes());
  EXPECT_NO_THROW(main->database()->getRoute(kept));
}

// "x" is asked to be "1" on the whole route and "2" at the source. Merging the two sets cannot
// satisfy both, so the request is refused as ambiguous.
TEST_F(CommandRunnerTest, ConflictingConstraintsFailBeforeAnyAdaptorIsAsked) {
  Session& s = session();
  auto set = attributes();
  set->constraints.addString("x", "1");
  set->sourceConstraints.addString("x", "2");
  CommandFailure failure =
      commandFailure([&] { s->calculateRoute("/PXI1Slot2/PFI0", "/PXI1Slot2/Ctr0Out", set); });
  EXPECT_EQ(failure.code, -89110);
  // The outer entry only records the expression that was tested; the real cause is in the
  // innermost entry.
  EXPECT_EQ(failure.payload["error_constant"], "inputStatus.code");
  EXPECT_EQ(innermost(failure.payload)["error_constant"], "zusarn::kErrorAmbiguous");
  EXPECT_EQ(innermost(failure.payload)["file"], "RouteTypes");
  EXPECT_EQ(sim.callCount("calculateRoute"), 0u);
  // No route was stored, so the set stays with the caller. The modifier that a retry would add is
  // absent, which shows that no second attempt was prepared.
  ASSERT_NE(set, nullptr);
  EXPECT_FALSE(set->optionalModifiers.find(zusarn::kCalculateIgnoresReservations));
}

TEST_F(CommandRunnerTest, SingleDeviceChoiceErrors) {
  Session& s = session();
  // Two candidates with the same cost, the same end and nothing left to meet: neither is better,
  // and the choice is refused instead of taking the first.
  const char* twoGood =
      R"([{"ticket":901,"cost":0,"indexOfStartingSeed":0,"destination":"Ctr0Out","constraints":{}},)"
      R"({"ticket":902,"cost":0,"indexOfStartingSeed":0,"destination":"Ctr0Out","constraints":{}}])";
  // The only candidate still has inversionNeeded among its constraints. The route is complete with
  // this leg, so no later device could meet it.
  const char* inversionOnly =
      R"([{"ticket":903,"cost":0,"indexOfStartingSeed":0,"destination":"Ctr0Out",)"
      R"("constraints":{"inversionNeeded":true}}])";
  struct Case {
    const char* reply;
    int32_t code;
    const char* constant;
    const char* msg;
  };
  for (const Case& c :
       {Case{twoGood, -89110, "zusarn::errors::kInternalRoutingSoftwareError",
             "Multiple 'best' routes found meeting constraints"},
        Case{inversionOnly, -89133, "zusarn::errors::kErrorInversionNotSupportedByHW", nullptr}}) {
    SCOPED_TRACE(c.reply);
    sim.reset();
    auto set = attributes();
    // The retry ignores reservations and is answered by the same injection.
    ASSERT_EQ(sim.injectReply("calculateRoute", 1, c.reply), 0);
    ASSERT_EQ(sim.injectReply("calculateRoute", 2, c.reply), 0);
    CommandFailure failure =
        commandFailure([&] { s->calculateRoute("/PXI1Slot2/PFI0", "/PXI1Slot2/Ctr0Out", set); });
    EXPECT_EQ(failure.code, c.code);
    Json inner = innermost(failure.payload);
    EXPECT_EQ(inner["error_constant"], c.constant) << failure.payload.dump();
    // The inversion case expects no particular text, so its msg is null and must not reach the
    // comparison.
    if (c.msg) {
      EXPECT_EQ(inner["zusarn_debug"]["msg"], c.msg);
    }
    EXPECT_EQ(sim.liveRoutes(), 0u);
  }
}

// A first failure with -89136, -89133 or -89140 leads to one more calculation that ignores
// reservations. The route it finds is probed by reserving and unreserving it. If the probe
// succeeds, the client gets the ticket; if it is refused with -89133, the client reads -89134, and
// with -89200 it reads -89137. A first failure with -89125 is returned as it is after a single
// calculation.
TEST_F(CommandRunnerTest, RetryIgnoringReservationsAndItsProbe) {
  struct Case {
    const char* name;
    int32_t firstFailure;    // injected into the first calculation, 0 for none
    int32_t reserveFailure;  // injected into the probe's reservation, 0 for none
    bool clientIgnores;      // the client passes the modifier itself
    int32_t expected;        // 0: a ticket comes back
    uint64_t calculations;
    bool attributesKept;  // a failure leaves the set with the caller
  };
  const std::vector<Case> cases = {
      {"retry finds a reservable route", -89136, 0, false, 0, 2, false},
      {"retry of -89133 finds a reservable route", -89133, 0, false, 0, 2, false},
      {"retry of -89140", -89140, 0, false, 0, 2, false},
      // The stored route took the set over before the probe destroyed it.
      {"probe refused with -89133", -89136, -89133, false, -89134, 2, false},
      {"probe refused otherwise", -89136, -89200, false, -89137, 2, false},
      {"no retry for other codes", -89125, 0, false, -89125, 1, true},
      {"no retry when the client ignores reservations", -89136, 0, true, -89136, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets the call counts back to zero. Without this the counts compared at the end of each case
    // would include the calls of the cases before it.
    sim.reset();
    Session s = openSession();
    auto set = attributes();
    if (c.clientIgnores) {
      // With the modifier already set, a retry would only repeat the same request, so -89136 comes
      // back after one calculation.
      set->optionalModifiers.addBool(zusarn::kCalculateIgnoresReservations, true);
    }
    ASSERT_EQ(sim.injectFailure("calculateRoute", 1, c.firstFailure), 0);
    if (c.reserveFailure) {
      ASSERT_EQ(sim.injectFailure("reserveRoute", 1, c.reserveFailure), 0);
    }
    if (c.expected == 0) {
      const uint32_t ticket = s->calculateRoute("/PXI1Slot2/PFI0", "/PXI1Slot2/Ctr0Out", set);
      zusarn::Route* route = s->database()->getRoute(ticket);
      // The probe gives its reservation back before the ticket is returned, so the client still
      // has to reserve the route itself.
      EXPECT_EQ(route->state, zusarn::kRouteStateCalculated);
      // The modifier added for the retry stays in the stored route's set, as a bool that is true.
      const zusarn::TypedAttribute* added =
          route->attributes->optionalModifiers.find(zusarn::kCalculateIgnoresReservations);
      ASSERT_NE(added, nullptr);
      EXPECT_EQ(added->type, zusarn::kAttributeBool);
      EXPECT_TRUE(added->boolValue());
      EXPECT_EQ(sim.callCount("reserveRoute"), 1u);
      EXPECT_EQ(sim.callCount("unreserveRoute"), 1u);
    } else {
      CommandFailure failure =
          commandFailure([&] { s->calculateRoute("/PXI1Slot2/PFI0", "/PXI1Slot2/Ctr0Out", set); });
      EXPECT_EQ(failure.code, c.expected) << failure.payload.dump();
      // A route that the probe refused was already in the database, so it has to be taken out
      // again and may not leave a ticket behind.
      EXPECT_TRUE(s->routeTickets().empty());
      EXPECT_EQ(set != nullptr, c.attributesKept);
    }
    EXPECT_EQ(sim.callCount("calculateRoute"), c.calculations);
    // Must come before the count of live routes: in the successful cases the session holds its
    // route until here.
    s.handler->releaseAll();
    EXPECT_EQ(sim.liveRoutes(), 0u);
  }
}

TEST_F(CommandRunnerTest, RouteHeldByAnotherSessionIsReportedAsNotReservable) {
  Session& holder = session();
  const uint32_t held = calculate(holder, "/PXI1Slot2/PFI0", "/PXI1Slot2/Ctr0Out");
  // Reserving is enough to hold the route against others; it need not be programmed.
  holder->reserveById(held);
  Session& other = session();
  CommandFailure failure =
      commandFailure([&] { calculate(other, "/PXI1Slot2/PFI0", "/PXI1Slot2/Ctr0Out"); });
  // Nothing is injected here. The retry finds the route because it ignores the holder's
  // reservation, the probe then runs into that reservation, and the refusal is reported as -89137.
  EXPECT_EQ(failure.code, -89137) << failure.payload.dump();
  EXPECT_TRUE(other->routeTickets().empty());
}

TEST_F(CommandRunnerTest, InitiateIsRefusedOnceTheSessionCalculatedAnyRoute) {
  Session& s = session();
  const uint32_t ticket = calculate(s, "/PXI1Slot2/PFI0", "/PXI1Slot2/Ctr0Out");
  // No route is left after this, and the reset is still refused: what counts is that the session
  // has ever calculated one.
  s->destroyById(ticket);
  CommandFailure failure = commandFailure([&] { s->initiateDeviceReset("PXI1Slot3"); });
  EXPECT_EQ(failure.code, -89110);
  EXPECT_EQ(failure.payload["error_constant"], "zusarn::errors::kInternalRoutingSoftwareError");
  EXPECT_EQ(failure.payload["zusarn_debug"]["msg"], kUsedForRoutes);
  EXPECT_EQ(failure.payload["zusarn_debug"]["devToReset"], "PXI1Slot3");
  // A refused reset must not be recorded, because the end of a session completes the resets on its
  // list.
  EXPECT_TRUE(s->resetsInitiated().empty());
}

TEST_F(CommandRunnerTest, ResetEndsOtherSessionsRoutesThroughTheDeviceOnly) {
  Session& user = session();
  // One session holds a route on each of two devices, so the test can tell dropping the routes of
  // the device from dropping all routes of the session.
  const uint32_t onSlot3 = calculate(user, "/PXI1Slot3/PFI0", "/PXI1Slot3/AI/StartTrigger");
  const uint32_t onSlot2 = calculate(user, "/PXI1Slot2/PFI0", "/PXI1Slot2/Ctr0Out");
  user->reserveAndProgramById(onSlot3);
  user->reserveAndProgramById(onSlot2);
  Session& bystander = session();
  calculate(bystander, "/PXI1Slot4/PFI0", "/PXI1Slot4/AO/StartTrigger");

  // A session of its own, since one that has calculated a route may not start a reset.
  Session& resetter = session();
  resetter->initiateDeviceReset("PXI1Slot3");
  EXPECT_EQ(resetter->resetsInitiated().size(), 1u);
  // The programmed route on PXI1Slot3 is gone from its owner's database without any call by the
  // owner, while its route on PXI1Slot2 stays.
  EXPECT_EQ(user->routeTickets(), std::vector<uint32_t>{onSlot2});
  EXPECT_EQ(bystander->routeTickets().size(), 1u);
  // Until completed the device refuses new users.
  EXPECT_EQ(commandFailure([&] {
              calculate(user, "/PXI1Slot3/PFI0", "/PXI1Slot3/AI/StartTrigger");
            }).code,
            -89130);
  resetter->completeDeviceReset("PXI1Slot3");
  EXPECT_TRUE(resetter->resetsInitiated().empty());
  EXPECT_NO_THROW(calculate(user, "/PXI1Slot3/PFI0", "/PXI1Slot3/AI/StartTrigger"));

  // Completing closes the reset, so a second completion finds none pending and is an error.
  CommandFailure again = commandFailure([&] { resetter->completeDeviceReset("PXI1Slot3"); });
  EXPECT_EQ(again.code, -89110);
}

TEST_F(CommandRunnerTest, DisconnectingInitiatorCompletesItsResetOnce) {
  // Opened directly because the test releases this session and takes its handler and runner apart
  // itself.
  Session initiator = openSession();
  initiator->initiateDeviceReset("PXI1Slot4");
  initiator.handler->releaseAll();
  EXPECT_TRUE(initiator->resetsInitiated().empty());
  // Completed: no reset is pending any more and the device serves again.
  Session& other = session();
  EXPECT_EQ(commandFailure([&] { other->completeDeviceReset("PXI1Slot4"); }).code, -89110);
  EXPECT_NO_THROW(calculate(other, "/PXI1Slot4/PFI0", "/PXI1Slot4/AO/StartTrigger"));
  // A second release (and the handler's destructor) finds nothing to
  // complete: the reset another session opens meanwhile stays open.
  Session& second = session();
  second->initiateDeviceReset("PXI1Slot2");
  initiator.handler->releaseAll();
  initiator.handler.reset();
  initiator.runner.reset();
  EXPECT_EQ(second->resetsInitiated().size(), 1u);
  Session& third = session();
  // The list checked above belongs to the second session alone; this call asks whether the device
  // still has a pending reset. It also shows that a session other than the initiator may complete
  // it.
  EXPECT_NO_THROW(third->completeDeviceReset("PXI1Slot2"));
}

TEST_F(CommandRunnerTest, EveryOperationFailsCleanlyAfterTheSessionWasReleased) {
  Session& s = session();
  const uint32_t ticket = calculate(s, "/PXI1Slot2/PFI0", "/PXI1Slot2/Ctr0Out");
  s.handler->releaseAll();
  // Releasing a session gives up its database, so each operation has to check for null before it
  // looks up a ticket or stores a route.
  EXPECT_EQ(s->database(), nullptr);
  EXPECT_EQ(sim.liveRoutes(), 0u);
  const int32_t id = static_cast<int32_t>(ticket);
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"calculateRoute", [&] { calculate(s, "/PXI1Slot2/PFI0", "/PXI1Slot2/Ctr0Out"); }},
      {"reserveRoute", [&] { s->reserveRoute(id); }},
      {"programRoute", [&] { s->programRoute(id); }},
      {"unprogramRoute", [&] { s->unprogramRoute(id); }},
      {"unreserveRoute", [&] { s->unreserveRoute(id); }},
      {"destroyRoute", [&] { s->destroyRoute(id); }},
      {"getRouteInfo", [&] { s->getRouteInfo(id); }},
      {"destroyAllImmediateRoutes", [&] { s->destroyAllImmediateRoutes(); }},
      {"destroyImmediateRoute",
       [&] { s->destroyImmediateRoute("/PXI1Slot2/PFI0", "/PXI1Slot2/Ctr0Out"); }},
      {"calculateResetTerminal", [&] { s->calculateResetTerminal("/PXI1Slot2/PFI0", "default"); }},
      {"initiateDeviceReset", [&] { s->initiateDeviceReset("PXI1Slot2"); }},
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call.first);
    CommandFailure failure = commandFailure(call.second);
    EXPECT_EQ(failure.code, -89110);
    // Looked up in the innermost entry so that the check holds whether or not an operation wraps
    // the cause in an outer one.
    EXPECT_EQ(innermost(failure.payload)["error_constant"],
              "zusarn::errors::kInternalRoutingSoftwareError");
  }
  // Unlike the operations above, dropping a device's routes and releasing once more have nothing
  // left to do and succeed quietly, even for a device name that does not exist.
  EXPECT_NO_THROW(s->dropDeviceRoutes("anything"));
  EXPECT_NO_THROW(s.handler->releaseAll());
}

TEST_F(CommandRunnerTest, TerminalQueries) {
  Session& s = session();
  EXPECT_TRUE(s->validateTerminalURI("/PXI1Slot3/AI/StartTrigger"));
  CommandFailure missing = commandFailure([&] { s->validateTerminalURI("/PXI1Slot3/Nowhere"); });
  // A well-formed URI without a terminal behind it and a malformed one give the same code; here
  // the msg and the uri in the payload say which it was.
  EXPECT_EQ(missing.code, -89129);
  EXPECT_EQ(missing.payload["error_constant"], "zusarn::errors::kErrorInvalidTerm");
  EXPECT_EQ(missing.payload["zusarn_debug"]["msg"], "Terminal not found");
  EXPECT_EQ(missing.payload["zusarn_debug"]["uri"], "/PXI1Slot3/Nowhere");
  EXPECT_EQ(commandFailure([&] { s->validateTerminalURI("nonsense"); }).code, -89129);

  // StartTrigger is an alias, so two different texts name one terminal. The next two checks vary
  // one part each: the same terminal name on two devices, then two terminals on one device.
  EXPECT_TRUE(s->areTerminalURIsEqual("/PXI1Slot3/StartTrigger", "/PXI1Slot3/AI/StartTrigger"));
  EXPECT_FALSE(s->areTerminalURIsEqual("/PXI1Slot3/PFI0", "/PXI1Slot2/PFI0"));
  EXPECT_FALSE(s->areTerminalURIsEqual("/PXI1Slot3/PFI0", "/PXI1Slot3/PFI1"));

  std::vector<std::string> devices = s->getRoutableDevices();
  EXPECT_NE(std::find(devices.begin(), devices.end(), "PXI1Slot3"), devices.end());
  auto terminals = s->getTerminalNamesAndAttributesForDevice("PXI1Slot3", {});
  ASSERT_FALSE(terminals.empty());
  EXPECT_EQ(terminals.front().at("name").str_attr, "PFI0");
  // Only the failure itself is expected here; any code but 0 will do.
  EXPECT_NE(
      commandFailure([&] { s->getTerminalNamesAndAttributesForDevice("NoSuchDevice", {}); }).code,
      0);
}

// The values of the payload's kUsageTypeTerminalString annotations.
std::vector<std::string> terminalUsages(const Json& payload) {
  std::vector<std::string> values;
  // A payload without this translator has no annotations to read. The empty result then differs
  // from the expected URI, so the caller's comparison fails and does not pass by default.
  if (payload.value("translator", "") != zusarn::routingAdaptorWrapper::kTranslatorName) {
    return values;
  }
  for (const Json& entry : payload["translator_info"]["ordered_data"]) {
    if (entry.value("usage", "") == "kUsageTypeTerminalString") {
      // Repeated values are kept, so comparing with a list of one also catches a terminal that was
      // annotated twice.
      values.push_back(entry.value("value", ""));
    }
  }
  return values;
}

TEST_F(CommandRunnerTest, TerminalResetFailuresNameTheTerminalAsTheClientWroteIt) {
  struct Case {
    const char* name;
    // Prepares a case before the session under test is opened, using a separate session; null when
    // there is nothing to prepare.
    std::function<void(Session&)> arrange;
    bool calculate;  // calculateResetTerminal, else resetTerminal
    const char* uri;
    int32_t code;
  };
  // Two of the URIs use lower case for a terminal the device calls PFI1. The annotation has to
  // repeat such a text letter for letter, for example /pxi1slot2/pfi1, and not the device's own
  // spelling.
  const std::vector<Case> cases = {
      {"reset of a terminal the device lacks", nullptr, false, "/PXI1Slot2/Nowhere", -89129},
      {"reset of a malformed URI", nullptr, false, "PXI1Slot2", -89129},
      {"reset the adaptor refuses",
       [&](Session&) { sim.injectFailure("TerminalIterator_resetTerminal", 1, -50103); }, false,
       "/pxi1slot2/pfi1", -50103},
      {"reset route of a terminal the device lacks", nullptr, true, "/PXI1Slot2/Nowhere", -89129},
      {"reset route of an unknown device", nullptr, true, "/NoSuchDevice/PFI0", -88717},
      {"reset route the adaptor cannot calculate",
       [&](Session&) { sim.injectFailure("TerminalIterator_calculateResetTerminal", 1, -50104); },
       true, "/PXI1Slot2/pfi1", -50104},
      {"reset route on a device being reset",
       [&](Session& resetter) { resetter->initiateDeviceReset("PXI1Slot2"); }, true,
       "/PXI1Slot2/PFI1", -89130},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim.reset();
    Session resetter = openSession();
    if (c.arrange) c.arrange(resetter);
    Session s = openSession();
    CommandFailure failure = commandFailure([&] {
      if (c.calculate) {
        s->calculateResetTerminal(c.uri, "default");
      } else {
        s->resetTerminal(c.uri, "default");
      }
    });
    EXPECT_EQ(failure.code, c.code) << failure.payload.dump();
    EXPECT_EQ(terminalUsages(failure.payload), std::vector<std::string>{c.uri})
        << failure.payload.dump();
    EXPECT_TRUE(s->routeTickets().empty());
    s.handler->releaseAll();
    // In the last case this session still has a reset open on PXI1Slot2; releasing it completes
    // that reset, so the device does not stay blocked.
    resetter.handler->releaseAll();
  }
}

// resetTerminal does its work in one call and leaves no ticket to look after.
// calculateResetTerminal returns a ticket for a route of one segment, which is reserved,
// programmed and destroyed like any other.
TEST_F(CommandRunnerTest, TerminalResetsAndResetRoutes) {
  Session& s = session();
  EXPECT_NO_THROW(s->resetTerminal("/PXI1Slot2/PFI1", "default"));

  const uint32_t ticket = s->calculateResetTerminal("/PXI1Slot2/pfi1", "default");
  zusarn::Route* route = s->database()->getRoute(ticket);
  ASSERT_EQ(route->segments.size(), 1u);
  EXPECT_EQ(route->segments.front()->deviceName, "PXI1Slot2");
  // The request said pfi1; the route stores the name as the device spells it.
  EXPECT_EQ(route->source.terminalName, "PFI1");
  // The client passes no attributes to this call, so the route gets a set made for it, with the
  // lifetime of the session.
  EXPECT_EQ(route->attributes->lifetime, zusarn::kLifetimeSession);
  s->reserveAndProgramById(ticket);
  s->destroyById(ticket);
}

}  // namespace
