/*
 * Checks the adaptor interface's entry point list and symbol format from C++ and, through two
 * functions with C linkage, from C. The X-macro is expanded here into names and version sets and
 * compared with a list written out by hand, and the C side's table must agree with the same list.
 * A second test measures adaptor names against the symbol buffer, just at its limit and beyond it.
 */
#include "SarnUtils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" {
// Declared by hand because no header carries them; the signatures must match the C definitions, as
// C linkage lets the linker accept a mismatch.
const char* sarnUtilsFromC_entryPointName(size_t index);
int sarnUtilsFromC_formatSymbol(char* buffer, const char* adaptor, const char* entry);
}

namespace {

struct EntryPoint {
  std::string name;
  int set;
};

std::vector<EntryPoint> entryPoints() {
  std::vector<EntryPoint> list;
#define SARNUTILS_TEST_ENTRY(entry, set) list.push_back({#entry, set});
  ZUSARN_RA_FOR_EACH_ENTRY_POINT(SARNUTILS_TEST_ENTRY)
#undef SARNUTILS_TEST_ENTRY
  return list;
}

TEST(SarnUtils, EntryPointsInTableOrderWithTheirVersionSets) {
  const char* const expected[] = {"getAPIVersion",
                                  "createSession",
                                  "destroySession",
                                  "getAllTerminals",
                                  "TerminalIterator_next",
                                  "TerminalIterator_isEnd",
                                  "TerminalIterator_getStringAttribute",
                                  "TerminalIterator_destroy",
                                  "getHandledConstraints",
                                  "calculateRoute",
                                  "reserveRoute",
                                  "programRoute",
                                  "unprogramRoute",
                                  "unreserveRoute",
                                  "beginExceptionalRouteDestruction",
                                  "destroyRoute",
                                  "getRouteTerminalPath",
                                  "TerminalIterator_getBoolAttribute",
                                  "TerminalIterator_getU32Attribute",
                                  "TerminalIterator_resetTerminal",
                                  "createSessionWithDemotionFunc",
                                  "TerminalIterator_calculateResetTerminal"};
  std::vector<EntryPoint> list = entryPoints();
  // Stops the test on a wrong count, since the loop below would read past expected if the list
  // were longer.
  ASSERT_EQ(list.size(), static_cast<size_t>(ZUSARN_RA_ENTRY_POINT_COUNT));
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].name, expected[i]) << i;
    EXPECT_STREQ(sarnUtilsFromC_entryPointName(i), expected[i]) << i;
    // Indexes 0 to 7 are the base set, 8 to 20 version 2, and index 21 alone is version 3.
    EXPECT_EQ(list[i].set, i < 8 ? 1 : i < 21 ? 2 : 3) << list[i].name;
  }
}

TEST(SarnUtils, SymbolsFitTheBufferUpToItsLastByte) {
  char buffer[ZUSARN_RA_SYMBOL_BUFFER_SIZE];
  EXPECT_EQ(sarnUtilsFromC_formatSymbol(buffer, "xyz", "calculateRoute"),
            static_cast<int>(strlen("zusarn_ra_xyz_calculateRoute")));
  EXPECT_STREQ(buffer, "zusarn_ra_xyz_calculateRoute");
  // "zusarn_ra_" + name + "_getAPIVersion" must stay below the buffer size.
  std::string longest(ZUSARN_RA_SYMBOL_BUFFER_SIZE - 1 - 10 - 14, 'a');
  // The prefix takes 10 bytes, the name 231 and the suffix 14: 255 characters, which leaves the
  // last byte for the NUL.
  EXPECT_EQ(sarnUtilsFromC_formatSymbol(buffer, longest.c_str(), "getAPIVersion"),
            ZUSARN_RA_SYMBOL_BUFFER_SIZE - 1);
  std::string tooLong(250, 'a');
  // Here the length would be 10 + 250 + 14 = 274; snprintf returns that number although it wrote
  // only 255 characters and the NUL.
  EXPECT_GE(sarnUtilsFromC_formatSymbol(buffer, tooLong.c_str(), "getAPIVersion"),
            ZUSARN_RA_SYMBOL_BUFFER_SIZE);
}

}  // namespace
