#include "text/utf8Compare.h"

#include <cassert>
#include <cstddef>
#include <cstring>

#include "text/caseFolding.h"

namespace zuwlk {
namespace {

// Yields the folded code points of a range one at a time, so that a code
// point folding to several ("ß" to "ss") lines up with its spelled-out form.
class FoldedCodePoints {
 public:
  FoldedCodePoints(const char* begin, const char* end) : cursor_(begin), end_(end) {}

  bool next(std::uint32_t& codePoint) {
    if (position_ == length_) {
      if (cursor_ == end_) {
        return false;
      }
      length_ = foldCase(decodeUtf8(cursor_, end_), folded_);
      position_ = 0;
    }
    codePoint = folded_[position_++];
    return true;
  }

 private:
  const char* cursor_;
  const char* end_;
  std::uint32_t folded_[kMaxFoldedLength] = {};
  std::size_t position_ = 0;
  std::size_t length_ = 0;
};

}  // namespace

std::uint32_t decodeUtf8(const char*& cursor, const char* end) {
  assert(cursor < end);
  const auto lead = static_cast<unsigned char>(*cursor);
  std::size_t continuations;
  std::uint32_t codePoint;
  if ((lead & 0xE0) == 0xC0) {
    continuations = 1;
    codePoint = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    continuations = 2;
    codePoint = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    continuations = 3;
    codePoint = lead & 0x07;
  } else {
    ++cursor;
    return lead;
  }
  if (static_cast<std::size_t>(end - cursor) <= continuations) {
    ++cursor;
    return lead;
  }
  for (std::size_t i = 1; i <= continuations; ++i) {
    codePoint = (codePoint << 6) | (static_cast<unsigned char>(cursor[i]) & 0x3F);
  }
  cursor += continuations + 1;
  return codePoint;
}

int compareUtf8NoCase(const char* a, const char* aEnd, const char* b, const char* bEnd) {
  // Counted ranges may hold NUL bytes, so the quick equality test compares the
  // whole count rather than stopping at the first NUL.
  const std::size_t aLength = static_cast<std::size_t>(aEnd - a);
  const std::size_t bLength = static_cast<std::size_t>(bEnd - b);
  if (aLength == bLength && (aLength == 0 || std::memcmp(a, b, aLength) == 0)) {
    return 0;
  }
  FoldedCodePoints left(a, aEnd);
  FoldedCodePoints right(b, bEnd);
  for (;;) {
    std::uint32_t fromA;
    std::uint32_t fromB;
    const bool hasA = left.next(fromA);
    const bool hasB = right.next(fromB);
    if (!hasA) {
      return hasB ? -1 : 0;
    }
    if (!hasB) {
      return 1;
    }
    if (fromA != fromB) {
      return fromA < fromB ? -1 : 1;
    }
  }
}

}  // namespace zuwlk
