// Conversion of the translator's texts to UTF-8. The texts are stored in
// each language's legacy code page; only 7-bit text, which every one of
// those code pages shares with UTF-8, is converted, and any other byte is
// refused rather than guessed at.
#pragma once

#include <cstddef>
#include <cstdint>

#include "status/status.h"
#include "strings/basicString.h"

namespace zuxlator {

// The language's text in UTF-8: lang 0 to 5 (English, French, German,
// Japanese, Korean, Simplified Chinese), else -52005; a byte of 0x80 or above
// is -52002. out is left empty on failure.
void mbsToUtf8(int64_t lang, const char* text, std::size_t length, zukpl::String& out,
               zuerr::Status* status);

}  // namespace zuxlator
