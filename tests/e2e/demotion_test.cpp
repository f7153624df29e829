// An adaptor that demotes its device at once (reason 100) from inside one of
// its entry points, in the daemon binary: for every entry point the daemon
// calls, the call that was inside the adaptor answers, the daemon lives on,
// the routes through the device are gone from the adaptor, and the same
// route is made again on a fresh adaptor session.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "simulatedDaemon.h"

namespace {

using nlohmann::json;
using zusarn_e2e::Connection;
using zusarn_e2e::failure;
using zusarn_e2e::kBound;

constexpr int32_t kDemoteAtOnce = 100;
constexpr int32_t kDeviceAbsent = -89130;
constexpr int32_t kInvalidTicket = -89110;

// Across three devices: a leg on each slot and one over the chassis' lines.
const char kSource[] = "/PXI1Slot2/PFI0";
const char kDestination[] = "/PXI1Slot3/AI/StartTrigger";

// What a case works on: the session that made the route, and another one.
struct Scene {
  std::unique_ptr<Connection> user;
  std::unique_ptr<Connection> other;
  int32_t ticket = 0;
};

enum class Before { nothing, calculated, reserved, programmed, resetInitiated };

struct Case {
  const char* entryPoint;
  Before before;
  // Makes the entry point's first call; its declared error, or code 0.
  std::function<zusarn::ThriftStatus(Scene&)> call;
  int32_t expected;
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.entryPoint; }

zusarn::ThriftStatus listTerminals(Scene& scene) {
  return failure([&] {
    std::vector<std::map<std::string, zusarn::Attribute>> terminals;
    (*scene.user)
        ->getTerminalNamesAndAttributesForDevice(terminals, "PXI1Slot2",
                                                 {"isOwned", "busLine", "busType"});
  });
}

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"createSessionWithDemotionFunc", Before::resetInitiated,
       [](Scene& s) { return failure([&] { (*s.other)->completeDeviceReset("PXI1Slot2"); }); }, 0},
      {"getHandledConstraints", Before::nothing,
       [](Scene& s) {
         return failure([&] { (*s.user)->calculateRoute(kSource, kDestination, {}); });
       },
       kDeviceAbsent},
      {"calculateRoute", Before::nothing,
       [](Scene& s) {
         return failure([&] { (*s.user)->calculateRoute(kSource, kDestination, {}); });
       },
       kDeviceAbsent},
      {"reserveRoute", Before::calculated,
       [](Scene& s) { return failure([&] { (*s.user)->reserveRoute(s.ticket); }); }, kDeviceAbsent},
      {"programRoute", Before::reserved,
       [](Scene& s) { return failure([&] { (*s.user)->programRoute(s.ticket); }); }, kDeviceAbsent},
      {"unprogramRoute", Before::programmed,
       [](Scene& s) { return failure([&] { (*s.user)->unprogramRoute(s.ticket); }); },
       kDeviceAbsent},
      {"unreserveRoute", Before::reserved,
       [](Scene& s) { return failure([&] { (*s.user)->unreserveRoute(s.ticket); }); },
       kDeviceAbsent},
      // Asked to go, and gone.
      {"destroyRoute", Before::calculated,
       [](Scene& s) { return failure([&] { (*s.user)->destroyRoute(s.ticket); }); }, 0},
      // The session's end takes its programmed route down exceptionally.
      {"beginExceptionalRouteDestruction", Before::programmed,
       [](Scene& s) {
         s.user.reset();
         return failure([] {});
       },
       0},
      {"getRouteTerminalPath", Before::calculated,
       [](Scene& s) {
         return failure([&] {
           std::vector<zusarn::DeviceInfo> info;
           (*s.user)->getRouteInfo(info, s.ticket);
         });
       },
       kDeviceAbsent},
      // A listing touches no route: it answers from the adaptor session it
      // began with.
      {"getAllTerminals", Before::programmed, listTerminals, 0},
      {"TerminalIterator_isEnd", Before::programmed, listTerminals, 0},
      {"TerminalIterator_getStringAttribute", Before::programmed, listTerminals, 0},
      {"TerminalIterator_getBoolAttribute", Before::programmed, listTerminals, 0},
      {"TerminalIterator_getU32Attribute", Before::programmed, listTerminals, 0},
      {"TerminalIterator_next", Before::programmed, listTerminals, 0},
      {"TerminalIterator_destroy", Before::programmed, listTerminals, 0},
      {"TerminalIterator_resetTerminal", Before::programmed,
       [](Scene& s) { return failure([&] { (*s.user)->resetTerminal(kSource, "soft"); }); }, 0},
      {"TerminalIterator_calculateResetTerminal", Before::programmed,
       [](Scene& s) {
         return failure([&] { (*s.user)->calculateResetTerminal(kSource, "soft"); });
       },
       kDeviceAbsent},
  };
  return table;
}

