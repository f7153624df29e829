// Sessions racing each other on the simulated system: competing for the
// same lines, resetting devices the other uses, demoting each other from
// inside adaptor calls. Run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "CommandRunner.h"
#include "DemotionContext.h"
#include "tests/runnerHarness.h"

namespace {

using namespace runner_testing;

// Races real threads against one simulated system and checks what must hold however the calls
// interleave. Each test loops kRounds times and passes the calls that may be refused through
// attempt(), so a refusal costs one step, not the test. Afterwards it looks at the settled state:
// ticket lists, a device that calculates again, threads that came to an end. The fixture keeps a
// process-wide demotion worker in place from before the example system starts until the base
// fixture has been torn down.
class RunnerConcurrencyTest : public RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    worker_ = std::make_shared<zusarn::DemotionWorker>();
    zusarn::setProcessDemotionWorker(worker_);
    startExample();
  }
  void TearDown() override {
    // The base teardown runs while the worker is still registered. The worker is then unregistered
    // before it is stopped and joined.
    RunnerTest::TearDown();
    zusarn::setProcessDemotionWorker(nullptr);
    worker_->stop();
    worker_->join();
    worker_.reset();
  }

  std::shared_ptr<zusarn::DemotionWorker> worker_;
};

// Runs the body, swallowing the refusals a race may bring.
template <class F>
bool attempt(F&& body) {
  try {
    body();
    return true;
  } catch (const zusarn::CommandException&) {
    // Only a CommandException counts as a refusal. Anything else passes through, and on one of the
    // std::threads below it would end the process.
    return false;
  }
}

constexpr int kRounds = 25;

TEST_F(RunnerConcurrencyTest, TwoSessionsCompeteForTheSameLines) {
  Session& first = session();
  Session& second = session();
  std::atomic<int> programmed{0};
  auto run = [&](Session& s) {
    for (int round = 0; round < kRounds; ++round) {
      // Declared outside the lambda because the later steps need it. A refused calculation skips
      // the round, so the initial 0 is never used as a ticket.
      uint32_t ticket = 0;
      if (!attempt([&] {
            auto set = attributes();
            ticket = s->calculateRoute("/PXI1Slot2/PFI0", "/PXI1Slot3/AI/StartTrigger", set);
          })) {
        continue;
      }
      if (attempt([&] { s->reserveAndProgramById(ticket); })) ++programmed;
      // Runs whether or not the programming was refused, since the ticket exists either way. This
      // is what lets both lists be empty at the end.
      s->destroyById(ticket);
    }
  };
  std::thread a(run, std::ref(first));
  std::thread b(run, std::ref(second));
  a.join();
  b.join();
  // Which of the up to 2 x 25 = 50 attempts win depends on timing, so only a total failure is an
  // error.
  EXPECT_GT(programmed.load(), 0);
  EXPECT_TRUE(first->routeTickets().empty());
  EXPECT_TRUE(second->routeTickets().empty());
}

