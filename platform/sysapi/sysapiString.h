// The strings the library hands out: NUL-terminated UTF-32 in a malloc'ed
// block whose first 4 bytes hold the text's length in bytes, so that the
// receiver frees the block at 4 bytes before the first character.
#ifndef ZUSARN_PLATFORM_SYSAPI_SYSAPISTRING_H
#define ZUSARN_PLATFORM_SYSAPI_SYSAPISTRING_H

#include <string>

namespace zusysapi {

// Malformed sequences become U+FFFD each, so no input is dropped silently.
std::u32string decodeUtf8(const std::string& text);

// Null when the block cannot be allocated.
char32_t* newSysapiString(const std::string& utf8) noexcept;

}  // namespace zusysapi

#endif  // ZUSARN_PLATFORM_SYSAPI_SYSAPISTRING_H
