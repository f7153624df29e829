/*
 * Checks who is dropped, what is granted and what stays charged when connections compete for a
 * small budget, and when freed memory is returned. Most set-ups go through connect, which charges
 * the holders in order; a further charge is then compared with sums worked out by hand. Stall
 * timeouts of an hour rule out stalled frames except in the test about them. Each budget is
 * declared before its connections, whose destructors still use it.
 */
#include "server/FrameMemoryBudget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <thrift/TOutput.h>

namespace {

using namespace std::chrono_literals;
using apache::thrift::server::FrameMemoryBudget;

// A connection's share as a test sees it: what it holds, and whether it was
// cut off.
struct Connection {
  // The callback keeps this object's address, so a Connection must not be moved; connect therefore
  // stores them by pointer.
  Connection(FrameMemoryBudget& budget)
      : holder(std::make_unique<FrameMemoryBudget::Holder>(budget, [this] { ++cutOffs; })) {}
  int cutOffs = 0;
  // Declared after cutOffs, so the holder is unregistered before the counter that its callback
  // writes to is gone.
  std::unique_ptr<FrameMemoryBudget::Holder> holder;
};

// {300} is a partial frame of 300 bytes and {} a connection that holds nothing; connect ignores
// partial while frame is 0.
struct Held {
  uint64_t frame = 0;
  bool partial = true;
  uint64_t decoded = 0;
};

class FrameMemoryBudgetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    apache::thrift::GlobalOutput.setOutputFunction([](const char*) {});
  }
  // Connections holding what each entry says, in order.
  std::vector<std::unique_ptr<Connection>> connect(FrameMemoryBudget& budget,
                                                   const std::vector<Held>& held) {
    std::vector<std::unique_ptr<Connection>> connections;
    for (const Held& h : held) {
      connections.push_back(std::make_unique<Connection>(budget));
      Connection& c = *connections.back();
      // The sums must fit limit and share, or the set-up itself would be refused or drop earlier
      // connections.
      EXPECT_TRUE(h.frame == 0 || c.holder->takeFrame(h.frame));
      c.holder->setPartialFrame(h.partial && h.frame > 0);
      EXPECT_TRUE(h.decoded == 0 || c.holder->take(h.decoded));
    }
    return connections;
  }
};