TEST_F(RunnerConcurrencyTest, ResetsFromAnotherSessionsThreadDropTheRoutesThroughTheDevice) {
  Session& user = session();
  std::atomic<bool> done{false};
  std::thread resetter([&] {
    while (!done.load()) {
      Session s = openSession();
      if (attempt([&] { s->initiateDeviceReset("PXI1Slot3"); })) {
        // Completion is tried only after an initiation that succeeded in the same session.
        attempt([&] { s->completeDeviceReset("PXI1Slot3"); });
      }
      s.handler->releaseAll();
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    attempt([&] {
      auto set = attributes();
      const uint32_t ticket =
          user->calculateRoute("/PXI1Slot3/PFI0", "/PXI1Slot3/AI/StartTrigger", set);
      user->reserveAndProgramById(ticket);
    });
    // This route lies on PXI1Slot2, which the resetter never names, so ordinary work continues
    // beside the resets.
    attempt([&] {
      auto set = attributes();
      const uint32_t ticket = user->calculateRoute("/PXI1Slot2/PFI0", "/PXI1Slot2/Ctr0Out", set);
      user->reserveAndProgramById(ticket);
      user->destroyById(ticket);
    });
  }
  // Must come before the join, because the resetter loops until it sees the flag.
  done = true;
  resetter.join();
  // No reset is left open: the device serves again.
  EXPECT_NO_THROW(calculate(user, "/PXI1Slot3/PFI0", "/PXI1Slot3/AI/ReferenceTrigger"));
}

TEST_F(RunnerConcurrencyTest, SessionsDemotingEachOthersDevicesFromInsideAdaptorCallsFinish) {
  Session& first = session();
  Session& second = session();
  // Both sessions listen to both devices.
  calculate(first, "/PXI1Slot2/PFI0", "/PXI1Slot2/Ctr0Out");
  calculate(first, "/PXI1Slot4/PFI0", "/PXI1Slot4/AO/StartTrigger");
  calculate(second, "/PXI1Slot2/PFI0", "/PXI1Slot2/Ctr0Out");
  calculate(second, "/PXI1Slot4/PFI0", "/PXI1Slot4/AO/StartTrigger");
  std::atomic<int> done{0};
  auto run = [&](Session& s, const char* source, const char* destination) {
    for (int round = 0; round < kRounds; ++round) {
      // Every calculation of the round demotes the device it was made on.
      sim.injectDemotion("calculateRoute", 1, 100);
      // The tickets are ignored, so without demotions a session could end with 2 + 25 = 27 of
      // them. The final check for at most 2 therefore needs the demotions to have taken effect.
      attempt([&] {
        auto set = attributes();
        s->calculateRoute(source, destination, set);
      });
    }
    ++done;
  };
  std::thread a(run, std::ref(first), "/PXI1Slot2/PFI0", "/PXI1Slot2/Ctr0Out");
  std::thread b(run, std::ref(second), "/PXI1Slot4/PFI0", "/PXI1Slot4/AO/StartTrigger");
  a.join();
  b.join();
  EXPECT_EQ(done.load(), 2);
  // The demotions that waited for a busy session arrive on the worker.
  EXPECT_TRUE(discovery_testing::eventually(
      [&] { return first->routeTickets().size() <= 2 && second->routeTickets().size() <= 2; }));
}

TEST_F(RunnerConcurrencyTest, DemotionFromTheAdaptorsThreadDropsTheRoutes) {
  Session& s = session();
  const uint32_t ticket = calculate(s, "/PXI1Slot3/PFI0", "/PXI1Slot3/AI/StartTrigger");
  s->reserveAndProgramById(ticket);
  const uint64_t adaptorSession = sim.sessionOf("PXI1Slot3");
  ASSERT_NE(adaptorSession, 0u);
  // Keeps the same session busy on another device while the demotion arrives.
  std::thread racer([&] {
    for (int round = 0; round < kRounds; ++round) {
      attempt([&] { calculate(s, "/PXI1Slot2/PFI0", "/PXI1Slot2/Ctr0Out"); });
    }
  });
  ASSERT_EQ(sim.demoteFromThread(adaptorSession, 100), 0);
  racer.join();
  // Polled, because the drop may follow the demotion call. Only this ticket is looked for, as the
  // racer's routes may still be listed.
  EXPECT_TRUE(discovery_testing::eventually([&] {
    const std::vector<uint32_t> tickets = s->routeTickets();
    return std::find(tickets.begin(), tickets.end(), ticket) == tickets.end();
  }));
}

// A drop's own teardown may make an adaptor demote another device of the
// session: that device's routes go as well, once the first drop is done with
// the route it was taking down, and no route is taken down twice.
TEST_F(RunnerConcurrencyTest, DemotionRaisedByTheTeardownOfADropDropsItsDeviceToo) {
  Session& s = session();
  const uint32_t across = calculate(s, "/PXI1Slot2/PFI0", "/PXI1Slot3/AI/StartTrigger");
  s->reserveAndProgramById(across);
  const uint32_t onSlot3 = calculate(s, "/PXI1Slot3/PFI0", "/PXI1Slot3/AI/ReferenceTrigger");
  s->reserveAndProgramById(onSlot3);
  const uint32_t onSlot4 = calculate(s, "/PXI1Slot4/PFI0", "/PXI1Slot4/AO/StartTrigger");
  // The reset's first unprogram is the last leg of the route across, on
  // PXI1Slot3, whose adaptor then demotes its device.
  ASSERT_EQ(sim.injectDemotion("unprogramRoute", 1, 100), 0);
  Session resetter = openSession();
  resetter->initiateDeviceReset("PXI1Slot2");
  EXPECT_EQ(s->routeTickets(), std::vector<uint32_t>{onSlot4});
  EXPECT_EQ(sim.doubleDrives(), 0);
  EXPECT_EQ(sim.misuseCount(nullptr), 0u) << sim.state()["misuse"].dump();
  resetter->completeDeviceReset("PXI1Slot2");
  resetter.handler->releaseAll();
  const uint32_t again = calculate(s, "/PXI1Slot2/PFI0", "/PXI1Slot3/AI/StartTrigger");
  EXPECT_NO_THROW(s->reserveAndProgramById(again));
}

// Devices demoted at once from the adaptor's own thread and from inside the
// sessions' calls while the sessions route: every call answers, and no route
// is left half taken down or driven twice.
TEST_F(RunnerConcurrencyTest, ImmediateDemotionsFromTheAdaptorsThreadAndInsideCallsWhileRouting) {
  const std::vector<std::pair<const char*, const char*>> routes = {
      {"/PXI1Slot2/PFI0", "/PXI1Slot3/AI/StartTrigger"},
      {"/PXI1Slot2/PFI1", "/PXI1Slot2/Ctr0Out"},
      {"/PXI1Slot3/PFI0", "/PXI1Slot3/AI/ReferenceTrigger"}};
  std::vector<Session*> users;
  for (size_t i = 0; i < routes.size(); ++i) users.push_back(&session());
  std::atomic<int> programmed{0};
  std::atomic<bool> done{false};
  auto use = [&](Session& s, const char* source, const char* destination) {
    while (!done.load()) {
      uint32_t ticket = 0;
      if (!attempt([&] { ticket = calculate(s, source, destination); })) continue;
      const int32_t id = static_cast<int32_t>(ticket);
      if (attempt([&] {
            s->reserveRoute(id);
            s->programRoute(id);
          })) {
        ++programmed;
      }
      attempt([&] { s->getRouteInfo(id); });
      attempt([&] { s->unprogramRoute(id); });
      attempt([&] { s->destroyRoute(id); });
    }
  };
  std::vector<std::thread> threads;
  for (size_t i = 0; i < routes.size(); ++i) {
    threads.emplace_back(use, std::ref(*users[i]), routes[i].first, routes[i].second);
  }
  const char* const inside[] = {"reserveRoute",   "programRoute",   "getRouteTerminalPath",
                                "unprogramRoute", "calculateRoute", "destroyRoute"};
  // Until the sessions have been through their routes often enough.
  for (int round = 0; round < 2 * kRounds || (programmed < kRounds && round < 100 * kRounds);
       ++round) {
    sim.injectDemotion(inside[round % 6], 1 + round % 3, 100);
    const uint64_t adaptorSession = sim.sessionOf(round % 2 ? "PXI1Slot2" : "PXI1Slot3");
    if (adaptorSession != 0) sim.demoteFromThread(adaptorSession, 100);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  done = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_GT(programmed.load(), 0);
  EXPECT_EQ(sim.doubleDrives(), 0);
  // Whatever the demotions left the sessions, each still routes once the
  // last of them, from the adaptor's threads, have arrived.
  for (size_t i = 0; i < routes.size(); ++i) {
    EXPECT_TRUE(discovery_testing::eventually([&] {
      return attempt([&] {
        const uint32_t ticket = calculate(*users[i], routes[i].first, routes[i].second);
        (*users[i])->destroyRoute(static_cast<int32_t>(ticket));
      });
    })) << routes[i].first;
  }
}

}  // namespace
