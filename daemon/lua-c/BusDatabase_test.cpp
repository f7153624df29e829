/*
 * Checks the bus database through small device sets built in memory. The helpers turn (type, name)
 * pairs into device records and a device map, which addSysapiDevices loads; the tests then compare
 * query results and the raw maps. Tests on the Chassis fixture share its layout but not its state,
 * since each gets a newly filled database.
 */
#include "BusDatabase.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using zusarn::BusDatabase;
using zusarn::joinKey;
using zusarn::sysapi::SysapiDevice;
using zusarn::sysapi::SysapiDeviceMap;
using Strings = std::vector<std::string>;
using Buses = std::vector<std::pair<std::string, std::string>>;  // (type, name)

// Splits each pair over the two parallel lists, so records made here have lists of equal length; a
// test of uneven lists has to push the extra entry itself.
SysapiDevice device(const std::string& id, const Buses& connected, const Buses& provided) {
  SysapiDevice d;
  d.deviceId = id;
  for (const auto& bus : connected) {
    d.connectedBusTypes.push_back(bus.first);
    d.connectedBusNames.push_back(bus.second);
  }
  for (const auto& bus : provided) {
    d.providedBusTypes.push_back(bus.first);
    d.providedBusNames.push_back(bus.second);
  }
  return d;
}

// The order of the argument does not matter: the chassis lists mod2 first, yet its queries expect
// mod1 before mod2, the order of the ids.
SysapiDeviceMap deviceMap(const std::vector<SysapiDevice>& devices) {
  SysapiDeviceMap map;
  for (const SysapiDevice& d : devices) map.emplace(d.deviceId, d);
  return map;
}

// addDeviceTerminals is a template that reads these three members by name, so a plain struct can
// stand for a terminal.
struct Terminal {
  bool isOwned;
  std::string busType;
  std::string busName;
};

// Shaped like a device's terminal information: a table of (name, terminal).
struct DeviceTerminals {
  std::string deviceId;
  std::vector<std::pair<std::string, Terminal>> terminals;
};

const char* const kStar = "PXI_Star";
const char* const kTrig = "PXI_Trig";

// A chassis: the controller provides the star bus and the trigger bus, two
// modules connect to both, the second module twice to the star bus.
struct Chassis : ::testing::Test {
  // Leaves 5 connected entries, 3 of mod2 and 2 of mod1, and 2 provided ones. Tests below count on
  // the repeated S1 of mod2.
  void SetUp() override {
    db.addSysapiDevices(deviceMap({
        device("/ra(mod2)", {{kStar, "S1"}, {kTrig, "T1"}, {kStar, "S1"}}, {}),
        device("/ra(ctl)", {}, {{kStar, "S1"}, {kTrig, "T1"}}),
        device("/ra(mod1)", {{kStar, "S1"}, {kTrig, "T1"}}, {}),
    }));
  }
  BusDatabase db;
};

TEST(BusKey, JoinsTypeAndNameWithTwoBangs) {
  EXPECT_EQ(joinKey("PXI_Star", "PXI1"), "PXI_Star!!PXI1");
  EXPECT_EQ(joinKey("", ""), "!!");
  EXPECT_EQ(joinKey("PXI_Star_Controller", ""), "PXI_Star_Controller!!");
}

TEST_F(Chassis, QueryFromEitherEndOfABus) {
  struct Case {
    const char* from;
    const char* type;
    const char* name;
    Strings expected;
  };
  const Case cases[] = {
      // Connected devices reach the provider.
      {"/ra(mod1)", kStar, "S1", {"/ra(ctl)"}},
      {"/ra(mod2)", kTrig, "T1", {"/ra(ctl)"}},
      // The provider reaches every connection, in id order, a repeated one
      // as often as it was listed.
      {"/ra(ctl)", kStar, "S1", {"/ra(mod1)", "/ra(mod2)", "/ra(mod2)"}},
      {"/ra(ctl)", kTrig, "T1", {"/ra(mod1)", "/ra(mod2)"}},
      // Type and name both count.
      {"/ra(mod1)", kStar, "T1", {}},
      {"/ra(mod1)", "PXI_Star_Controller", "S1", {}},
      {"/ra(ctl)", kStar, "S2", {}},
      // An unknown device still finds a bus's provider.
      {"/ra(none)", kTrig, "T1", {"/ra(ctl)"}},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message, as the loop reports the same source line for each of
    // them.
    SCOPED_TRACE(std::string(c.from) + " " + c.type + " " + c.name);
    EXPECT_EQ(db.query(c.from, c.type, c.name), c.expected);
  }
}

