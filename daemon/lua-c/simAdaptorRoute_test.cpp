// The wrapper driving the simulated PXI adaptor from its real library: one
// route through calculation, reservation, programming and teardown, with a
// second device refused the bus line the first one holds.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "RoutingAdaptorWrapper.h"
#include "status/exception.h"

namespace {

using Json = nlohmann::json;
using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::Not;
using zusarn::ReservationRegistry;
using zusarn::ReservationTexts;
using zusarn::routingAdaptorWrapper::RoutingAdaptorWrapper;

// One test drives two wrappers over the same simulator library, while Simulator opens that library
// itself to reach its control functions. Both devices calculate a route to one bus line, the first
// reserves it, and the second is refused with a payload naming the holder. The first route is then
// programmed and taken down step by step. Results are checked in three places: the process-wide
// ReservationRegistry, the simulator's own state, and its misuse count once both wrappers are
// gone.
const std::string kLibrary = std::string(SIMRA_LIBRARY_DIR) + "/libsimra3.so";

// The simulator's test controls, reached through the same loaded library.
struct Simulator {
  // A library that fails to load, or a symbol that is missing, leaves null pointers instead of
  // throwing. The test therefore asserts on the handle and all five functions before calling one.
  Simulator() {
    handle = dlopen(kLibrary.c_str(), RTLD_NOW);
    if (!handle) return;
    setDescriptionPath =
        reinterpret_cast<void (*)(const char*)>(dlsym(handle, "simra_test_setDescriptionPath"));
    reset = reinterpret_cast<void (*)()>(dlsym(handle, "simra_test_reset"));
    misuseCount =
        reinterpret_cast<uint64_t (*)(const char*)>(dlsym(handle, "simra_test_misuseCount"));
    checkNoDoubleDrive =
        reinterpret_cast<int (*)(char*, size_t)>(dlsym(handle, "simra_test_checkNoDoubleDrive"));
    state = reinterpret_cast<size_t (*)(char*, size_t)>(dlsym(handle, "simra_test_state"));
  }
  ~Simulator() {
    if (handle) dlclose(handle);
  }
  // The first call, with no buffer, asks only for the length, and one byte is added for the
  // terminator: 40 characters need a buffer of 41. Parsing from c_str() stops at that terminator,
  // which the parser would otherwise reject as trailing input.
  Json stateJson() {
    std::string text(state(nullptr, 0) + 1, '\0');
    state(&text[0], text.size());
    return Json::parse(text.c_str());
  }

  void* handle = nullptr;
  void (*setDescriptionPath)(const char*) = nullptr;
  void (*reset)() = nullptr;
  uint64_t (*misuseCount)(const char*) = nullptr;
  int (*checkNoDoubleDrive)(char*, size_t) = nullptr;
  size_t (*state)(char*, size_t) = nullptr;
};

// Json::array keeps the outer level an array, while the inner list of pairs becomes an object. The
// result is a single seed at cost 0 with no constraints.
std::string seeds(const std::string& terminal) {
  return Json::array({Json{{"terminal", terminal},
                           {"cost", 0},
                           {"srcDeviceToken", ""},
                           {"constraints", Json::object()}}})
      .dump();
}

// EXPECT is used because ASSERT cannot return from a function with a result. On an empty reply
// at(0) then throws, which also fails the test.
uint32_t onlyTicket(const std::string& possibilities) {
  Json reply = Json::parse(possibilities);
  EXPECT_EQ(reply.size(), 1u) << possibilities;
  return reply.at(0).at("ticket").get<uint32_t>();
}

TEST(SimAdaptorRouteTest, OneRouteThroughReserveProgramAndTeardown) {
  Simulator simulator;
  ASSERT_NE(simulator.handle, nullptr) << dlerror();
  ASSERT_TRUE(simulator.setDescriptionPath && simulator.reset && simulator.misuseCount &&
              simulator.checkNoDoubleDrive && simulator.state);
  simulator.setDescriptionPath(SIMPXI_SYSTEM_FILE);
  simulator.reset();

  auto digitizer = RoutingAdaptorWrapper::create(kLibrary, "PXI1Slot3");
  auto generator = RoutingAdaptorWrapper::create(kLibrary, "PXI1Slot4");
  EXPECT_EQ(digitizer->adaptorName(), "simra3");

  std::string possibilities;
  digitizer->calculateRoute(seeds("PFI0"), "[\"PXI_Trig1\"]", "{}", &possibilities);
  const uint32_t ticket = onlyTicket(possibilities);
  // Calculated before the line is taken: the simulator routes around reservations.
  std::string rivalPossibilities;
  generator->calculateRoute(seeds("PFI0"), "[\"PXI_Trig1\"]", "{}", &rivalPossibilities);
  const uint32_t rival = onlyTicket(rivalPossibilities);
  digitizer->reserveRoute(ticket, "PXI1Slot3", "PFI0", "PXI1Slot3", "PXI_Trig1", "task");
  ReservationTexts texts;
  // Asserted rather than expected, since texts is read on the next line.
  ASSERT_TRUE(ReservationRegistry::process().lookup(digitizer->routeRef(ticket), &texts));
  EXPECT_EQ(texts.ownerName, "task");

  // The other device may not drive the line the first route reserved.
  zuerr::Exception refused;
  try {
    generator->reserveRoute(rival, "PXI1Slot4", "PFI0", "PXI1Slot4", "PXI_Trig1", "rival");
    FAIL() << "the second reservation of PXI_Trig1 was granted";
  } catch (const zuerr::Exception& error) {
    Json payload = Json::parse(error.what());
    EXPECT_LT(error.status()->code, 0);
    EXPECT_EQ(payload["error_constant"], "raStatus.code");
    Json debug = payload["zusarn_internal_reserve_debug"];
    EXPECT_EQ(debug["adaptor"], "simra3");
    // The conflict entry must carry the first wrapper's session as well as its ticket, as a ticket
    // alone does not say which session issued it.
    EXPECT_THAT(debug["conflict"],
                Contains(Json{{"sessionId", digitizer->session()}, {"ticket", ticket}}));
  }
  // A refused reservation must leave no registry entry behind.
  EXPECT_FALSE(ReservationRegistry::process().lookup(generator->routeRef(rival), &texts));
  // The refused route still exists as a calculated one, so it is destroyed without an unreserve.
  generator->destroyRoute(rival);

  digitizer->programRoute(ticket);
  EXPECT_THAT(digitizer->getRouteTerminalPath(ticket), Not(IsEmpty()));
  EXPECT_EQ(simulator.checkNoDoubleDrive(nullptr, 0), 0);

  // Teardown undoes the earlier steps in reverse order: programming, reservation, then the route
  // itself.
  digitizer->unprogramRoute(ticket);
  digitizer->unreserveRoute(ticket);
  digitizer->destroyRoute(ticket);
  EXPECT_FALSE(ReservationRegistry::process().lookup(digitizer->routeRef(ticket), &texts));
  Json state = simulator.stateJson();
  EXPECT_TRUE(state["reservations"].empty()) << state.dump();
  EXPECT_TRUE(state["drives"].empty()) << state.dump();

  // The wrappers go before the count is read, so that misuse during their destruction is included.
  // The simulator object still holds the library open at this point.
  digitizer.reset();
  generator.reset();
  EXPECT_EQ(simulator.misuseCount(nullptr), 0u);
}

}  // namespace