TEST_F(FrameMemoryBudgetTest, ShortOfRoomThePartialFrameThatHoldsMoreGoesNotTheOneThatAsks) {
  struct Case {
    const char* name;
    std::vector<Held> others;
    Held asking;
    uint64_t asked;
    bool frameAsked;
    bool granted;
    std::vector<int> cutOff;
  };
  // Limit 1000, share 600.
  const std::vector<Case> cases = {
      {"room left", {{300}, {300}}, {}, 300, false, true, {0, 0}},
      {"largest partial frame goes", {{400}, {300}}, {}, 350, false, true, {1, 0}},
      {"for a frame too", {{300}, {450}}, {100}, 300, true, true, {0, 1}},
      {"the one asking would hold the most",
       {{300}, {300}},
       {0, false, 150},
       450,
       false,
       false,
       {0, 0}},
      {"a complete frame is in use", {{500, false}, {400, false}}, {}, 200, false, false, {0, 0}},
      {"decoded values are in use",
       {{0, true, 500}, {0, true, 400}},
       {},
       200,
       false,
       false,
       {0, 0}},
      {"beyond the share whatever is free", {{100}}, {0, false, 500}, 101, false, false, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In the second case 700 are held and 350 asked, 50 too many. The largest partial frame, 400,
    // exceeds the 350 that the asker would hold, so it goes and 650 remain. In the fourth the
    // asker would hold 150 + 450 = 600, more than either 300, so it is refused and nobody is
    // dropped.
    FrameMemoryBudget budget(1000, 600, std::chrono::hours(1));
    auto others = connect(budget, c.others);
    auto asking = connect(budget, {c.asking});
    const uint64_t before = budget.held();
    Connection& a = *asking[0];
    const bool granted = c.frameAsked ? a.holder->takeFrame(c.asked) : a.holder->take(c.asked);
    EXPECT_EQ(granted, c.granted);
    uint64_t dropped = 0;
    for (size_t i = 0; i < others.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(others[i]->cutOffs, c.cutOff[i]);
      EXPECT_EQ(others[i]->holder->cutOff(), c.cutOff[i] != 0);
      if (c.cutOff[i] != 0) {
        dropped += c.others[i].frame;
        EXPECT_EQ(others[i]->holder->held(), c.others[i].decoded);
      }
    }
    EXPECT_EQ(a.cutOffs, 0);
    EXPECT_EQ(budget.held(), before - dropped + (granted ? c.asked : 0));
    EXPECT_LE(budget.held(), budget.limit());
    // The destructors give back the rest; a dropped frame given back twice would wrap the unsigned
    // total instead of leaving 0.
    others.clear();
    asking.clear();
    EXPECT_EQ(budget.held(), 0u);
  }
}

TEST_F(FrameMemoryBudgetTest, PartialFramesThatStoppedGrowingGoFirstOldestFirst) {
  FrameMemoryBudget budget(1000, 1000, 1s);
  auto stalled = connect(budget, {{50}, {60}, {70}});
  // Longer than the timeout, so the first three count as stalled and the two connected afterwards
  // do not.
  std::this_thread::sleep_for(1200ms);
  auto growing = connect(budget, {{800}, {0, false}});
  // 980 held: the oldest two stalled frames make room, the large one that
  // still grows stays.
  EXPECT_TRUE(growing[1]->holder->take(125));
  // 125 more would make 1105. Dropping 50 leaves 1055, still over; dropping 60 as well gives 995,
  // so the third may stay.
  EXPECT_EQ(stalled[0]->cutOffs, 1);
  EXPECT_EQ(stalled[1]->cutOffs, 1);
  EXPECT_EQ(stalled[2]->cutOffs, 0);
  EXPECT_EQ(growing[0]->cutOffs, 0);
  EXPECT_EQ(budget.held(), 70u + 800 + 125);
  // Growing again, the third is not stalled any more: the largest goes.
  stalled[2]->holder->frameGrew();
  // 995 + 50 is over the limit again, and 800 exceeds the 175 that the asker would hold.
  EXPECT_TRUE(growing[1]->holder->take(50));
  EXPECT_EQ(stalled[2]->cutOffs, 0);
  EXPECT_EQ(growing[0]->cutOffs, 1);
}

TEST_F(FrameMemoryBudgetTest, ADroppedShareTakesNothingMoreAndGivesItsFrameBackOnce) {
  FrameMemoryBudget budget(1000, 1000, std::chrono::hours(1));
  auto connections = connect(budget, {{600, true, 100}, {}});
  Connection& dropped = *connections[0];
  ASSERT_TRUE(connections[1]->holder->take(400));
  ASSERT_EQ(dropped.cutOffs, 1);
  EXPECT_EQ(budget.held(), 100u + 400);
  // Refused although 500 bytes are free: the cut-off is tested before the room is.
  EXPECT_FALSE(dropped.holder->takeFrame(1));
  EXPECT_FALSE(dropped.holder->take(1));
  // Its reader gives back what it took before the drop.
  dropped.holder->giveFrame(600);
  EXPECT_EQ(budget.held(), 100u + 400);
  // Decoded values of its calls still in flight are given back as they go.
  dropped.holder->give(100);
  EXPECT_EQ(budget.held(), 400u);
  connections.clear();
  EXPECT_EQ(budget.held(), 0u);
}

TEST_F(FrameMemoryBudgetTest, FreedMemoryGoesBackOnceABurstIsOverAndAtMostOnceASecond) {
  FrameMemoryBudget budget(64 << 20, 64 << 20, std::chrono::hours(1));
  int returned = 0;
  budget.setReturnFreedMemory([&] { ++returned; });
  Connection small(budget);
  ASSERT_TRUE(small.holder->take(512 << 10));
  small.holder->give(512 << 10);
  // No burst: nothing to return.
  EXPECT_EQ(budget.returnFreedMemoryAfterBurst(), -1);
  {
    Connection burst(budget);
    ASSERT_TRUE(burst.holder->takeFrame(8 << 20));
    // Still held: not yet.
    EXPECT_EQ(budget.returnFreedMemoryAfterBurst(), -1);
    EXPECT_EQ(returned, 0);
  }
  EXPECT_EQ(budget.returnFreedMemoryAfterBurst(), -1);
  EXPECT_EQ(returned, 1);
  // The next burst within the second waits for the rest of it.
  {
    Connection burst(budget);
    ASSERT_TRUE(burst.holder->take(8 << 20));
  }
  const int again = budget.returnFreedMemoryAfterBurst();
  EXPECT_GT(again, 0);
  EXPECT_LE(again, 1000);
  EXPECT_EQ(returned, 1);
  // The wait was rounded up, so this sleep covers what is left of the second.
  std::this_thread::sleep_for(std::chrono::milliseconds(again));
  EXPECT_EQ(budget.returnFreedMemoryAfterBurst(), -1);
  EXPECT_EQ(returned, 2);
  // The last return reset the mark to what is held, so no burst is left to act on.
  EXPECT_EQ(budget.returnFreedMemoryAfterBurst(), -1);
  EXPECT_EQ(returned, 2);
}

TEST_F(FrameMemoryBudgetTest, SharesTakeAndGiveFromManyThreads) {
  // Eight connections that each grow by 20 times 512 bytes want up to 80 KiB, more than the 64 KiB
  // limit, so threads can drop each other's frames while holders come and go.
  FrameMemoryBudget budget(64 * 1024, 64 * 1024, std::chrono::hours(1));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 200; ++round) {
        Connection c(budget);
        for (int k = 0; k < 20; ++k) {
          if (c.holder->takeFrame(512)) {
            c.holder->setPartialFrame(true);
          }
          if (c.holder->take(256)) {
            c.holder->give(256);
          }
        }
        EXPECT_LE(budget.held(), budget.limit());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(budget.held(), 0u);
}

}  // namespace
