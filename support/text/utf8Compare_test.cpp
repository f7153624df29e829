#include "text/utf8Compare.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

int compare(const std::string& a, const std::string& b) {
  // Exact-size heap copies, so that AddressSanitizer sees any read past a range.
  std::vector<char> left(a.begin(), a.end());
  std::vector<char> right(b.begin(), b.end());
  return zuwlk::compareUtf8NoCase(left.data(), left.data() + left.size(), right.data(),
                                  right.data() + right.size());
}

std::vector<std::uint32_t> decodeAll(const std::string& text) {
  std::vector<char> bytes(text.begin(), text.end());
  std::vector<std::uint32_t> out;
  const char* cursor = bytes.data();
  const char* end = bytes.data() + bytes.size();
  while (cursor < end) {
    const char* before = cursor;
    out.push_back(zuwlk::decodeUtf8(cursor, end));
    EXPECT_GT(cursor, before);
    EXPECT_LE(cursor, end);
  }
  return out;
}

TEST(CompareUtf8NoCase, Table) {
  using namespace std::string_literals;
  const struct {
    std::string a;
    std::string b;
    int expected;
  } cases[] = {
      {"Dev1", "dEV1", 0},
      {"Dev1", "Dev2", -1},
      {"Dev1", "Dev1", 0},
      {"STRASSE", "stra\u00DFe", 0},
      {"\u00DF", "ss", 0},
      {"\u00DF", "st", -1},
      {"\u00B5", "\u03BC", 0},  // micro sign and Greek mu
      {"\uFB03", "FFI", 0},
      {"\uFB03", "ffj", -1},
      {"\uFF21", "\uFF41", 0},  // full-width A and a
      {"\uFF3A\uFF21", "\uFF5A\uFF41", 0},
      {"\u2160", "\u2170", 0},  // Roman numeral one
      {"\u24B6", "\u24D0", 0},  // circled A
      {"\u0130", "i\u0307", 0},
      {"\u1E9B", "\u1E61", 0},
      {"\u0391", "\u03B1", -1},  // Greek capital and small alpha differ
      {"\u0414", "\u0434", -1},  // so do Cyrillic
      {"a", "ab", -1},
      {"", "", 0},
      {"", "a", -1},
      {"@", "`", -1},  // not letters: compared as they are
      {"Z", "a", 1},   // z after a once folded
      {"\u00C0", "\u00E0", 0},
      {"\xC3", "\u00E3", 0},  // a cut-off lead byte is its own code point
      {"\x80", "\u0080", 0},  // so is a stray continuation byte
      {"\xFF", "\u00FF", 0},
      {"\xFE", "\u00FF", -1},
      {"a\0X"s, "a\0Y"s, -1},  // NULs inside a counted range are compared
      {"A\0x"s, "a\0X"s, 0},
      {"a\0"s, "a"s, 1},
      {"\0"s, ""s, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare(c.a, c.b), c.expected) << '"' << c.a << "\" vs \"" << c.b << '"';
    EXPECT_EQ(compare(c.b, c.a), -c.expected) << '"' << c.b << "\" vs \"" << c.a << '"';
  }
}

TEST(CompareUtf8NoCase, EmptyRangesMayBeNull) {
  EXPECT_EQ(zuwlk::compareUtf8NoCase(nullptr, nullptr, nullptr, nullptr), 0);
  const char b[] = {'x'};
  EXPECT_EQ(zuwlk::compareUtf8NoCase(nullptr, nullptr, b, b + 1), -1);
  EXPECT_EQ(zuwlk::compareUtf8NoCase(b, b + 1, nullptr, nullptr), 1);
}

// The byte after the range would complete the sequence; it must not be used.
TEST(CompareUtf8NoCase, StopsAtTheEndOfARange) {
  const std::string sharpS = "\u00DF";  // C3 9F
  const std::string text = sharpS + "x";
  EXPECT_NE(zuwlk::compareUtf8NoCase(text.data(), text.data() + 1, sharpS.data(),
                                     sharpS.data() + sharpS.size()),
            0);
  EXPECT_EQ(zuwlk::compareUtf8NoCase(text.data(), text.data() + 2, sharpS.data(),
                                     sharpS.data() + sharpS.size()),
            0);
  const std::string latin = "\u00C3";
  EXPECT_EQ(zuwlk::compareUtf8NoCase(text.data(), text.data() + 1, latin.data(),
                                     latin.data() + latin.size()),
            0);
}

TEST(DecodeUtf8, Table) {
  const struct {
    std::string bytes;
    std::vector<std::uint32_t> codePoints;
  } cases[] = {
      {"A", {0x41}},
      {"\xC3\x9F", {0xDF}},
      {"\xE2\x82\xAC", {0x20AC}},
      {"\xF0\x9F\x98\x80", {0x1F600}},
      {"\xF7\xBF\xBF\xBF", {0x1FFFFF}},
      {"\xC1\x81", {0x41}},  // overlong forms are accepted
      {"\xC3\x41", {0xC1}},  // continuation bits are not checked
      {"\x80\xBF", {0x80, 0xBF}},
      {"\xF8\xFC\xFF", {0xF8, 0xFC, 0xFF}},
      {"\xC3", {0xC3}},  // cut off by the end of the range
      {"\xE2\x82", {0xE2, 0x82}},
      {"\xF0\x9F\x98", {0xF0, 0x9F, 0x98}},
      {"a\xF0\x9F", {'a', 0xF0, 0x9F}},
      {"\xE2\x82\xAC\xC3", {0x20AC, 0xC3}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeAll(c.bytes), c.codePoints) << testing::PrintToString(c.bytes);
  }
}

}  // namespace
