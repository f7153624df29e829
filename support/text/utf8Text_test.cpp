/*
 * Checks the encoder at both sides of each change in length, then the two conversions built on it,
 * with expected bytes written out so that the encoder is not tested against itself.
 */
#include "text/utf8Text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

TEST(AppendUtf8, WritesEachLengthUpToItsLastCodePoint) {
  const std::vector<std::pair<uint32_t, std::string>> cases = {
      {0x41, "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    // Starting from a non-empty string shows that the bytes are appended and that earlier contents
    // stay.
    std::string out = "x";
    zuwlk::appendUtf8(c.first, &out);
    EXPECT_EQ(out, "x" + c.second);
  }
}

TEST(ToUtf8, LeavesOutWhatIsNoCodePoint) {
  EXPECT_EQ(zuwlk::toUtf8(nullptr), "");
  EXPECT_EQ(zuwlk::toUtf8(U""), "");
  EXPECT_EQ(zuwlk::toUtf8(U"PXI1Slot2 \u00e4\u20ac\U0001F600"),
            "PXI1Slot2 \xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80");
  // Both ends of the surrogate range and the first value past 0x10FFFF, with letters between them
  // to show that skipping one does not end the conversion.
  const char32_t notCodePoints[] = {U'a', 0xD800, U'b', 0xDFFF, U'c', 0x110000, U'd', 0};
  EXPECT_EQ(zuwlk::toUtf8(notCodePoints), "abcd");
}

TEST(FoldName, FoldsCaseAndExpandsSharpS) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"PXI1Slot2", "pxi1slot2"},
      {"Stra\u00dfe", "strasse"},
      {"\u00c4RGER", "\u00e4rger"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(zuwlk::foldName(c.first), c.second) << c.first;
  // Broken UTF-8 is decoded leniently and never read past its end.
  EXPECT_FALSE(zuwlk::foldName(std::string("\xC3", 1)).empty());
}

}  // namespace
