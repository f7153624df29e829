/*
 * Runs TerminalCursor against the testra_v3 test adaptor, whose control object sets failures and
 * counts calls. SetUp gives each test a new wrapper. walk() takes a cursor from the first terminal
 * to the last, and capture() turns what it throws into a code and payload to compare. The counters
 * then show whether the cursor stopped at the failure and gave its iterator back.
 */
#include "TerminalCursor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adaptorHostHarness.h"

namespace {

using namespace adaptorhost_testing;
using zusarn::routingAdaptorWrapper::RoutingAdaptorWrapper;
using zusarn::routingAdaptorWrapper::TerminalCursor;
using Step = testadaptor::Control::TerminalStep;
using ::testing::ElementsAre;

class TerminalCursorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    adaptor = control("testra_v3");
    wrapper = RoutingAdaptorWrapper::create(adaptorPath("testra_v3"), "Dev1");
  }

  // Every step of a walk, for each terminal: its name, a reset, a reset
  // calculation, a Boolean read that must not fail, and on to the next.
  std::vector<std::string> walk() {
    std::vector<std::string> names;
    // The cursor is a local, so an exception from a call below destroys it on the way out, and its
    // iterator with it.
    TerminalCursor cursor(*wrapper);
    while (!cursor.atEnd()) {
      // get() throws when the read failed, which is how a failing attribute step ends the walk.
      names.push_back(cursor.stringAttribute("name").get());
      cursor.resetTerminal("default");
      EXPECT_EQ(cursor.calculateResetTerminal("default"), 11);
      cursor.boolAttribute("isOwned").get();
      cursor.next();
    }
    return names;
  }

  testadaptor::Control* adaptor = nullptr;
  WrapperPtr wrapper;
};

TEST_F(TerminalCursorTest, AWalkVisitsEveryTerminalWithAFreshStatusForEachCall) {
  adaptor->warnOnTerminalCalls.store(true);
  EXPECT_THAT(walk(), ElementsAre("PFI0", "PXI_Trig0"));
  EXPECT_EQ(adaptor->usedStatuses.load(), 0) << "a warning of one call reached the next";
  EXPECT_EQ(adaptor->iteratorsCreated.load(), 1);
  EXPECT_EQ(adaptor->iteratorsDestroyed.load(), 1);
}

TEST_F(TerminalCursorTest, AFailureEndsTheWalkAtOnceAndTheIteratorIsStillDestroyed) {
  struct Case {
    Step step;
    const char* what;
  };
  const Case cases[] = {
      {Step::kGetAllTerminals, "getAllTerminals"},
      {Step::kGetStringAttribute, "TerminalIterator_getStringAttribute"},
      {Step::kResetTerminal, "TerminalIterator_resetTerminal"},
      {Step::kCalculateResetTerminal, "TerminalIterator_calculateResetTerminal"},
      {Step::kGetBoolAttribute, "TerminalIterator_getBoolAttribute"},
      {Step::kNext, "TerminalIterator_next"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The counts below are per case, so this call has to start them again from zero before the
    // failure is set.
    control("testra_v3");
    adaptor->failingTerminalStep.store(c.step);
    adaptor->terminalFailure.store(-4711);
    Thrown failure = capture([&] { walk(); });
    EXPECT_EQ(failure.code, -4711);
    EXPECT_EQ(
        failure.payload,
        std::string("{\"error_constant\":\"testAdaptorFailure\",\"what\":\"") + c.what + "\"}");
    // A failed getAllTerminals hands out no iterator to destroy.
    const int created = c.step == Step::kGetAllTerminals ? 0 : 1;
    // With kNext failing, atEnd() has run once and next() throws before it can run again, so all
    // three counts are 1.
    EXPECT_EQ(adaptor->iteratorsCreated.load(), created);
    EXPECT_EQ(adaptor->iteratorsDestroyed.load(), created);
    // Nothing after the failure but the iterator's destruction.
    EXPECT_EQ(adaptor->isEndCalls.load(), created);
  }
}

TEST_F(TerminalCursorTest, AnAttributeReadLeavesTheMeaningOfAFailureToItsCaller) {
  // Created while no failure is set, so getAllTerminals succeeds and the failures below hit the
  // attribute read alone.
  TerminalCursor cursor(*wrapper);
  struct Case {
    const char* name;
    int32_t failure;
    bool thrown;
    bool value;
  };
  const Case cases[] = {
      {"success gives the adaptor's value", 0, false, true},
      {"an absent attribute gives the fallback", -50003, false, false},
      {"any other failure is thrown", -52002, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.failure != 0) {
      adaptor->failingTerminalStep.store(Step::kGetBoolAttribute);
      adaptor->terminalFailure.store(c.failure);
    }
    // The adaptor answers true, so false after -50003 can only be the fallback.
    bool value = false;
    Thrown failure =
        capture([&] { value = cursor.boolAttribute("isOwned").getOr(false, {-50003}); });
    EXPECT_EQ(failure.thrown, c.thrown);
    if (!c.thrown) {
      EXPECT_EQ(value, c.value);
    }
  }
  // Read as it stands, a failed read still gives what the adaptor answered.
  adaptor->failingTerminalStep.store(Step::kGetBoolAttribute);
  adaptor->terminalFailure.store(-52002);
  // Without get() or getOr() nothing throws; value and status lie side by side.
  auto ignored = cursor.boolAttribute("isOwned");
  EXPECT_TRUE(ignored.value);
  EXPECT_EQ(ignored.status.code, -52002);
}

}  // namespace
