// Writing UTF-8: one code point, a string of the system-configuration
// library's wide characters, and a whole name folded for indexing.
#pragma once

#include <cstdint>
#include <string>

namespace zuwlk {

// Appends codePoint, which must be at most 0x10FFFF, as one to four bytes.
void appendUtf8(std::uint32_t codePoint, std::string* out);

// text up to its terminating 0, leaving out the values that are no code point
// (surrogates and everything above 0x10FFFF); null gives the empty string.
std::string toUtf8(const char32_t* text);

// Case folding of a UTF-8 name for indexing and lookup: a sharp s matches a
// double s. Decoded as decodeUtf8 does, so any bytes fold and nothing past
// the name is read; folding a folded name changes nothing.
std::string foldName(const std::string& name);

}  // namespace zuwlk
