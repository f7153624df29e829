/*
 * Runs device discovery against a simulated system and checks what each published snapshot holds,
 * from names and buses to terminals and change numbers. A test describes devices, starts discovery
 * and then queries it; a query, or just taking a SnapshotLock, first rebuilds the snapshot if the
 * change counter differs from the number the snapshot was built from. Each publication raises the
 * system change number by one, so the tests count publications by it. The concurrency tests set
 * both counters by hand and use a rebuild hook to act in the middle of a build. Simulated failures
 * are set before the call meant to meet them.
 */
#include "sysapi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "simulatedSystem.h"
#include "text/utf8Text.h"

namespace {

using namespace discovery_testing;
namespace sysapi = zusarn::sysapi;

const std::string kChassis = deviceId("simra3", "PXIChassis1");
const std::string kSlot3 = deviceId("simra3", "PXI1Slot3");
const std::string kSlot5 = deviceId("simra3", "PXI1Slot5");

// Threads a test drives itself; a rebuild hook leaves every other thread
// (the batching thread's refreshes) alone.
thread_local bool t_participant = false;

// Installs a hook that runs only on participating threads, the calling one
// included.
void setParticipantHook(std::function<void()> hook) {
  t_participant = true;
  // The flag is read when the hook runs, on the thread doing that rebuild, so a thread counts as
  // participating only if it has set its own copy.
  sysapi::testing::setRebuildHook([hook = std::move(hook)] {
    if (t_participant) hook();
  });
}

// The counter value the current snapshot was built from. Taking the lock rebuilds a stale snapshot
// first, so this call can itself publish; use publishedChangeNumber where that would spoil the
// test.
uint32_t processedChangeNumber() {
  sysapi::SnapshotLock lock;
  return lock->processedChangeNumber;
}

// Reads the number under the state mutex alone, without a SnapshotLock, so it causes no rebuild.
// Tests rely on that to see what another thread published, or that nothing was.
uint32_t publishedChangeNumber() {
  sysapi::SystemApiState& s = sysapi::state();
  zuorsa::MutexGuard lock(*s.stateMutex);
  return s.systemChangeNumber;
}

using ExampleSystem = Discovery;

TEST_F(ExampleSystem, ListsThePublicDevicesNamesAndBuses) {
  start(exampleSystem());
  std::vector<std::string> routable;
  sysapi::getRoutableDevices(&routable);
  // PXI1Slot5 is part of the system but private, so it is missing from this list.
  EXPECT_EQ(routable,
            (std::vector<std::string>{"PXIChassis1", "PXI1Slot2", "PXI1Slot3", "PXI1Slot4"}));
  EXPECT_EQ(sysapi::getSystemChangeNumber(), 1u);

  EXPECT_EQ(sysapi::resolveDeviceName("chassis 1"), kChassis);
  // A device can answer to two names: this one leads to the device whose display name is
  // PXI1Slot3.
  EXPECT_EQ(sysapi::resolveDeviceName("DIGITIZER 1"), kSlot3);
  EXPECT_EQ(sysapi::getDisplayName(kSlot3), "PXI1Slot3");
  // A private device is known by id only.
  EXPECT_EQ(sysapi::getDisplayName(kSlot5), kSlot5);
  // The name of a private device fails with the same code as a name that does not exist. Its
  // terminals can still be looked up by id, as the next check shows.
  EXPECT_EQ(failureOf([] { sysapi::resolveDeviceName("PXI1Slot5"); }).code, -88717);
  EXPECT_TRUE(sysapi::hasTerminal(kSlot5, "ScanAdvanced"));

  // Bus database: the chassis provides the buses the modules connect to.
  EXPECT_EQ(sysapi::queryBusDatabase(kSlot3, "PXI_Star", "PXI_Star"),
            std::vector<std::string>{kChassis});
  EXPECT_EQ(sysapi::getBusesOfTypeOnDevice(kSlot3, "PXI_Trig"),
            std::vector<std::string>{"PXI_Trig"});
  const std::vector<std::string> onTrigger =
      sysapi::queryBusDatabase(kChassis, "PXI_Trig", "PXI_Trig");
  EXPECT_EQ(onTrigger.size(), 4u);

  // The modules' bus terminals carry no bus name; it comes from the database.
  zusarn::BusInfo star = sysapi::getTerminalBusInfo(kSlot3, "pxi_star");
  EXPECT_EQ(star.busType, "PXI_Star");
  EXPECT_EQ(star.busName, "PXI_Star");
  EXPECT_EQ(star.busLine, 3u);
  EXPECT_TRUE(sysapi::terminalHasBusName(kSlot3, "PXI_Trig5"));

  const zusarn::sysapi::AdaptorLocation location = sysapi::getAdaptorLocation(kSlot3);
  EXPECT_EQ(location.libraryPath, adaptorPath("simra3"));
  EXPECT_EQ(location.deviceName, "PXI1Slot3");
  // The payload's line is a fixed part of the error and tells which lookup refused the id: 721 for
  // the adaptor location, 664 for the display name.
  EXPECT_EQ(failureOf([] { sysapi::getAdaptorLocation("/nothing(here)"); }).payload["line"], 721);
  EXPECT_EQ(failureOf([] { sysapi::getDisplayName("/nothing(here)"); }).payload["line"], 664);
}

// Naming: one row per system, the names that must resolve (to the index of
// the device they belong to), those that are ambiguous or unknown, and the
// visible names.
struct NamingCase {
  // Becomes part of the test's name, so it must be unique among the rows and made of letters,
  // digits or underscores.
  const char* label;
  // A function rather than a value, so that it runs inside the test just before the start. The
  // failingRequiredProperty row needs this, because it also arms a read failure while building its
  // devices.
  std::function<Json()> devices;
  // The number n stands for the device named Dn, so {"other", 3} expects the id of D3.
  std::vector<std::pair<std::string, int>> resolves;
  // Written in any case; the test folds each name before looking it up in the snapshot's set,
  // which holds folded names.
  std::vector<std::string> ambiguous;
  std::vector<std::string> unknown;
  // Compared in order and with the original spelling. An ambiguous name is absent, while a public
  // device without a visible name gives an empty string.
  std::vector<std::string> visibleNames;
};

// Printed as its label, so that the test names stay the same from build to build.
void PrintTo(const NamingCase& c, std::ostream* out) { *out << c.label; }

class Naming : public Discovery, public ::testing::WithParamInterface<NamingCase> {};

TEST_P(Naming, ResolvesIndexesAndMarksAmbiguousNames) {
  const NamingCase& c = GetParam();
  start(systemOf(c.devices()));
  {
    sysapi::SnapshotLock lock;
    EXPECT_EQ(lock->visibleNames, c.visibleNames);
    for (const std::string& name : c.ambiguous) {
      EXPECT_EQ(lock->ambiguousNames.count(zuwlk::foldName(name)), 1u) << name;
    }
  }
  for (const auto& resolve : c.resolves) {
    const std::string expected = deviceId("simra3", "D" + std::to_string(resolve.second));
    EXPECT_EQ(sysapi::resolveDeviceName(resolve.first), expected) << resolve.first;
  }
  for (const std::string& name : c.ambiguous) {
    Failure failure = failureOf([&] { sysapi::resolveDeviceName(name); });
    // A failed enumeration is reported with -89110 too, so the constant and the line are what
    // identify an ambiguous name.
    EXPECT_EQ(failure.code, -89110) << name;
    EXPECT_EQ(failure.payload["error_constant"], "kErrorAmbiguous");
    EXPECT_EQ(failure.payload["line"], 628);
    EXPECT_EQ(failure.payload["file"], "lua-c/sysapi");
    EXPECT_EQ(failure.payload["component"], "zusarn");
  }
  for (const std::string& name : c.unknown) {
    Failure failure = failureOf([&] { sysapi::resolveDeviceName(name); });
    EXPECT_EQ(failure.code, -88717) << name;
    EXPECT_EQ(failure.payload["error_constant"], "kStatusDeviceNameNotFound");
    EXPECT_EQ(failure.payload["line"], 632);
  }
}

Json named(int index, Json members) {
  return device("D" + std::to_string(index), std::move(members));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Naming,
    ::testing::Values(
        NamingCase{"caseOnly",
                   [] {
                     // Scope and SCOPE both fold to "scope" and belong to two devices, so neither
                     // can be resolved and both drop out of the visible names.
                     return Json::array({named(1, {{"userVisibleName", "Scope"}}),
                                         named(2, {{"userVisibleName", "SCOPE"}}),
                                         named(3, {{"userVisibleName", "Other"}})});
                   },
                   {{"other", 3}},
                   {"scope", "Scope"},
                   {},
                   {"Other"}},
        NamingCase{"sharpS",
                   [] {
                     // Folding turns the sharp s into "ss", so both names become "strasse" and
                     // clash although their lengths in letters differ. Lowercasing alone would
                     // miss this.
                     return Json::array({named(1, {{"userVisibleName", "Stra\u00dfe"}}),
                                         named(2, {{"userVisibleName", "STRASSE"}})});
                   },
                   {},
                   {"strasse"},
                   {},
                   {}},
        NamingCase{"sharpSAlone",
                   [] {
                     // Without a rival the same folding helps: either spelling finds D1, and the
                     // visible name keeps its sharp s.
                     return Json::array({named(1, {{"userVisibleName", "Stra\u00dfe"}})});
                   },
                   {{"STRASSE", 1}, {"stra\u00dfe", 1}},
                   {},
                   {},
                   {"Stra\u00dfe"}},
        NamingCase{"privateDevice",
                   [] {
                     // Names of private devices are not counted, so "hidden" has one owner, D2,
                     // and stays usable.
                     return Json::array(
                         {named(1, {{"userVisibleName", "Hidden"}, {"private", true}}),
                          named(2, {{"userVisibleName", "hidden"}})});
                   },
                   {{"HIDDEN", 2}},
                   {},
                   {},
                   {"hidden"}},
        NamingCase{
            "secondNameFoldsToFirst",
            [] {
              // Both names fold to "gen" but come from the same item, which is no conflict.
              return Json::array({named(1, {{"userVisibleName", "Gen"}, {"secondName", "GEN"}})});
            },
            {{"gen", 1}},
            {},
            {},
            {"Gen"}},
        NamingCase{"secondNameOfAnother",
                   [] {
                     // First and second names share one namespace. D1 loses "Shared" but is still
                     // found as "a"; D2 loses its only name and can be reached by id alone.
                     return Json::array(
                         {named(1, {{"userVisibleName", "A"}, {"secondName", "Shared"}}),
                          named(2, {{"userVisibleName", "shared"}})});
                   },
                   {{"a", 1}},
                   {"Shared"},
                   {},
                   {"A"}},
        NamingCase{"emptyVisibleName",
                   [] {
                     // The empty name is an exception to the ambiguity rule: two devices have it,
                     // yet it is not ambiguous and resolves to the first.
                     return Json::array({named(1, {{"secondName", "First"}}),
                                         named(2, {{"secondName", "Second"}})});
                   },
                   {{"", 1}, {"first", 1}, {"second", 2}},
                   {},
                   {},
                   {"", ""}},
        // An item whose required bus read fails is left out, but the names it
        // gave before stay counted.
        NamingCase{"failingRequiredProperty",
                   [] {
                     zusysapi_test_failPropertyRead("D2", zusys::kPropertyConnectedBusName, -7);
                     // D2 is given a bus so that there is a bus name whose read can fail. D1 is
                     // then the only device left, but "twin" has been counted twice, so D1 has no
                     // usable name either.
                     return Json::array(
                         {named(1, {{"userVisibleName", "Twin"}}),
                          named(2, {{"userVisibleName", "twin"},
                                    {"connectedBuses",
                                     Json::array({{{"type", "PXI_Trig"}, {"name", "T"}}})}})});
                   },
                   {},
                   {"TWIN"},
                   {},
                   {}}),
    [](const ::testing::TestParamInfo<NamingCase>& info) { return info.param.label; });

// Two items whose library path and device name compose the same id: only
// the first record is kept, but the second's names count and resolve to it.
TEST_F(Discovery, DuplicateDeviceIdKeepsTheFirstRecordAndCountsBothItemsNames) {
  // An id is a slash, the library path and the device name in parentheses. "/p" with "q)(r" and
  // "/p(q)" with "r" both give "//p(q)(r)".
  Json first = device("q)(r", {{"userVisibleName", "Dup"}});
  first["adaptor"] = "/p";
  Json second = device("r", {{"userVisibleName", "DUP"}, {"secondName", "Elsewhere"}});
  second["adaptor"] = "/p(q)";
  start(systemOf(Json::array({first, second})));
  const std::string id = "//p(q)(r)";
  {
    sysapi::SnapshotLock lock;
    ASSERT_EQ(lock->devices.size(), 1u);
    EXPECT_EQ(lock->devices.begin()->first, id);
    EXPECT_EQ(lock->devices.begin()->second.deviceName, "q)(r");
    // Ambiguity is counted by item and not by id: Dup and DUP lead to the same id here and still
    // clash.
    EXPECT_EQ(lock->ambiguousNames, std::set<std::string>{"dup"});
    EXPECT_TRUE(lock->visibleNames.empty());
  }
  EXPECT_EQ(failureOf([] { sysapi::resolveDeviceName("dup"); }).code, -89110);
  // Only the second item has this name, but the record behind the returned id is the first item's.
  EXPECT_EQ(sysapi::resolveDeviceName("elsewhere"), id);
}

// A public device without a user-visible name has an empty entry among the
// visible names; nobody can route to a device by an empty name.
TEST_F(Discovery, RoutableDevicesLeaveOutEmptyNames) {
  start(systemOf(Json::array(
      {device("D1", {{"secondName", "First"}}), device("D2", {{"userVisibleName", "Named"}})})));
  {
    sysapi::SnapshotLock lock;
    EXPECT_EQ(lock->visibleNames, (std::vector<std::string>{"", "Named"}));
  }
  EXPECT_EQ(sysapi::resolveDeviceName(""), deviceId("simra3", "D1"));
  // Filled beforehand to show that the call replaces the contents instead of appending to them.
  std::vector<std::string> routable{"left over"};
  sysapi::getRoutableDevices(&routable);
  EXPECT_EQ(routable, std::vector<std::string>{"Named"});
}

TEST_F(Discovery, EmptySystemPublishesAnEmptySnapshot) {
  start(systemOf(Json::array()));
  std::vector<std::string> routable{"stale"};
  sysapi::getRoutableDevices(&routable);
  EXPECT_TRUE(routable.empty());
  // A system without devices is still a publication and takes number 1.
  EXPECT_EQ(sysapi::getSystemChangeNumber(), 1u);
  EXPECT_EQ(failureOf([] { sysapi::resolveDeviceName("anything"); }).code, -88717);
}

TEST_F(Discovery, FailedRebuildPublishesNothingAndIsRetried) {
  start(exampleSystem());
  ASSERT_EQ(sysapi::getSystemChangeNumber(), 1u);
  const uint32_t published = processedChangeNumber();

  // Armed before the notification, so that whichever thread rebuilds first already meets the
  // failure.
  zusysapi_test_failEnumeration(-5);
  zusysapi_test_fireNotifications(1);
  // A terminal query is used because it passes the rebuild's failure on, whereas
  // getSystemChangeNumber hides it.
  Failure failure = failureOf([] { sysapi::getTerminalName(kSlot3, "PFI0"); });
  EXPECT_EQ(failure.code, -89110);
  EXPECT_EQ(failure.payload["error_constant"], "zusarn::errors::kInternalRoutingSoftwareError");
  EXPECT_EQ(failure.payload["line"], 397);
  EXPECT_EQ(failure.payload["zusarn_debug"]["msg"], "Failed to get sysapi items");
  EXPECT_EQ(failure.payload["zusarn_debug"]["hresultCode"], -5);
  // Promised never to fail: the number of the snapshot still published.
  EXPECT_EQ(sysapi::getSystemChangeNumber(), 1u);
  EXPECT_EQ(publishedChangeNumber(), 1u);

  // No new notification is needed: the failed build left the processed number behind the counter,
  // so the next query tries again.
  zusysapi_test_failEnumeration(0);
  EXPECT_EQ(sysapi::getTerminalName(kSlot3, "pfi0"), "PFI0");
  EXPECT_EQ(sysapi::getSystemChangeNumber(), 2u);
  // The retry was built from a later counter value, which shows that the failed attempt did not
  // mark the change as handled.
  EXPECT_NE(processedChangeNumber(), published);
}

TEST_F(Discovery, NotificationDuringRebuildPublishesAndRebuildsAgain) {
  start(exampleSystem());
  ASSERT_EQ(sysapi::getSystemChangeNumber(), 1u);
  settle();
  std::atomic<int> rebuilds{0};
  setParticipantHook([&] {
    // What a notification does to the counter, without waking the batching
    // thread, so that only this thread rebuilds.
    if (rebuilds.fetch_add(1) == 0) sysapi::state().changeCounter.fetch_add(1);
  });
  // With the processed number at p the counter becomes p+1, so the next lock rebuilds. The hook
  // moves the counter to p+2 meanwhile, the snapshot is published as p+1, and the lock after that
  // builds p+2.
  sysapi::testing::setCounters(processedChangeNumber() + 1, processedChangeNumber());
  { sysapi::SnapshotLock lock; }
  EXPECT_EQ(rebuilds.load(), 1);
  EXPECT_EQ(publishedChangeNumber(), 2u);
  // The counter moved past what was built, so the next query builds again.
  { sysapi::SnapshotLock lock; }
  EXPECT_EQ(rebuilds.load(), 2);
  EXPECT_EQ(publishedChangeNumber(), 3u);
  const uint32_t counter = sysapi::state().changeCounter.load();
  EXPECT_EQ(processedChangeNumber(), counter);
}

// Two threads rebuild at once; the first one holds in its rebuild until the
// second has published. Rows: where the counters stand, and whether the
// second builds from a later counter value than the first.
struct RaceCase {
  const char* label;
  // The counter starts one above this in 32-bit arithmetic: 1 gives 2, and 0xFFFFFFFF gives 0. In
  // the wrapped rows a plain "greater than" would take the newer value for the older.
  uint32_t processed;
  // True moves the counter once more while the first build is held, for example from 2 to 3, or
  // from 0 to 1 after the wrap.
  bool laterCounter;
};

// Printed as its label, so that the test names stay the same from build to build.
void PrintTo(const RaceCase& c, std::ostream* out) { *out << c.label; }

class PublicationRace : public Discovery, public ::testing::WithParamInterface<RaceCase> {};

TEST_P(PublicationRace, NeverReplacesANewerSnapshot) {
  const RaceCase& c = GetParam();
  start(exampleSystem());
  ASSERT_EQ(sysapi::getSystemChangeNumber(), 1u);
  settle();
  sysapi::testing::setCounters(c.processed + 1, c.processed);
  // Read without a SnapshotLock, which would carry out the pending rebuild here and leave the two
  // threads nothing to race for.
  const uint32_t before = publishedChangeNumber();

  std::mutex mutex;
  std::condition_variable changed;
  bool firstInside = false;
  bool secondDone = false;
  std::atomic<int> calls{0};
  setParticipantHook([&] {
    // Only the first build is held. The second passes straight through, otherwise both threads
    // would wait for each other.
    if (calls.fetch_add(1) != 0) return;
    std::unique_lock<std::mutex> lock(mutex);
    firstInside = true;
    changed.notify_all();
    // Waiting releases the mutex, which lets the main thread see firstInside and later set
    // secondDone.
    changed.wait(lock, [&] { return secondDone; });
  });
  std::thread first([] {
    // A new thread starts with its own flag false. Unless it is set before the lock, the hook does
    // nothing, firstInside stays false and the main thread waits for ever.
    t_participant = true;
    sysapi::SnapshotLock lock;
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return firstInside; });
  }
  if (c.laterCounter) sysapi::state().changeCounter.fetch_add(1);
  // The value the second build starts from. The lock taken next has to finish while the first
  // thread is still inside its rebuild, so a build must not hold anything that another build
  // needs.
  const uint32_t secondFrom = sysapi::state().changeCounter.load();
  { sysapi::SnapshotLock lock; }
  {
    std::lock_guard<std::mutex> lock(mutex);
    secondDone = true;
    changed.notify_all();
  }
  // Joined before the checks, so that the first thread has had its chance to publish its outdated
  // build.
  first.join();

