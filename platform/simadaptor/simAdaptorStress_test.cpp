// Many threads route signals onto the same eight trigger lines through one
// adaptor library, sharing sessions as the daemon does, while demotions
// arrive from the adaptor's own threads and from inside entry points. No line
// may ever be driven by two routes, and nothing may be left behind.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/loadedAdaptor.h"

namespace {

using simra_testing::Allocations;
using simra_testing::DemotionContext;
using simra_testing::Json;
using simra_testing::Library;
using simra_testing::Status;

// Ten workers, two to a session, repeat calculate, reserve, program and teardown while one thread
// polls for double drives and another starts demotions. The library pointer and the demotion
// counter are global because the demotion callback is a plain function and cannot capture them;
// the pointer is set before the first session opens and cleared after the last one ends. The final
// checks rely on order: workers are joined first, then the two helper threads, and then the
// sessions are destroyed, which waits for demotion threads still running.
Library* library = nullptr;
std::atomic<int> demotions{0};

void countDemotion(zusarn_DemotionContext*, int32_t reason, zuerr_Status*) {
  ++demotions;
  // The demotions injected into programRoute carry this reason and arrive on a worker's own
  // thread, inside its call; those of the demoter thread carry 5.
  if (reason == ZUSARN_DEMOTION_REASON_IMMEDIATE) {
    // Re-entering the adaptor from inside one of its calls must not block.
    EXPECT_EQ(library->callCount("getAPIVersion"), 0u);
  }
}

struct Worker {
  uint64_t session;
  std::string source;
  unsigned seed;
};

// Returns how many routes were programmed and adds refusals to refused. Each pass draws twice from
// the worker's own generator, so its choice of lines is the same in every run and just the
// interleaving of threads varies.
int routeLoop(const Worker& worker, int iterations, std::atomic<int>& refused) {
  Library& lib = *library;
  std::mt19937 random(worker.seed);
  int programmed = 0;
  for (int i = 0; i < iterations; ++i) {
    std::string line = "PXI_Trig" + std::to_string(random() % 8);
    Json seeds = Json::array({{{"terminal", worker.source}, {"cost", 0}, {"constraints", {}}}});
    Json resources = Json::object();
    // A calculation that respects reservations finds nothing for a held line and ends the pass
    // early. Ignoring them yields a ticket for a taken line, which is what makes reserveRoute
    // refuse.
    if (random() % 2) resources["optional"] = {{"calculateIgnoresReservations", true}};
    Status status;
    char* reply = nullptr;
    lib.calculateRoute(worker.session, seeds.dump().c_str(), Json::array({line}).dump().c_str(),
                       resources.dump().c_str(), &reply, status.get());
    EXPECT_EQ(status.code(), 0);
    Json possibilities = Json::parse(Allocations::take(reply));
    if (possibilities.empty()) continue;
    uint32_t ticket = possibilities[0]["ticket"];
    Status reserve;
    char* conflicts = nullptr;
    lib.reserveRoute(worker.session, ticket, &conflicts, reserve.get());
    std::string conflictText = Allocations::take(conflicts);
    if (reserve.code() == 0) {
      Status program;
      lib.programRoute(worker.session, ticket, program.get());
      EXPECT_EQ(program.code(), 0);
      ++programmed;
      std::this_thread::yield();
      lib.unprogramRoute(worker.session, ticket);
      lib.unreserveRoute(worker.session, ticket);
    } else {
      EXPECT_EQ(reserve.code(), SIMRA_RESOURCE_IN_USE);
      EXPECT_FALSE(Json::parse(conflictText).empty());
      ++refused;
    }
    // A refused reservation holds nothing, so that branch skips the unreserve, but its ticket
    // exists all the same and must be destroyed.
    lib.destroyRoute(worker.session, ticket);
  }
  return programmed;
}

TEST(SimAdaptorStress, NoLineIsEverDrivenTwice) {
  Library lib("simra3");
  ASSERT_NE(lib.handle, nullptr);
  library = &lib;
  lib.setDescriptionPath(SIMPXI_SYSTEM_FILE);
  DemotionContext context;

  const std::pair<const char*, const char*> devices[] = {{"PXI1Slot2", "PFI0"},
                                                         {"PXI1Slot3", "PFI0"},
                                                         {"PXI1Slot3", "AI/StartTrigger"},
                                                         {"PXI1Slot4", "Marker0"},
                                                         {"PXI1Slot5", "ScanAdvanced"}};
  std::vector<uint64_t> sessions;
  std::vector<Worker> workers;
  unsigned seed = 1;
  for (const auto& device : devices) {
    Status status;
    uint64_t session = lib.createSessionWithDemotionFunc(
        device.first, &Allocations::allocate, &countDemotion, context.get(), status.get());
    ASSERT_EQ(status.code(), 0);
    sessions.push_back(session);
    // Two threads in each session, as the daemon's client sessions would be.
    workers.push_back({session, device.second, seed++});
    workers.push_back({session, device.second, seed++});
  }
  // Arms calls 7, 14 and so on up to 140 of programRoute, counted over all sessions together.
  for (int i = 1; i <= 20; ++i) {
    ASSERT_EQ(lib.injectDemotion("programRoute", i * 7, ZUSARN_DEMOTION_REASON_IMMEDIATE), 0);
  }

  std::atomic<bool> stop{false};
  std::atomic<int> violations{0};
  std::thread checker([&] {
    while (!stop) {
      int found = lib.checkNoDoubleDrive(nullptr, 0);
      if (found != 0) violations += found;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::thread demoter([&] {
    for (int i = 0; !stop; ++i) {
      lib.demoteFromThread(sessions[i % sessions.size()], 5);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::atomic<int> refused{0};
  std::atomic<int> programmed{0};
  std::vector<std::thread> threads;
  for (const Worker& worker : workers) {
    threads.emplace_back([&, worker] { programmed += routeLoop(worker, 200, refused); });
  }
  for (auto& thread : threads) thread.join();
  // Set after the workers are done, so that the checker and the demoter run for as long as routes
  // are being made.
  stop = true;
  checker.join();
  demoter.join();

  EXPECT_EQ(violations, 0);
  EXPECT_GT(programmed, 0);
  // With ten threads on eight lines, some reservations must have met others.
  EXPECT_GT(refused, 0);
  // Destroying a session joins its demotion threads, so the counter and the context's references
  // are final when they are read below.
  for (uint64_t session : sessions) lib.destroySession(session);
  EXPECT_GE(demotions, 20);
  EXPECT_EQ(context.count, 1);
  EXPECT_EQ(lib.misuseCount(nullptr), 0u) << lib.state()["misuse"];
  Json state = lib.state();
  EXPECT_TRUE(state["reservations"].empty());
  EXPECT_TRUE(state["drives"].empty());
  EXPECT_EQ(Allocations::instance().liveCount(), 0u);
  library = nullptr;
}

}  // namespace
