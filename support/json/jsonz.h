// jsonz: in-place JSON writer and non-allocating reader.
//
// A jsonz buffer is a caller-owned byte array holding a NUL-terminated text;
// every byte after the terminator is NUL except the last byte of the array,
// the guard 'J'. Writers insert at a position inside the text by moving the
// tail right, so they never need the buffer size and never allocate. A null
// position stands for an earlier failure and makes every writer a no-op.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// ---- writer -----------------------------------------------------------------

constexpr char kJsonzGuard = 'J';

// Makes more room in the buffer (possibly moving it) and returns the position
// equivalent to the given one, or null when it cannot.
typedef char* (*JsonzGrowCallback)(char* position, void* context);

struct JsonzGrowContext {
  JsonzGrowCallback grow;
  void* context;
};

// With text: needs size >= strlen(text) + 2; copies it, NUL-fills, writes the
// guard. With null: keeps the text already there and refreshes fill and guard.
// Returns the position of the text's last character (for an empty text its
// terminator, where a top-level value goes), or null when too small.
char* jsonz_init(char* buffer, size_t size, const char* text);

size_t jsonz_escapedLength(const char* text);
// Escaped length of the name + 3 (quotes and colon); 0 for no name.
size_t jsonz_memberNameLength(const char* name);
// Writes text escaped (no quotes) at out; returns the position after it.
char* jsonz_writeEscaped(char* out, const char* text);
// Opens a gap of n bytes (plus a separator where needed) at position and
// returns where the item must be written, or null when there is no room.
// A closing bracket at position must belong to a container of the text: its
// opening bracket ends the backward look for an empty container.
char* jsonz_makeRoom(char* position, size_t n);

// Plain writers: name may be null (array element or top-level value).
// Return the position after the item, or null (text unchanged).
char* jsonz_addString(char* position, const char* name, const char* value);
char* jsonz_addRaw(char* position, const char* name, const char* raw);
char* jsonz_addBool(char* position, const char* name, bool value);
char* jsonz_addInt32(char* position, const char* name, int32_t value);
char* jsonz_addUInt32(char* position, const char* name, uint32_t value);
char* jsonz_addInt64(char* position, const char* name, int64_t value);
char* jsonz_addUInt64(char* position, const char* name, uint64_t value);
// Return the position after the new empty container.
char* jsonz_beginObject(char* position, const char* name);
char* jsonz_beginArray(char* position, const char* name);

// Growing writers: on a full buffer call the context's grow callback and
// retry. The begin writers return the new container's closing bracket.
// A null value, or a raw text holding a NUL, fails at once without growing;
// a standard string's embedded NUL is written as \u0000.
char* jsonz_addStringGrow(char* position, const char* name, const char* value,
                          const JsonzGrowContext& grow);
char* jsonz_addStdStringGrow(char* position, const char* name, const std::string& value,
                             const JsonzGrowContext& grow);
char* jsonz_addRawGrow(char* position, const char* name, const std::string& raw,
                       const JsonzGrowContext& grow);
char* jsonz_addBoolGrow(char* position, const char* name, bool value, const JsonzGrowContext& grow);
char* jsonz_addInt32Grow(char* position, const char* name, int32_t value,
                         const JsonzGrowContext& grow);
char* jsonz_addUInt32Grow(char* position, const char* name, uint32_t value,
                          const JsonzGrowContext& grow);
char* jsonz_addInt64Grow(char* position, const char* name, int64_t value,
                         const JsonzGrowContext& grow);
char* jsonz_addUInt64Grow(char* position, const char* name, uint64_t value,
                          const JsonzGrowContext& grow);
char* jsonz_beginObjectGrow(char* position, const char* name, const JsonzGrowContext& grow);
char* jsonz_beginArrayGrow(char* position, const char* name, const JsonzGrowContext& grow);

// Leaves the container whose closing bracket position points at.
char* jsonz_end(char* position);

// ---- reader -----------------------------------------------------------------

enum JsonzType : int32_t {
  jsonz_typeError = 0,
  jsonz_typeNull = 1,
  jsonz_typeBool = 2,
  jsonz_typeNumber = 3,
  jsonz_typeString = 4,
  jsonz_typeArray = 5,
  jsonz_typeObject = 6,
};

enum JsonzError : uint64_t {
  jsonz_errorValueExpected = 1,
  jsonz_errorDoubleQuoteExpected = 2,
  jsonz_errorCurlyBracketExpected = 3,
  jsonz_errorSquareBracketExpected = 4,
  jsonz_errorColonExpected = 5,
  jsonz_errorCommaExpected = 6,
  jsonz_errorInvalidStringSequence = 7,
  jsonz_errorTrailingComma = 8,
};

struct JsonzToken {
  int32_t type;       // a JsonzType
  const char* start;  // string: after the opening quote; number, array, object: first char;
                      // error: where it lies; bool: (const char*)1 or 0
  uint64_t length;    // string: bytes between the quotes; number: characters; error: code;
                      // parsed array or object: bytes through its closing bracket (0 peeked)
  bool hasFraction;   // number: has a fraction or exponent
};

// Arrays and objects nested deeper than 512 levels are refused with the
// bracket's error code at the first bracket too deep.
const char* jsonz_parseValue(const char* position, JsonzToken* token);
const char* jsonz_peekValue(const char* position, JsonzToken* token);
const char* jsonz_findEndOfCompound(const char* position);
const char* jsonz_findMember(const char* position, const char* name);
const char* jsonz_firstMember(const char* position, JsonzToken* key, bool* more);
const char* jsonz_nextMember(const char* position, JsonzToken* key, bool* more);
const char* jsonz_firstElement(const char* position);
const char* jsonz_nextElement(const char* position);
// A null default has length 0.
const char* jsonz_getString(const char* position, const char* defaultValue, uint64_t* length,
                            const char** after);
int32_t jsonz_getInt32(const char* position, int32_t defaultValue, const char** after);
// Number tokens of at most 63 characters. An integer is read in base 10 and
// must fit the target (a negative one fits no unsigned target); a fraction or
// exponent is truncated toward zero and must be finite and in range.
bool jsonz_tokenToUInt64(const JsonzToken& token, uint64_t* out);
bool jsonz_tokenToUInt32(const JsonzToken& token, uint32_t* out);
bool jsonz_tokenToInt32(const JsonzToken& token, int32_t* out);
bool jsonz_compareString(const char* text, const char* start, uint64_t length);
// out must hold length + 1 bytes; returns out, or null on a malformed escape.
char* jsonz_unescape(const char* start, uint64_t length, char* out);

// Writers locate insertion points in their own mutable buffers.
inline char* jsonz_findEndOfCompound(char* position) {
  return const_cast<char*>(jsonz_findEndOfCompound(static_cast<const char*>(position)));
}
inline char* jsonz_findMember(char* position, const char* name) {
  return const_cast<char*>(jsonz_findMember(static_cast<const char*>(position), name));
}
