/*
 * Pins down how the substitute entry points behave when called: one group writes a not-implemented
 * error into the status and returns a neutral value, the other ends the process with an assertion.
 * Both groups run from tables whose rows pair a name and a line number with a lambda that makes
 * the call, and two helpers build the expected text from that name and number. The line numbers
 * are part of the compared output, so a change to the line a substitute reports needs the same
 * change in its row. A last test fills an entry-point table and looks for empty slots.
 */
#include "RoutingAdaptorDummies.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "RoutingAdaptorWrapper.h"
#include "status/tests/statusChecks.h"

namespace {

using namespace zusarn::routingAdaptorWrapper::dummies;
using zuerr_testing::OwnedStatus;
using zuerr_testing::payloadOf;

// The result is compared as a whole string, so member order and the absence of blanks count too.
// For programRoute and 136 the text ends in "Function programRoute not implemented in this routing
// adaptor"}.
std::string notImplementedPayload(const char* constant, int line, const char* entryPoint) {
  return std::string("{\"error_constant\":\"") + constant +
         "\",\"file\":\"lua-c/RoutingAdaptorDummies\",\"line\":" + std::to_string(line) +
         ",\"component\":\"zusarn\",\"zusarn_debug\":\"Function " + entryPoint +
         " not implemented in this routing adaptor\"}";
}

// The test compares the address, not the text, so a substitute that stores null or a new text in
// its reply argument is noticed.
char kUntouched[] = "untouched";

TEST(NotImplementedSubstituteTest, EachWritesItsCodeAndExactPayload) {
  const char* unsupported = "nZUORSAS100::tStatus::kFeatureUnsupported";
  struct Case {
    const char* entryPoint;
    int32_t code;
    // Expected "error_constant" text: the getBoolAttribute row has the code's own digits here, the
    // other rows the name in unsupported.
    const char* constant;
    int line;
    // Returns nothing so that entry points with different return types fit one table; a row checks
    // its return value inside the lambda.
    std::function<void(zuerr::Status*, char**)> call;
  };
  const Case cases[] = {
      {"getHandledConstraints", -52002, unsupported, 114,
       [](zuerr::Status* s, char** r) { dummy_getHandledConstraints(1, r, s); }},
      {"calculateRoute", -52002, unsupported, 121,
       [](zuerr::Status* s, char** r) {
         EXPECT_EQ(dummy_calculateRoute(1, "[]", "[]", "{}", r, s), 0);
       }},
      {"reserveRoute", -52002, unsupported, 129,
       [](zuerr::Status* s, char** r) { dummy_reserveRoute(1, 2, r, s); }},
      {"programRoute", -52002, unsupported, 136,
       [](zuerr::Status* s, char**) { dummy_programRoute(1, 2, s); }},
      {"getRouteTerminalPath", -52002, unsupported, 167,
       [](zuerr::Status* s, char** r) { dummy_getRouteTerminalPath(1, 2, r, s); }},
      {"TerminalIterator_getBoolAttribute", -50003, "-50003", 76,
       [](zuerr::Status* s, char**) {
         EXPECT_FALSE(dummy_TerminalIterator_getBoolAttribute(nullptr, "isAlias", s));
       }},
      {"TerminalIterator_getU32Attribute", -52002, unsupported, 84,
       [](zuerr::Status* s, char**) {
         EXPECT_EQ(dummy_TerminalIterator_getU32Attribute(nullptr, "busLine", s), 0u);
       }},
      {"TerminalIterator_resetTerminal", -52002, unsupported, 92,
       [](zuerr::Status* s, char**) { dummy_TerminalIterator_resetTerminal(nullptr, "x", s); }},
      {"createSessionWithDemotionFunc", -52002, unsupported, 32,
       [](zuerr::Status* s, char**) {
         EXPECT_EQ(dummy_createSessionWithDemotionFunc("Dev1", nullptr, nullptr, nullptr, s), 0u);
       }},
      {"TerminalIterator_calculateResetTerminal", -52002, unsupported, 99,
       [](zuerr::Status* s, char**) {
         EXPECT_EQ(dummy_TerminalIterator_calculateResetTerminal(1, nullptr, "x", s), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entryPoint);
    // A new status for each row, because an error left from the row before would be kept and hide
    // this row's result.
    OwnedStatus status;
    char* reply = kUntouched;
    c.call(&status, &reply);
    EXPECT_EQ(status.code, c.code);
    EXPECT_EQ(payloadOf(status), notImplementedPayload(c.constant, c.line, c.entryPoint));
    EXPECT_TRUE(zuerr_testing::holdsValidBuffer(status));
    EXPECT_EQ(reply, kUntouched) << "reply arguments are not touched";

    // An error already there is kept as it is.
    OwnedStatus earlier(-1, "{\"first\":1}");
    // Runs the same lambda again, so the return values are also checked with an error already in
    // the status.
    c.call(&earlier, &reply);
    EXPECT_EQ(earlier.code, -1);
    EXPECT_EQ(payloadOf(earlier), "{\"first\":1}");
  }
}

// The sign of the code decides: 5 is a warning and gives way to -52002, while the -1 in the test
// above stays.
TEST(NotImplementedSubstituteTest, AWarningIsReplacedByTheError) {
  OwnedStatus warning(5, "{\"warn\":1}");
  dummy_programRoute(1, 1, &warning);
  EXPECT_EQ(warning.code, -52002);
  EXPECT_EQ(payloadOf(warning), notImplementedPayload("nZUORSAS100::tStatus::kFeatureUnsupported",
                                                      136, "programRoute"));
}

// The result is a regular expression, so the brackets and bars of the prefix are escaped.
std::string assertLine(const char* substitute, int line) {
  return "\\[zusarn\\|lua-c/RoutingAdaptorDummies\\|" + std::to_string(line) +
         "\\] !!!ASSERT!!!\n" + substitute + " should never be called!";
}

TEST(AssertingSubstituteDeathTest, EachAssertsWithItsNameAndLine) {
  // In this style the child process starts the test binary anew instead of just forking, which
  // also works when other threads are running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* substitute;
    int line;
    std::function<void()> call;
  };
  const Case cases[] = {
      {"dummy_getAPIVersion", 11, [] { dummy_getAPIVersion(); }},
      {"dummy_createSession", 18, [] { dummy_createSession("D", nullptr, nullptr); }},
      {"dummy_destroySession", 39, [] { dummy_destroySession(1); }},
      {"dummy_getAllTerminals", 45, [] { dummy_getAllTerminals(1, nullptr); }},
      {"dummy_TerminalIterator_next", 52, [] { dummy_TerminalIterator_next(nullptr, nullptr); }},
      {"dummy_TerminalIterator_isEnd", 58, [] { dummy_TerminalIterator_isEnd(nullptr); }},
      {"dummy_TerminalIterator_getStringAttribute", 65,
       [] { dummy_TerminalIterator_getStringAttribute(nullptr, "name", nullptr); }},
      {"dummy_TerminalIterator_destroy", 107, [] { dummy_TerminalIterator_destroy(nullptr); }},
      {"dummy_unprogramRoute", 142, [] { dummy_unprogramRoute(1, 2); }},
      {"dummy_unreserveRoute", 148, [] { dummy_unreserveRoute(1, 2); }},
      {"dummy_beginExceptionalRouteDestruction", 154,
       [] { dummy_beginExceptionalRouteDestruction(1, 2); }},
      {"dummy_destroyRoute", 160, [] { dummy_destroyRoute(1, 2); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.substitute);
    // The call dies in a child process, so the loop goes on to the next row. A crash on one of the
    // null arguments would not pass, because the message has to match as well.
    EXPECT_DEATH(c.call(), assertLine(c.substitute, c.line));
  }
}

TEST(FillWithDummiesTest, EverySlotHoldsItsSubstitute) {
  // Zeroed first, so that a slot fillWithDummies leaves out stays null and the loop below finds
  // it.
  zusarn::routingAdaptorWrapper::EntryPoints table{};
  fillWithDummies(&table);
  EXPECT_EQ(table.getAPIVersion, &dummy_getAPIVersion);
  EXPECT_EQ(table.createSessionWithDemotionFunc, &dummy_createSessionWithDemotionFunc);
  EXPECT_EQ(table.TerminalIterator_calculateResetTerminal,
            &dummy_TerminalIterator_calculateResetTerminal);
  // Reading the table as an array relies on the slots being the struct's sole members, each as
  // large as a data pointer.
  const void* const* slots = reinterpret_cast<const void* const*>(&table);
  for (int i = 0; i < ZUSARN_RA_ENTRY_POINT_COUNT; ++i) EXPECT_NE(slots[i], nullptr) << i;
}

}  // namespace
