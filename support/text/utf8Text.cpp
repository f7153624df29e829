/*
 * Encodes code points as UTF-8 and builds two whole-string conversions on that encoder. toUtf8
 * drops unencodable values before appending, while foldName passes what decodeUtf8 yields through
 * foldCase and appends every resulting code point.
 */
#include "text/utf8Text.h"

#include "text/caseFolding.h"
#include "text/utf8Compare.h"

namespace zuwlk {

void appendUtf8(std::uint32_t codePoint, std::string* out) {
  if (codePoint < 0x80) {
    out->push_back(static_cast<char>(codePoint));
  } else if (codePoint < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
    out->push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  } else if (codePoint < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
    out->push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  } else {
    // The mask keeps three bits, so a lenient decode survives rewriting: F7 BF BF BF decodes to
    // 0x1FFFFF and comes out as the same four bytes.
    out->push_back(static_cast<char>(0xF0 | ((codePoint >> 18) & 0x07)));
    out->push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  }
}

std::string toUtf8(const char32_t* text) {
  std::string out;
  if (!text) return out;
  for (; *text != 0; ++text) {
    const std::uint32_t codePoint = static_cast<std::uint32_t>(*text);
    if (codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) continue;
    appendUtf8(codePoint, &out);
  }
  return out;
}

std::string foldName(const std::string& name) {
  std::string folded;
  // Only a starting size: a stray byte 0x80 is written back as C2 80, so the result can outgrow
  // the name.
  folded.reserve(name.size());
  const char* cursor = name.data();
  const char* const end = cursor + name.size();
  while (cursor < end) {
    std::uint32_t codePoints[kMaxFoldedLength];
    const std::size_t count = foldCase(decodeUtf8(cursor, end), codePoints);
    for (std::size_t i = 0; i < count; ++i) appendUtf8(codePoints[i], &folded);
  }
  return folded;
}

}  // namespace zuwlk