  EXPECT_EQ(calls.load(), 2);
  // Also holds when both builds start from the same counter value: the one that finishes last is
  // dropped as a duplicate.
  EXPECT_EQ(publishedChangeNumber(), before + 1) << "only one of the two builds is published";
  EXPECT_EQ(processedChangeNumber(), secondFrom);
}

INSTANTIATE_TEST_SUITE_P(Cases, PublicationRace,
                         ::testing::Values(RaceCase{"sameCounter", 1, false},
                                           RaceCase{"laterCounter", 1, true},
                                           RaceCase{"sameCounterAtWrap", 0xFFFFFFFFu, false},
                                           RaceCase{"laterCounterAcrossWrap", 0xFFFFFFFFu, true}),
                         [](const ::testing::TestParamInfo<RaceCase>& info) {
                           return info.param.label;
                         });

TEST_F(Discovery, CounterAcrossTheWrapStillPublishes) {
  start(exampleSystem());
  ASSERT_EQ(sysapi::getSystemChangeNumber(), 1u);
  settle();
  // As plain numbers 3 is less than 0xFFFFFFFE, but it lies five steps ahead across the wrap, so
  // the snapshot is stale and must be rebuilt.
  sysapi::testing::setCounters(3, 0xFFFFFFFEu);
  EXPECT_EQ(sysapi::getSystemChangeNumber(), 2u);
  EXPECT_EQ(processedChangeNumber(), 3u);
}

