// Queries racing notifications, forced rebuilds and device refreshes, and
// teardown racing notifications; meant for ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "simulatedSystem.h"
#include "sysapi.h"

namespace {

using namespace discovery_testing;
namespace sysapi = zusarn::sysapi;

const std::string kSlot3 = deviceId("simra3", "PXI1Slot3");

using DiscoveryConcurrency = Discovery;

// Four query threads run a fixed 40 rounds each while two background threads, one firing
// notifications and one forcing rebuilds, loop until stop is set. Mismatches go into an atomic
// counter that is checked once, after every thread has been joined.
TEST_F(DiscoveryConcurrency, QueriesRaceNotificationsRebuildsAndRefreshes) {
  start(exampleSystem());
  ASSERT_EQ(sysapi::getSystemChangeNumber(), 1u);

  constexpr int kQueryThreads = 4;
  constexpr int kRounds = 40;
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::atomic<int> refreshes{0};
  std::vector<std::thread> threads;

  for (int t = 0; t < kQueryThreads; ++t) {
    threads.emplace_back([&, t] {
      uint32_t seen = 0;
      for (int round = 0; round < kRounds; ++round) {
        try {
          const uint32_t number = sysapi::getSystemChangeNumber();
          // The number may repeat between rounds, since a query without a pending change publishes
          // nothing, but one thread must not see it go back.
          if (number < seen) ++failures;
          seen = number;
          if (sysapi::resolveDeviceName("digitizer 1") != kSlot3) ++failures;
          if (sysapi::getTerminalName(kSlot3, "starttrigger") != "StartTrigger") ++failures;
          if (sysapi::getTerminalBusInfo(kSlot3, "PXI_Star").busName != "PXI_Star") ++failures;
          {
            // Read in place while the snapshot is rebuilt and refreshed.
            std::vector<std::string> farEnds;
            // Holds the discovery lock to the end of this block, so the records the visitor walks
            // cannot be replaced under it.
            const sysapi::SnapshotLock snapshot;
            sysapi::visitTerminalsAcrossBus(snapshot, kSlot3, "PXI_Trig", "PXI_Trig", 2,
                                            [&](const std::string&, const std::string& terminal) {
                                              // Runs under the discovery lock, so it may only
                                              // touch local data; a query or an adaptor call from
                                              // here would break the rule of
                                              // visitTerminalsAcrossBus.
                                              farEnds.push_back(terminal);
                                            });
            if (farEnds != std::vector<std::string>{"PXI_Trig2"}) ++failures;
          }
          // Staggers the costly listings: thread 0 lists in rounds 0, 8, 16, 24 and 32, thread 1
          // in rounds 7, 15, 23, 31 and 39, so each thread lists five times and neighbours do so
          // in different rounds.
          if ((round + t) % 8 == 0) {
            std::vector<sysapi::TerminalAttributes> listing;
            sysapi::getTerminalNamesAndAttributesForDevice(&listing, kSlot3,
                                                           {"visibility", "busLine"});
            // Counts terminals, one map each, not the attributes requested.
            if (listing.size() != 15u) ++failures;
            std::vector<std::string> routable;
            sysapi::getRoutableDevices(&routable);
            if (routable.size() != 4u) ++failures;
          }
        } catch (const zuerr::ExceptionBase& error) {
          ADD_FAILURE() << error.what();
          ++failures;
        }
      }
    });
  }
  std::thread notifier([&] {
    while (!stop.load()) {
      zusysapi_test_fireNotifications(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  std::thread changer([&] {
    while (!stop.load()) {
      try {
        // Moving the counter makes the next query find the snapshot outdated and rebuild it, while
        // the refresh below rewrites one device's terminal information.
        sysapi::state().changeCounter.fetch_add(1);
        sysapi::refreshDevice(kSlot3);
        ++refreshes;
      } catch (const zuerr::ExceptionBase& error) {
        ADD_FAILURE() << error.what();
        ++failures;
      }
    }
  });

  for (std::thread& thread : threads) thread.join();
  // On a busy machine the queries may all be done before the refresher ran
  // once; the race it is meant to test needs it to have taken part.
  while (refreshes.load() == 0 && failures.load() == 0) std::this_thread::yield();
  // The query threads never look at this flag, so it is set only after they are done and the
  // pressure lasts through all their rounds.
  stop = true;
  notifier.join();
  changer.join();
  EXPECT_EQ(failures.load(), 0);
  const uint32_t last = sysapi::getSystemChangeNumber();
  EXPECT_GT(last, 1u);
}

TEST_F(DiscoveryConcurrency, TeardownWaitsForNotificationsInFlight) {
  start(exampleSystem());
  // Builds the first snapshot, so teardown has something published to clear.
  ASSERT_EQ(sysapi::getSystemChangeNumber(), 1u);
  std::atomic<bool> stop{false};
  std::atomic<int> delivered{0};
  std::vector<std::thread> firing;
  for (int t = 0; t < 3; ++t) {
    firing.emplace_back([&] {
      while (!stop.load()) delivered += zusysapi_test_fireNotifications(1);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Called while all three threads are still firing; joining them first would leave no
  // notification in flight to wait for.
  sysapi::shutdown();
  // Once teardown unregistered, no notification reaches discovery.
  const uint32_t counter = sysapi::state().changeCounter.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Set only after the second pause, so notifications keep being fired after the counter was read
  // and a late one would show up as a difference below.
  stop = true;
  for (std::thread& thread : firing) thread.join();
  EXPECT_EQ(sysapi::state().changeCounter.load(), counter);
  EXPECT_GT(delivered.load(), 0);
  sysapi::releaseInterfaces();
  started_ = false;
}

}  // namespace
