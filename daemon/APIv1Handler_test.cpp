// The handler and the session socket's factory over real runners on the
// simulated system.
#include "APIv1Handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "APIv1CloneFactory.h"
#include "sysapi.h"
#include "tests/runnerHarness.h"

namespace {

using namespace runner_testing;

// Two routes between these terminals compete for one line, which is what lets the tests notice a
// route that was left behind.
const char kSource[] = "/PXI1Slot2/PFI0";
const char kDestination[] = "/PXI1Slot2/Ctr0Out";

zusarn::RouteAttributes lifetime(zusarn::RouteLifetime::type value) {
  zusarn::RouteAttributes attributes;
  attributes.__set_lifetime(value);
  return attributes;
}

// Returns the declared error for closer checks. A call that succeeds is recorded as a test failure
// and yields a default status, while another exception type escapes to the test and fails it
// there.
template <class Call>
zusarn::ThriftStatus declaredFailure(Call call) {
  try {
    call();
  } catch (const zusarn::ThriftStatus& err) {
    return err;
  }
  ADD_FAILURE() << "the call succeeded";
  return {};
}

class HandlerTest : public RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    startExample();
  }
};

TEST_F(HandlerTest, ImmediateRouteIsProgrammedAtOnceAndASessionRouteIsNot) {
  zusarn::APIv1Handler immediate(true);
  const int32_t programmed =
      immediate.calculateRoute(kSource, kDestination, lifetime(zusarn::RouteLifetime::IMMEDIATE));
  // The state is read from the runner's database, because the RPC interface has no call that
  // returns it.
  EXPECT_EQ(immediate.runner()->database()->getRoute(programmed)->state,
            zusarn::kRouteStateProgrammed);
  immediate.destroyImmediateRoute(kSource, kDestination);
  EXPECT_TRUE(immediate.runner()->routeTickets().empty());

  // Without a lifetime the route stays calculated, on either socket.
  for (bool immediateSession : {true, false}) {
    zusarn::APIv1Handler handler(immediateSession);
    const int32_t ticket = handler.calculateRoute(kSource, kDestination, {});
    EXPECT_EQ(handler.runner()->database()->getRoute(ticket)->state, zusarn::kRouteStateCalculated);
  }
  EXPECT_EQ(sim.liveRoutes(), 0u);
}

// A failing reservation or programming of an immediate route leaves no route
// behind and reaches the client with the same code a session route's step gets.
TEST_F(HandlerTest, FailedImmediateRouteIsDestroyedAndReportsTheStepsOwnError) {
  constexpr int32_t kInjected = -89200;
  // The first half learns from a session route which code the failing step gives; the second half
  // expects that same code from an immediate route.
  for (const char* step : {"reserveRoute", "programRoute"}) {
    SCOPED_TRACE(step);
    sim.reset();
    uint64_t callsOfCalculation = 0;
    int32_t sessionCode = 0;
    {
      zusarn::APIv1Handler session(false);
      const int32_t ticket = session.calculateRoute(kSource, kDestination, {});
      // Calculation may already call the step, so the failure is aimed at the next call after it:
      // with 0 calls counted, call 1 fails; with 2 counted, call 3 does.
      callsOfCalculation = sim.callCount(step);
      ASSERT_EQ(sim.injectFailure(step, static_cast<uint32_t>(callsOfCalculation) + 1, kInjected),
                0);
      sessionCode = declaredFailure([&] {
                      session.reserveRoute(ticket);
                      session.programRoute(ticket);
                    }).code;
      ASSERT_LT(sessionCode, 0);
    }
    // The session's block has closed by now, so its handler was destroyed before the simulation
    // starts over and the same call number is used again.
    sim.reset();
    ASSERT_EQ(sim.injectFailure(step, static_cast<uint32_t>(callsOfCalculation) + 1, kInjected), 0);
    zusarn::APIv1Handler immediate(true);
    const zusarn::ThriftStatus failure = declaredFailure([&] {
      immediate.calculateRoute(kSource, kDestination, lifetime(zusarn::RouteLifetime::IMMEDIATE));
    });
    EXPECT_EQ(failure.code, sessionCode) << failure.description;
    // Checks both sides of the cleanup: the runner has dropped the ticket, and the simulated
    // system has no route left.
    EXPECT_TRUE(immediate.runner()->routeTickets().empty());
    EXPECT_EQ(sim.liveRoutes(), 0u);
    // The line is free again for the next client.
    EXPECT_NO_THROW(immediate.calculateRoute(kSource, kDestination,
                                             lifetime(zusarn::RouteLifetime::IMMEDIATE)));
  }
}