TEST_F(Discovery, BurstOfNotificationsGivesOneRefresh) {
  start(exampleSystem());
  ASSERT_EQ(sysapi::getSystemChangeNumber(), 1u);
  settle();
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_EQ(zusysapi_test_fireNotifications(25), 25);
  // A machine too loaded to deliver them within the batching delay makes
  // them several bursts; that proves nothing either way.
  if (std::chrono::steady_clock::now() - begin > std::chrono::milliseconds(50)) {
    GTEST_SKIP() << "the notifications took longer than a burst";
  }
  // Nothing queries meanwhile, so only the batching thread publishes.
  ASSERT_TRUE(eventually([] { return publishedChangeNumber() >= 2; }));
  // Reaching 2 does not rule out a further refresh still on its way; the pause gives one time to
  // show up as 3.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(publishedChangeNumber(), 2u);
  EXPECT_EQ(sysapi::getSystemChangeNumber(), 2u);
}

TEST_F(Discovery, EditingTheDescriptionFollowsTheDevices) {
  Json system = exampleSystem();
  start(system);
  ASSERT_EQ(sysapi::getSystemChangeNumber(), 1u);
  ASSERT_EQ(failureOf([] { sysapi::resolveDeviceName("Counter 9"); }).code, -88717);
  // Taken after the failed lookup, because an unknown name forces a rebuild and so can raise the
  // number without the file having changed.
  const uint32_t afterMiss = sysapi::getSystemChangeNumber();

  system["devices"].push_back(device("PXI1Slot9", {{"userVisibleName", "Counter 9"}}));
  file_.write(system);
  ASSERT_TRUE(eventually([&] { return sysapi::getSystemChangeNumber() > afterMiss; }));
  std::vector<std::string> routable;
  // A higher number alone does not prove that the new device is in the snapshot, so the list is
  // polled until it grows from four names to five.
  ASSERT_TRUE(eventually([&] {
    sysapi::getRoutableDevices(&routable);
    return routable.size() == 5;
  }));
  EXPECT_EQ(routable.back(), "Counter 9");
  EXPECT_EQ(sysapi::resolveDeviceName("counter 9"), deviceId("simra3", "PXI1Slot9"));

  const uint32_t withDevice = sysapi::getSystemChangeNumber();
  system["devices"].erase(system["devices"].size() - 1);
  file_.write(system);
  ASSERT_TRUE(eventually([&] { return sysapi::getSystemChangeNumber() > withDevice; }));
  // hasTerminal suits polling because it gives false for an unknown device, where the other
  // terminal queries throw.
  ASSERT_TRUE(
      eventually([&] { return !sysapi::hasTerminal(deviceId("simra3", "PXI1Slot9"), "PFI0"); }));
  EXPECT_EQ(failureOf([] { sysapi::getDisplayName(deviceId("simra3", "PXI1Slot9")); }).code,
            -88717);
}