class DemotionInsideAdaptorCall : public zusarn_e2e::DaemonOnSimulatedSystem,
                                  public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override { startDaemon(&probe_); }

  void prepare(Scene& scene, Before before) {
    scene.user = std::make_unique<Connection>(zusarn::getServiceName());
    scene.other = std::make_unique<Connection>(zusarn::getServiceName());
    if (before == Before::resetInitiated) (*scene.other)->initiateDeviceReset("PXI1Slot2");
    if (before == Before::nothing || before == Before::resetInitiated) return;
    scene.ticket = (*scene.user)->calculateRoute(kSource, kDestination, {});
    if (before == Before::calculated) return;
    (*scene.user)->reserveRoute(scene.ticket);
    if (before == Before::reserved) return;
    (*scene.user)->programRoute(scene.ticket);
  }

  // The adaptor session the demotion came from, and its device, read from
  // the simulator's journal once the demotion has returned.
  std::pair<uint64_t, std::string> demotedSession(const char* entryPoint, const json& before) {
    std::map<uint64_t, std::string> devices;
    for (const json& live : before["state"].value("sessions", json::array())) {
      devices[live["session"].get<uint64_t>()] = live["device"].get<std::string>();
    }
    json demotion;
    zusarn_test::waitUntil(
        [&] {
          for (const json& entry : probe_.journal()) {
            if (entry.contains("device") && entry.contains("session")) {
              devices[entry["session"].get<uint64_t>()] = entry["device"].get<std::string>();
            }
            if (entry.value("call", "") == "demotion" &&
                entry.value("entryPoint", "") == entryPoint) {
              demotion = entry;
            }
          }
          return !demotion.is_null();
        },
        kBound);
    if (demotion.is_null()) return {0, ""};
    EXPECT_EQ(demotion.value("reason", 0), kDemoteAtOnce);
    EXPECT_EQ(demotion.value("code", -1), 0) << "the demotion reported a failure: " << demotion;
    const uint64_t session = demotion.value("session", uint64_t{0});
    return {session, devices[session]};
  }

  zusarn_test::AdaptorProbe probe_{library_};
};

TEST_P(DemotionInsideAdaptorCall, DropsTheRoutesThroughTheDeviceAndTheDaemonServesOn) {
  const Case& c = GetParam();
  Scene scene;
  ASSERT_NO_FATAL_FAILURE(prepare(scene, c.before));
  const json before = probe_.report();
  ASSERT_TRUE(probe_.reset());
  ASSERT_EQ(probe_.injectDemotion(c.entryPoint, 1, kDemoteAtOnce), 0);

  const zusarn::ThriftStatus answer = c.call(scene);
  EXPECT_EQ(answer.code, c.expected) << answer.description;
  if (c.expected == kDeviceAbsent) {
    // Raised by the daemon, nested in a calculation's own payload.
    EXPECT_NE(answer.description.find("\"zusarn::errors::kErrorDevAbsentOrUnavailable\""),
              std::string::npos)
        << answer.description;
  }
  ASSERT_FALSE(zusarn_test::processEnded(daemon_->pid())) << daemon_->standardError();

  const std::pair<uint64_t, std::string> demotedOne = demotedSession(c.entryPoint, before);
  const uint64_t demoted = demotedOne.first;
  const std::string& device = demotedOne.second;
  ASSERT_NE(demoted, 0u) << "no demotion was raised from " << c.entryPoint;
  ASSERT_FALSE(device.empty());
  // A session that is still there heard of it before its call returned; a
  // session that ended lets go of its routes as it goes.
  std::string held;
  const bool dropped = zusarn_test::waitUntil(
      [&] { return (held = zusarn_test::heldInAdaptor(probe_.report())).empty(); },
      scene.user ? std::chrono::milliseconds(0) : kBound);
  EXPECT_TRUE(dropped) << held;
  const json report = probe_.report();
  EXPECT_EQ(report.value("doubleDrives", -1), 0);
  EXPECT_EQ(report.value("misuse", -1), 0) << report["state"]["misuse"];
  if (scene.user && scene.ticket != 0) {
    const zusarn::ThriftStatus gone = failure([&] {
      std::vector<zusarn::DeviceInfo> info;
      (*scene.user)->getRouteInfo(info, scene.ticket);
    });
    EXPECT_EQ(gone.code, kInvalidTicket) << gone.description;
  }

  // The same route again, on a fresh adaptor session of the demoted device.
  Connection again(zusarn::getServiceName());
  const zusarn::ThriftStatus remade = failure([&] {
    const int32_t ticket = again->calculateRoute(kSource, kDestination, {});
    again->reserveRoute(ticket);
    again->programRoute(ticket);
    std::vector<uint64_t> routing;
    const json made = probe_.report();
    for (const json& session : made["state"]["sessions"]) {
      if (session["device"] == device && !session["routes"].empty()) {
        routing.push_back(session["session"].get<uint64_t>());
      }
    }
    EXPECT_EQ(routing.size(), 1u) << device;
    EXPECT_EQ(std::count(routing.begin(), routing.end(), demoted), 0)
        << "the route was made on the demoted adaptor session";
    again->destroyRoute(ticket);
  });
  EXPECT_EQ(remade.code, 0) << remade.description;
  EXPECT_EQ(zusarn_test::heldInAdaptor(probe_.report()), "");
}

INSTANTIATE_TEST_SUITE_P(EveryEntryPoint, DemotionInsideAdaptorCall, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.entryPoint);
                         });

}  // namespace
