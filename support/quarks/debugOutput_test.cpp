/*
 * Checks formatting, truncation and halting by swapping entries of the process-wide table.
 * Replacements record into globals, because captureless lambdas are what convert to the table's
 * plain function pointers. The death tests use the default write entry and let the process really
 * stop.
 */
#include "quarks/debugOutput.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using zuorsa::DebugLocation;
using zuorsa::DebugOutputTable;
using zuorsa::debugOutputTable;

std::string g_written;
std::string g_haltedAt;

// Thrown by a replaced halt entry to leave zuorsa::halt before it reaches abort, so the test can
// go on.
struct HaltCalled {};

class DebugOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = debugOutputTable();
    g_written.clear();
    g_haltedAt.clear();
    debugOutputTable().write = [](const char* text) { g_written += text; };
  }
  // The table outlives each test, so its saved entries are put back.
  void TearDown() override { debugOutputTable() = saved_; }

  DebugOutputTable saved_{};
};

TEST_F(DebugOutputTest, FormatsThroughTheTable) {
  zuorsa::debugPrintf("[%s|%s|%d] !!!ASSERT!!!\n", "zusarn", "lua-c/RoutingAdaptorDummies", 18);
  zuorsa::debugPrintf("%s should never be called!", "dummy_createSession");
  EXPECT_EQ(g_written,
            "[zusarn|lua-c/RoutingAdaptorDummies|18] !!!ASSERT!!!\n"
            "dummy_createSession should never be called!");
}

TEST_F(DebugOutputTest, CutsAt511Characters) {
  // The lengths straddle the limit: 510 and 511 pass whole, while 512 and 600 are both cut to 511.
  for (size_t length : {510u, 511u, 512u, 600u}) {
    SCOPED_TRACE(length);
    g_written.clear();
    std::string text(length, 'x');
    zuorsa::debugPrintf("%s", text.c_str());
    EXPECT_EQ(g_written, text.substr(0, 511));
  }
}

TEST_F(DebugOutputTest, FailedFormatWritesNothingStale) {
  debugOutputTable().format = [](char* buffer, size_t size, const char*, va_list) {
    // Fills the whole buffer without a NUL, so leftover text would show if the negative result
    // were ignored.
    for (size_t i = 0; i < size; ++i) buffer[i] = 'g';
    return -1;
  };
  zuorsa::debugPrintf("%d", 1);
  EXPECT_EQ(g_written, "");
}

TEST_F(DebugOutputTest, HaltHandsLocationAndTextToTheTable) {
  debugOutputTable().halt = [](const DebugLocation& location, const char* text) {
    g_haltedAt = std::string(location.component) + "|" + location.file + "|" +
                 std::to_string(location.line) + "|" + text;
    throw HaltCalled{};
  };
  EXPECT_THROW(zuorsa::halt({"zusarn", "lua-c/RoutingAdaptorDummies", 11}, "ASSERT"), HaltCalled);
  EXPECT_EQ(g_haltedAt, "zusarn|lua-c/RoutingAdaptorDummies|11|ASSERT");
}

// The statements run in a child process, so the swapped halt entry does not leak into other tests.
// The empty pattern accepts any output.
TEST(DebugOutputDeathTest, HaltNeverReturns) {
  EXPECT_DEATH(zuorsa::halt({"zusarn", "unit", 1}, "ASSERT"), "");
  EXPECT_DEATH(
      {
        debugOutputTable().halt = [](const DebugLocation&, const char*) {};
        zuorsa::halt({"zusarn", "unit", 1}, "ASSERT");
      },
      "");
}

TEST(DebugOutputDeathTest, DefaultWriteGoesToStandardError) {
  EXPECT_DEATH(
      {
        zuorsa::debugPrintf("[%s|%s|%d] !!!ASSERT!!!\n", "zusarn", "unit", 3);
        zuorsa::halt({"zusarn", "unit", 3}, "ASSERT");
      },
      "\\[zusarn\\|unit\\|3\\] !!!ASSERT!!!");
}

}  // namespace
