/*
 * Turns UTF-8 text into the length-prefixed UTF-32 strings the library hands out. Malformed input
 * does not fail but yields replacement characters; null means that memory or the 32-bit length
 * prefix did not suffice.
 */
#include "sysapiString.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace zusysapi {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

std::u32string decodeUtf8(const std::string& text) {
  std::u32string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  size_t i = 0;
  while (i < size) {
    const unsigned char lead = bytes[i];
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    }
    size_t length;
    char32_t codePoint;
    char32_t minimum;
    // minimum is the smallest code point that needs this length. Bytes that cannot start a
    // sequence, such as 0x80 or 0xC0, fall through to the last branch.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, codePoint = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, codePoint = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, codePoint = lead & 0x07, minimum = 0x10000;
    } else {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    size_t taken = 1;
    while (taken < length && i + taken < size && (bytes[i + taken] & 0xC0) == 0x80) {
      codePoint = (codePoint << 6) | (bytes[i + taken] & 0x3F);
      ++taken;
    }
    // E0 80 80 is complete but decodes to 0, below 0x800, and is refused as overlong; ED A0 80
    // decodes to the surrogate 0xD800.
    const bool valid = taken == length && codePoint >= minimum && codePoint <= 0x10FFFF &&
                       (codePoint < 0xD800 || codePoint > 0xDFFF);
    out.push_back(valid ? codePoint : kReplacement);
    // Skips only the bytes taken, so the byte that broke a sequence is read again: E2 82 41 gives
    // one replacement and then "A".
    i += taken;
  }
  return out;
}

char32_t* newSysapiString(const std::string& utf8) noexcept {
  try {
    const std::u32string wide = decodeUtf8(utf8);
    const size_t textBytes = wide.size() * sizeof(char32_t);
    if (textBytes > std::numeric_limits<uint32_t>::max()) return nullptr;
    auto* block = static_cast<char*>(std::malloc(4 + textBytes + sizeof(char32_t)));
    if (block == nullptr) return nullptr;
    const uint32_t prefix = static_cast<uint32_t>(textBytes);
    std::memcpy(block, &prefix, 4);
    auto* characters = reinterpret_cast<char32_t*>(block + 4);
    std::memcpy(characters, wide.data(), textBytes);
    characters[wide.size()] = U'\0';
    return characters;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace zusysapi
