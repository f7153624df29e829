#include "text/caseFolding.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "text/foldTables.h"

namespace {

using CodePoints = std::vector<std::uint32_t>;

CodePoints fold(std::uint32_t codePoint) {
  std::uint32_t out[zuwlk::kMaxFoldedLength] = {};
  const std::size_t count = zuwlk::foldCase(codePoint, out);
  EXPECT_GE(count, 1u);
  EXPECT_LE(count, zuwlk::kMaxFoldedLength);
  return CodePoints(out, out + count);
}

struct Range {
  std::uint32_t first;
  std::uint32_t last;
};

const Range kRanges[] = {
    {nZUWLK100::_table0041to0232.first, nZUWLK100::_table0041to0232.last},
    {nZUWLK100::_table1E00to1E9B.first, nZUWLK100::_table1E00to1E9B.last},
    {nZUWLK100::_table2160to216F.first, nZUWLK100::_table2160to216F.last},
    {nZUWLK100::_table24B6to24CF.first, nZUWLK100::_table24B6to24CF.last},
    {nZUWLK100::_tableFB00toFB06.first, nZUWLK100::_tableFB00toFB06.last},
    {nZUWLK100::_tableFF21toFF3A.first, nZUWLK100::_tableFF21toFF3A.last},
};

TEST(FoldCase, TablesCoverTheNamedRanges) {
  const Range expected[] = {{0x0041, 0x0232}, {0x1E00, 0x1E9B}, {0x2160, 0x216F},
                            {0x24B6, 0x24CF}, {0xFB00, 0xFB06}, {0xFF21, 0xFF3A}};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(kRanges[i].first, expected[i].first) << i;
    EXPECT_EQ(kRanges[i].last, expected[i].last) << i;
  }
}

TEST(FoldCase, KnownFoldings) {
  const struct {
    std::uint32_t codePoint;
    CodePoints folded;
  } cases[] = {
      {'A', {'a'}},
      {'Z', {'z'}},
      {'a', {'a'}},
      {'@', {'@'}},        // just below the first range
      {'[', {'['}},        // inside a range, not a letter
      {0x00B5, {0x03BC}},  // micro sign to Greek small mu
      {0x00C0, {0x00E0}},
      {0x00DF, {'s', 's'}},
      {0x0130, {'i', 0x0307}},
      {0x0149, {0x02BC, 'n'}},
      {0x01F0, {'j', 0x030C}},
      {0x0232, {0x0233}},  // last of the first range
      {0x0233, {0x0233}},
      {0x0391, {0x0391}},  // Greek is not folded
      {0x03A3, {0x03A3}},
      {0x0410, {0x0410}},  // nor Cyrillic
      {0x1E00, {0x1E01}},
      {0x1E96, {'h', 0x0331}},
      {0x1E9B, {0x1E61}},
      {0x1E9E, {0x1E9E}},  // capital sharp s lies outside the ranges
      {0x2160, {0x2170}},
      {0x216F, {0x217F}},
      {0x2170, {0x2170}},
      {0x24B6, {0x24D0}},
      {0x24CF, {0x24E9}},
      {0xFB00, {'f', 'f'}},
      {0xFB03, {'f', 'f', 'i'}},
      {0xFB04, {'f', 'f', 'l'}},
      {0xFB06, {'s', 't'}},
      {0xFB07, {0xFB07}},
      {0xFF20, {0xFF20}},
      {0xFF21, {0xFF41}},
      {0xFF3A, {0xFF5A}},
      {0xFF3B, {0xFF3B}},
      {0x0000, {0x0000}},
      {0x10FFFF, {0x10FFFF}},
      {0x1FFFFF, {0x1FFFFF}},  // largest value the lenient decoder yields
      {0xFFFFFFFF, {0xFFFFFFFF}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fold(c.codePoint), c.folded) << std::hex << "U+" << c.codePoint;
  }
}

// A lookup that is off by one entry or picks the wrong table breaks this for
// every letter, whatever the table data says.
TEST(FoldCase, FoldingIsIdempotentOverEveryRange) {
  for (const Range& range : kRanges) {
    for (std::uint32_t cp = range.first - 1; cp <= range.last + 1; ++cp) {
      CodePoints once = fold(cp);
      CodePoints twice;
      for (std::uint32_t c : once) {
        EXPECT_NE(c, 0u) << std::hex << cp;
        for (std::uint32_t d : fold(c)) twice.push_back(d);
      }
      EXPECT_EQ(twice, once) << std::hex << "U+" << cp;
    }
  }
}

// Checks every code point of the ranges against the generator's own source of
// truth, so that a hand edit of the tables or a lookup fault shows up.
TEST(FoldCase, MatchesGeneratorForEveryCodePoint) {
#ifndef ZUSARN_PYTHON3
  GTEST_SKIP() << "python3 not found at configure time";
#else
  const std::string command = std::string(ZUSARN_PYTHON3) + " " + ZUSARN_SOURCE_DIR +
                              "/support/text/gen-casefold.py --dump";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  ASSERT_EQ(pclose(pipe), 0) << command;

  std::map<std::uint32_t, CodePoints> expected;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::uint32_t cp;
    fields >> std::hex >> cp;
    CodePoints folded;
    std::uint32_t c;
    while (fields >> c) folded.push_back(c);
    expected[cp] = folded;
  }
  std::size_t total = 0;
  for (const Range& range : kRanges) {
    for (std::uint32_t cp = range.first; cp <= range.last; ++cp) {
      ++total;
      auto it = expected.find(cp);
      ASSERT_NE(it, expected.end()) << std::hex << "U+" << cp;
      EXPECT_EQ(fold(cp), it->second) << std::hex << "U+" << cp;
    }
  }
  EXPECT_EQ(expected.size(), total);
#endif
}

}  // namespace
