/*
 * Checks the key ordering and the table's contract: the first insert wins, a miss leaves the
 * output alone, and name, session and ticket together identify an entry. The table tests build
 * their own registries, so their entries stay out of the process-wide one, whose identity alone is
 * compared.
 */
#include "ReservationRegistry.h"

#include <gtest/gtest.h>

namespace {

using zusarn::ReservationRegistry;
using zusarn::ReservationTexts;
using zusarn::RouteRef;

TEST(RouteRefTest, OrderedByNameThenSessionThenTicketAsUnsignedNumbers) {
  // Each entry must sort before its successor. Read as signed, ticket 0x80000000 would be negative
  // and fall before 1, and session 0x8000000000000000 would fall before 5.
  const RouteRef ordered[] = {
      {"a", 5, 1}, {"a", 5, 0x80000000u}, {"a", 0x8000000000000000ull, 0}, {"ab", 0, 0},
      {"b", 0, 0}, {"\xc3\xa9", 0, 0},  // bytes compare unsigned: above ASCII
  };
  for (size_t i = 0; i + 1 < sizeof ordered / sizeof ordered[0]; ++i) {
    EXPECT_TRUE(ordered[i] < ordered[i + 1]) << i;
    EXPECT_FALSE(ordered[i + 1] < ordered[i]) << i;
  }
}

TEST(ReservationRegistryTest, InsertKeepsTheFirstTextsAndLookupLeavesOutputsOnAMiss) {
  ReservationRegistry registry;
  const RouteRef key{"ra", 1, 7};
  EXPECT_TRUE(registry.insert(key, {"D1", "T1", "D2", "T2", "owner"}));
  EXPECT_FALSE(registry.insert(key, {"X", "X", "X", "X", "X"}));

  ReservationTexts texts;
  ASSERT_TRUE(registry.lookup(key, &texts));
  EXPECT_EQ(texts.sourceDevice, "D1");
  EXPECT_EQ(texts.sourceTerminal, "T1");
  EXPECT_EQ(texts.destinationDevice, "D2");
  EXPECT_EQ(texts.destinationTerminal, "T2");
  EXPECT_EQ(texts.ownerName, "owner");

  registry.erase(key);
  // Erasing an absent key does nothing, so a repeated erase is allowed.
  registry.erase(key);
  ReservationTexts untouched{"keep", "keep", "keep", "keep", "keep"};
  EXPECT_FALSE(registry.lookup(key, &untouched));
  EXPECT_EQ(untouched.ownerName, "keep");
}

TEST(ReservationRegistryTest, SameTicketInAnotherSessionIsAnotherEntry) {
  ReservationRegistry registry;
  EXPECT_TRUE(registry.insert({"ra", 1, 3}, {"a", "", "", "", "first"}));
  EXPECT_TRUE(registry.insert({"ra", 2, 3}, {"b", "", "", "", "second"}));
  EXPECT_TRUE(registry.insert({"rb", 1, 3}, {"c", "", "", "", "third"}));
  EXPECT_EQ(registry.size(), 3u);
  ReservationTexts texts;
  // Both other entries share ticket 3, so a lookup that ignored session or name could return the
  // wrong owner.
  ASSERT_TRUE(registry.lookup({"ra", 2, 3}, &texts));
  EXPECT_EQ(texts.ownerName, "second");
}

TEST(ReservationRegistryTest, TheProcessTableIsOneObject) {
  EXPECT_EQ(&ReservationRegistry::process(), &ReservationRegistry::process());
}

}  // namespace