TEST_F(HandlerTest, QueriesAndTheChangeNumberAnswerWithoutApplicationExceptions) {
  zusarn::APIv1Handler handler(false);
  const int32_t current = handler.getSystemChangeNumber();
  EXPECT_EQ(current, static_cast<int32_t>(zusarn::sysapi::getSystemChangeNumber()));
  // The three cases sit on and around the boundary: only a number below the current one counts as
  // out of date.
  const struct {
    int32_t asked;
    bool changed;
  } cases[] = {{current, false}, {current - 1, true}, {current + 1, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(handler.hasTerminalInformationChanged(c.asked), c.changed) << c.asked;
  }
  EXPECT_FALSE(handler.isDebug());
  std::vector<zusarn::DeviceInfo> info;
  // No route was calculated in this session, so there is no ticket to find; the failure must still
  // arrive as a ThriftStatus.
  EXPECT_LT(declaredFailure([&] { handler.getRouteInfo(info, 4711); }).code, 0);
  std::vector<std::map<std::string, zusarn::Attribute>> terminals;
  EXPECT_LT(declaredFailure([&] {
              handler.getTerminalNamesAndAttributesForDevice(terminals, "NoSuchDevice", {});
            }).code,
            0);
}

TEST_F(HandlerTest, RouteInfoNamesEachTerminalOfEachDevice) {
  zusarn::APIv1Handler handler(false);
  const int32_t ticket = handler.calculateRoute(kSource, "/PXI1Slot3/AI/StartTrigger", {});
  std::vector<zusarn::DeviceInfo> info;
  handler.getRouteInfo(info, ticket);
  // The runner's own answer is the reference, so the test checks the conversion and not which path
  // the route takes.
  const std::vector<zusarn::RouteSegmentInfo> segments = handler.runner()->getRouteInfo(ticket);
  ASSERT_EQ(info.size(), segments.size());
  // Guards against a trivial pass: the two terminals lie on different devices, so one segment
  // would not do.
  ASSERT_GE(info.size(), 2u);
  for (size_t i = 0; i < info.size(); ++i) {
    EXPECT_EQ(info[i].deviceName, segments[i].device);
    ASSERT_EQ(info[i].terminals.size(), segments[i].terminals.size());
    for (size_t j = 0; j < segments[i].terminals.size(); ++j) {
      const auto& terminal = info[i].terminals[j];
      ASSERT_EQ(terminal.size(), 1u);
      EXPECT_EQ(terminal.at("name").attr_type, zusarn::AttributeType::STRING);
      EXPECT_TRUE(terminal.at("name").__isset.str_attr);
      EXPECT_EQ(terminal.at("name").str_attr, segments[i].terminals[j]);
    }
  }
}

TEST_F(HandlerTest, FactoryReleasesAClosedConnectionsSessionAndIgnoresStrangers) {
  zusarn::APIv1CloneFactory factory;
  apache::thrift::TConnectionInfo connection;
  zusarn::APIv1If* first = factory.getHandler(connection);
  zusarn::APIv1If* second = factory.getHandler(connection);
  EXPECT_NE(first, second);
  EXPECT_EQ(factory.handedOutCount(), 2u);

  const int32_t ticket = first->calculateRoute(kSource, kDestination, {});
  first->reserveRoute(ticket);
  first->programRoute(ticket);
  EXPECT_GT(sim.liveRoutes(), 0u);

  // The stranger is a real handler that did not come from the factory, so only its absence from
  // the list can make the release ignore it.
  zusarn::APIv1Handler stranger(false);
  factory.releaseHandler(&stranger);
  EXPECT_EQ(factory.handedOutCount(), 2u);
  // One release both drops the entry and takes down the programmed route, without the client
  // having destroyed it.
  factory.releaseHandler(first);
  EXPECT_EQ(factory.handedOutCount(), 1u);
  EXPECT_EQ(sim.liveRoutes(), 0u);
  // The line the closed session held is free for the other.
  EXPECT_NO_THROW(second->calculateRoute(kSource, kDestination, {}));
  factory.releaseHandler(second);
  EXPECT_EQ(factory.handedOutCount(), 0u);
}

}  // namespace

namespace {

// Immediate clients share one handler from several threads: one keeps making
// the route, the other keeps destroying it by its source. A destroy never
// lands between a calculation and its programming, so making fails only
// because the previous route still holds the line.
TEST_F(HandlerTest, ImmediateClientsCannotDestroyARouteBeforeItIsProgrammed) {
  zusarn::APIv1Handler immediate(true);
  std::atomic<bool> making{true};
  // Only the maker writes this vector and the counter, and the test reads them after the join, so
  // they need no lock. The flag is read by the other thread while the maker runs, so it is atomic.
  std::vector<int32_t> unexpected;
  int made = 0;
  std::thread maker([&] {
    for (int i = 0; i < 200; ++i) {
      try {
        immediate.calculateRoute(kSource, kDestination, lifetime(zusarn::RouteLifetime::IMMEDIATE));
        ++made;
      } catch (const zusarn::ThriftStatus& err) {
        if (err.code != -89137) unexpected.push_back(err.code);
      }
    }
    // Ends the destroyer's loop, which otherwise has no exit.
    making = false;
  });
  std::thread destroyer([&] {
    while (making) {
      try {
        immediate.destroyImmediateRoutesFromSource(kSource);
      } catch (const zusarn::ThriftStatus&) {
      }
    }
  });
  maker.join();
  destroyer.join();
  EXPECT_TRUE(unexpected.empty()) << unexpected.size() << " failures, the first "
                                  << (unexpected.empty() ? 0 : unexpected.front());
  // Without at least one success, the list of unexpected codes could be empty for the wrong
  // reason.
  EXPECT_GT(made, 0);
  // The last route may have been made after the destroyer's final pass, so it is cleared before
  // checking that nothing remains.
  immediate.destroyAllImmediateRoutes();
  EXPECT_TRUE(immediate.runner()->routeTickets().empty());
  EXPECT_EQ(sim.liveRoutes(), 0u);
  EXPECT_EQ(sim.doubleDrives(), 0);
}

}  // namespace