TEST_F(Discovery, NameOfADeviceThatJustAppearedForcesOneRebuild) {
  // An unwatched file: no notification announces the new device.
  DescriptionFile unwatched(false);
  zusarn::sysapi::initialize();
  // Discovery was initialized directly here, so the flag that the fixture's teardown goes by is
  // set by hand.
  started_ = true;
  EXPECT_EQ(sysapi::getSystemChangeNumber(), 1u);

  unwatched.write(systemOf(Json::array({device("Fresh", {{"userVisibleName", "Fresh"}})})));
  // The name is missing from the snapshot, so the lookup rebuilds once and searches again. The
  // number going from 1 to 2 shows that it was a single rebuild.
  EXPECT_EQ(sysapi::resolveDeviceName("fresh"), deviceId("simra3", "Fresh"));
  EXPECT_EQ(sysapi::getSystemChangeNumber(), 2u);
}

TEST_F(Discovery, DeviceWhoseAdaptorCannotBeLoadedIsKnownWithoutTerminals) {
  Json broken = device("Broken", {{"userVisibleName", "Broken"}});
  broken["adaptor"] = "/nonexistent/libnothing.so";
  start(systemOf(Json::array({broken, device("Good", {{"userVisibleName", "Good"}})})));
  const std::string brokenId = "//nonexistent/libnothing.so(Broken)";

  EXPECT_EQ(sysapi::resolveDeviceName("broken"), brokenId);
  EXPECT_EQ(sysapi::getDisplayName(brokenId), "Broken");
  EXPECT_FALSE(sysapi::hasTerminal(brokenId, "PFI0"));
  // The device has a record and a name but no entry in the terminal table, and it is that table
  // which reports "Device not found".
  Failure noTerminals = failureOf([&] { sysapi::getTerminalName(brokenId, "PFI0"); });
  EXPECT_EQ(noTerminals.code, -89130);
  EXPECT_EQ(noTerminals.payload["zusarn_debug"]["msg"], "Device not found");

  std::vector<std::string> routable;
  sysapi::getRoutableDevices(&routable);
  EXPECT_EQ(routable, std::vector<std::string>{"Good"});

  std::vector<sysapi::TerminalAttributes> listing;
  Failure load =
      failureOf([&] { sysapi::getTerminalNamesAndAttributesForDevice(&listing, brokenId, {}); });
  // Only the sign is checked, so the test does not depend on which error a failed library load
  // gives.
  EXPECT_LT(load.code, 0);
  EXPECT_TRUE(sysapi::hasTerminal(deviceId("simra3", "Good"), "pfi0"));
}

