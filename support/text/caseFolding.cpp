/*
 * Writes the case folding of one code point into the caller's array and returns its length.
 * foldCase tries the range tables in turn and stops at the first whose range holds the code point;
 * outside them all, the code point stands for itself.
 */
#include "text/caseFolding.h"

#include "text/foldTables.h"

namespace zuwlk {
namespace {

template <std::size_t Width>
bool lookUp(const nZUWLK100::FoldTable<Width>& table, std::uint32_t codePoint,
            std::uint32_t out[kMaxFoldedLength], std::size_t& count) {
  if (codePoint < table.first || codePoint > table.last) {
    return false;
  }
  const std::uint32_t* entry = table.entries[codePoint - table.first];
  count = 0;
  // A zero ends an entry shorter than Width; a full one has no terminator.
  while (count < Width && entry[count] != 0) {
    out[count] = entry[count];
    ++count;
  }
  return true;
}

}  // namespace

std::size_t foldCase(std::uint32_t codePoint, std::uint32_t out[kMaxFoldedLength]) {
  std::size_t count = 1;
  if (lookUp(nZUWLK100::_table0041to0232, codePoint, out, count) ||
      lookUp(nZUWLK100::_table1E00to1E9B, codePoint, out, count) ||
      lookUp(nZUWLK100::_table2160to216F, codePoint, out, count) ||
      lookUp(nZUWLK100::_table24B6to24CF, codePoint, out, count) ||
      lookUp(nZUWLK100::_tableFB00toFB06, codePoint, out, count) ||
      lookUp(nZUWLK100::_tableFF21toFF3A, codePoint, out, count)) {
    return count;
  }
  out[0] = codePoint;
  return 1;
}

}  // namespace zuwlk
