// Case-insensitive comparison of UTF-8 names, on top of foldCase. Names come
// from devices and clients, so the decoding is lenient: any byte sequence
// decodes to something and nothing is read past the end of a range.
#pragma once

#include <cstdint>

namespace zuwlk {

// Decodes the code point at cursor (which must be below end) and advances
// cursor past it, by at least one byte and never beyond end. A lead byte
// 110xxxxx takes one continuation byte, 1110xxxx two, 11110xxx three, using
// the low six bits of each without checking its top bits; any other byte, and
// a lead byte whose sequence is cut off by end, is a code point of its own
// value.
std::uint32_t decodeUtf8(const char*& cursor, const char* end);

// Compares [a, aEnd) with [b, bEnd) after folding every code point: -1 when a
// sorts first, 0 when both fold to the same sequence, 1 otherwise.
int compareUtf8NoCase(const char* a, const char* aEnd, const char* b, const char* bEnd);

}  // namespace zuwlk