TEST_F(Discovery, DeviceRefreshRaisesTheSystemChangeNumber) {
  start(exampleSystem());
  ASSERT_EQ(sysapi::getSystemChangeNumber(), 1u);
  sysapi::refreshDevice(kSlot3);
  EXPECT_EQ(sysapi::getSystemChangeNumber(), 2u);
  // The adaptor leaves this bus unnamed, so the refresh has to fill the name in from the bus
  // database again after rereading the terminals.
  EXPECT_EQ(sysapi::getTerminalBusInfo(kSlot3, "PXI_Star").busName, "PXI_Star");
  EXPECT_EQ(failureOf([] { sysapi::refreshDevice("/nothing(here)"); }).code, -88717);
  // Through the adaptor layer's directory, as a completed reset calls it.
  zusarn::sysapi::deviceDirectory()->refreshDevice(kChassis);
  EXPECT_EQ(sysapi::getSystemChangeNumber(), 3u);
}

// A publication between the refresh's two looks at the snapshot: the newer
// snapshot holds the device already, so the refresh drops what it read.
TEST_F(Discovery, DeviceRefreshRacingAPublicationIsDropped) {
  start(exampleSystem());
  ASSERT_EQ(sysapi::getSystemChangeNumber(), 1u);
  settle();
  std::atomic<int> rebuilds{0};
  setParticipantHook([&] {
    // During the refresh's first look: the configuration moves on at once.
    if (rebuilds.fetch_add(1) == 0) sysapi::state().changeCounter.fetch_add(1);
  });
  sysapi::testing::setCounters(processedChangeNumber() + 1, processedChangeNumber());
  sysapi::refreshDevice(kSlot3);
  // The refresh's first look publishes 2 while the hook moves the counter on, so its second look
  // publishes 3. Had the refresh also stored what it read, the number would be 4.
  EXPECT_EQ(rebuilds.load(), 2);
  EXPECT_EQ(publishedChangeNumber(), 3u) << "two publications, no refresh";
  EXPECT_EQ(sysapi::getTerminalName(kSlot3, "pfi0"), "PFI0");
}