TEST_F(Chassis, BusesOfATypeKeepTheirOrderAndDuplicates) {
  EXPECT_EQ(db.getBusesOfTypeOnDevice("/ra(mod2)", kStar), (Strings{"S1", "S1"}));
  EXPECT_EQ(db.getBusesOfTypeOnDevice("/ra(mod2)", kTrig), (Strings{"T1"}));
  // Provided buses are not connected ones.
  EXPECT_EQ(db.getBusesOfTypeOnDevice("/ra(ctl)", kStar), Strings{});
  EXPECT_EQ(db.getBusesOfTypeOnDevice("/ra(none)", kStar), Strings{});
}

// Loading goes by id, so "/ra(a)" registers before "/ra(b)" although it is listed after it.
TEST(BusDatabase, FirstProviderInIdOrderWinsButBothProvide) {
  BusDatabase db;
  db.addSysapiDevices(deviceMap({
      device("/ra(b)", {}, {{kStar, "S1"}}),
      device("/ra(a)", {}, {{kStar, "S1"}}),
      device("/ra(m)", {{kStar, "S1"}}, {}),
  }));
  EXPECT_EQ(db.busProviders().at(joinKey(kStar, "S1")), "/ra(a)");
  EXPECT_EQ(db.providedBuses().count("/ra(a)"), 1u);
  EXPECT_EQ(db.providedBuses().count("/ra(b)"), 1u);
  EXPECT_EQ(db.query("/ra(m)", kStar, "S1"), Strings{"/ra(a)"});
  EXPECT_EQ(db.query("/ra(a)", kStar, "S1"), Strings{"/ra(m)"});
  // The recorded provider is "/ra(a)", but "/ra(b)" has its own entry in providedBuses_, and that
  // entry decides the direction of the query. Both reach the module, while the module reaches only
  // "/ra(a)".
  EXPECT_EQ(db.query("/ra(b)", kStar, "S1"), Strings{"/ra(m)"});
}

TEST(BusDatabase, ProviderThatAlsoConnectsFindsItself) {
  BusDatabase db;
  db.addSysapiDevices(deviceMap({
      device("/ra(ctl)", {{kStar, "S1"}}, {{kStar, "S1"}}),
      device("/ra(mod)", {{kStar, "S1"}}, {}),
  }));
  // The provider's own connection is in devicesOnBus_ as well, and the query does not filter out
  // the device that asks.
  EXPECT_EQ(db.query("/ra(ctl)", kStar, "S1"), (Strings{"/ra(ctl)", "/ra(mod)"}));
  EXPECT_EQ(db.query("/ra(mod)", kStar, "S1"), Strings{"/ra(ctl)"});
}

TEST(BusDatabase, BusWithoutProviderLeadsNowhere) {
  BusDatabase db;
  db.addSysapiDevices(
      deviceMap({device("/ra(m1)", {{kTrig, "T9"}}, {}), device("/ra(m2)", {{kTrig, "T9"}}, {})}));
  // Neither module provides T9, so the query looks for a provider and finds none. Devices that
  // share a bus do not see each other through it; the next check shows that both connections were
  // stored.
  EXPECT_EQ(db.query("/ra(m1)", kTrig, "T9"), Strings{});
  EXPECT_EQ(db.devicesOnBus().count(joinKey(kTrig, "T9")), 2u);
}