TEST_F(Discovery, StartingAgainBeginsAFreshCount) {
  start(exampleSystem());
  ASSERT_EQ(sysapi::getSystemChangeNumber(), 1u);
  sysapi::refreshDevice(kSlot3);
  ASSERT_EQ(sysapi::getSystemChangeNumber(), 2u);
  sysapi::shutdown();
  sysapi::releaseInterfaces();
  sysapi::initialize();
  // The count starts over at 1 and does not go on from 2, so change numbers can be compared only
  // within one run between initialize and shutdown.
  EXPECT_EQ(sysapi::getSystemChangeNumber(), 1u);
  EXPECT_EQ(sysapi::resolveDeviceName("pxi1slot3"), kSlot3);
}

TEST_F(Discovery, FailedInstantiationFailsTheStartAndTeardownStillRuns) {
  file_.write(exampleSystem());
  zusysapi_test_failInstantiation(-7);
  Failure failure = failureOf([] { zusarn::sysapi::initialize(); });
  // Set although the start failed, so that the fixture's teardown also runs on a half-started
  // state.
  started_ = true;
  EXPECT_EQ(failure.code, -52003);
  EXPECT_EQ(failure.payload["error_constant"], "nZUORSAS100::tStatus::kSoftwareFault");
  EXPECT_EQ(failure.payload["line"], 590);
  EXPECT_EQ(failure.payload["file"], "lua-c/sysapi");
  EXPECT_EQ(failure.payload["component"], "zusarn");
  EXPECT_EQ(failure.payload["sarn_debug"], "Failed to instantiate sysapi");
  // The library's own result code is passed on unchanged beside the daemon's -52003.
  EXPECT_EQ(failure.payload["sarn_hr"], -7);
}

TEST_F(Discovery, TeardownReleasesEveryLibraryObject) {
  start(exampleSystem());
  EXPECT_EQ(sysapi::getSystemChangeNumber(), 1u);
  // Makes the later check for zero meaningful: objects did exist before the teardown.
  EXPECT_GT(zusysapi_test_liveObjects(), 0);
  zusarn::sysapi::shutdown();
  zusarn::sysapi::releaseInterfaces();
  // The test has shut down by itself, so the fixture must not do it again.
  started_ = false;
  // Polled rather than read once, so that a release finishing shortly after the two calls still
  // counts.
  EXPECT_TRUE(eventually([] { return zusysapi_test_liveObjects() == 0; }));
  EXPECT_EQ(sysapi::state().notifier, nullptr);
  EXPECT_EQ(sysapi::state().framework, nullptr);
}

}  // namespace