TEST_F(Chassis, TerminalsAddOnlyWhatTheConfigurationLacks) {
  DeviceTerminals ctl{"/ra(ctl)",
                      {
                          // Already provided by the configuration: nothing.
                          {"PXI_Star0", {true, kStar, "S1"}},
                          // No bus name: nothing.
                          {"PFI0", {true, kTrig, ""}},
                          // A new owned bus: the controller provides it.
                          {"PXI_Trig7", {true, kTrig, "T2"}},
                      }};
  DeviceTerminals mod1{"/ra(mod1)",
                       {
                           // Already connected: nothing.
                           {"PXI_Trig0", {false, kTrig, "T1"}},
                           {"PFI1", {false, kTrig, ""}},
                           // Owned, but the bus has its provider: nothing.
                           {"PXI_Trig1", {true, kTrig, "T2"}},
                           // New connections, the second repeating the first.
                           {"PXI_Trig7", {false, kTrig, "T2"}},
                           {"PXI_Trig7_alias", {false, kTrig, "T2"}},
                       }};
  size_t connectedBefore = db.connectedBuses().size();
  size_t providedBefore = db.providedBuses().size();
  // The controller goes first so that it becomes the provider of T2. In the other order the owned
  // terminal PXI_Trig1 of mod1 would register mod1 instead, and the controller's PXI_Trig7 would
  // add nothing.
  db.addDeviceTerminals(ctl);
  db.addDeviceTerminals(mod1);

  EXPECT_EQ(db.providedBuses().size(), providedBefore + 1);
  EXPECT_EQ(db.busProviders().at(joinKey(kTrig, "T2")), "/ra(ctl)");
  EXPECT_EQ(db.busProviders().at(joinKey(kStar, "S1")), "/ra(ctl)");
  // From 5 to 6: of the two T2 connections of mod1 the first is stored, and the second finds it
  // there. Two such entries would make the controller's query name mod1 twice.
  EXPECT_EQ(db.connectedBuses().size(), connectedBefore + 1);
  EXPECT_EQ(db.getBusesOfTypeOnDevice("/ra(mod1)", kTrig), (Strings{"T1", "T2"}));
  EXPECT_EQ(db.query("/ra(ctl)", kTrig, "T2"), Strings{"/ra(mod1)"});
  EXPECT_EQ(db.query("/ra(mod1)", kTrig, "T2"), Strings{"/ra(ctl)"});
  // A connection added by a terminal comes after the configuration's.
  EXPECT_EQ(db.query("/ra(ctl)", kTrig, "T1"), (Strings{"/ra(mod1)", "/ra(mod2)"}));
}

// Here the table holds bare terminals, not pairs, so terminalOf picks its overload that returns
// the entry itself. One terminal is connected and one owned, which covers both branches of
// addTerminalBus.
TEST(BusDatabase, PlainTerminalTablesWork) {
  struct PlainTerminals {
    std::string deviceId;
    std::vector<Terminal> terminals;
  };
  BusDatabase db;
  db.addDeviceTerminals(PlainTerminals{"/ra(m)", {{false, kStar, "S3"}, {true, kTrig, "T3"}}});
  EXPECT_EQ(db.getBusesOfTypeOnDevice("/ra(m)", kStar), Strings{"S3"});
  EXPECT_EQ(db.busProviders().at(joinKey(kTrig, "T3")), "/ra(m)");
}

TEST(BusDatabase, UnevenBusListsGiveOnlyTheirPairs) {
  // The connected lists get a surplus name and the provided lists a surplus type, so each side is
  // the shorter one once. In both cases min(1, 2) = 1 pair is kept.
  SysapiDevice broken = device("/ra(x)", {{kStar, "S1"}}, {{kTrig, "T1"}});
  broken.connectedBusNames.push_back("S2");
  broken.providedBusTypes.push_back(kTrig);
  BusDatabase db;
  db.addSysapiDevices(deviceMap({broken}));
  EXPECT_EQ(db.getBusesOfTypeOnDevice("/ra(x)", kStar), Strings{"S1"});
  EXPECT_EQ(db.providedBuses().size(), 1u);
}

TEST_F(Chassis, SwapExchangesEverythingAndClearEmpties) {
  BusDatabase fresh;
  fresh.addSysapiDevices(deviceMap({device("/ra(new)", {{kStar, "S9"}}, {{kTrig, "T9"}})}));
  db.swap(fresh);

  EXPECT_EQ(db.getBusesOfTypeOnDevice("/ra(new)", kStar), Strings{"S9"});
  // The old S1 key has left this database with its provider, so even the lookup by key finds
  // nothing.
  EXPECT_EQ(db.query("/ra(mod1)", kStar, "S1"), Strings{});
  EXPECT_EQ(db.busProviders().size(), 1u);
  EXPECT_EQ(fresh.query("/ra(mod1)", kStar, "S1"), Strings{"/ra(ctl)"});
  // The chassis had two provided buses, S1 and T1, and both providers are now on the other side.
  EXPECT_EQ(fresh.busProviders().size(), 2u);

  fresh.clear();
  EXPECT_TRUE(fresh.connectedBuses().empty());
  EXPECT_TRUE(fresh.devicesOnBus().empty());
  EXPECT_TRUE(fresh.providedBuses().empty());
  EXPECT_TRUE(fresh.busProviders().empty());
  // Cleared, it fills again from scratch: the first provider is a new one.
  fresh.addSysapiDevices(deviceMap({device("/ra(z)", {}, {{kStar, "S1"}})}));
  // A provider left over from before the clear would have kept S1 for "/ra(ctl)", since the first
  // one registered wins.
  EXPECT_EQ(fresh.busProviders().at(joinKey(kStar, "S1")), "/ra(z)");
}

}  // namespace
