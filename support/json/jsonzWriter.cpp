// In-place JSON writer: every item is inserted with one move of the text's
// tail; the guard byte bounds the free room, so no size is ever passed.
#include "json/jsonz.h"

#include <cstdio>
#include <cstring>

namespace {

const char kHexDigits[] = "0123456789abcdef";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Two-character escapes; 0 where the byte has none.
char shortEscape(unsigned char c) {
  switch (c) {
    case '\b':
      return 'b';
    case '\t':
      return 't';
    case '\n':
      return 'n';
    case '\f':
      return 'f';
    case '\r':
      return 'r';
    case '"':
      return '"';
    case '\\':
      return '\\';
    default:
      return 0;
  }
}

size_t escapedLength(const char* text, size_t length) {
  size_t total = 0;
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (shortEscape(c)) {
      total += 2;
    } else if (c < 0x20 || c == 0x7F) {
      total += 6;
    } else {
      total += 1;
    }
  }
  return total;
}

char* writeEscaped(char* out, const char* text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (char e = shortEscape(c)) {
      *out++ = '\\';
      *out++ = e;
    } else if (c < 0x20 || c == 0x7F) {
      *out++ = '\\';
      *out++ = 'u';
      *out++ = '0';
      *out++ = '0';
      *out++ = kHexDigits[c >> 4];
      *out++ = kHexDigits[c & 0xF];
    } else {
      *out++ = static_cast<char>(c);
    }
  }
  return out;
}

char* writeName(char* out, const char* name) {
  if (!name) return out;
  *out++ = '"';
  out = writeEscaped(out, name, strlen(name));
  *out++ = '"';
  *out++ = ':';
  return out;
}

// Inserts name (if any) and the bytes of an already formed value.
char* addFormed(char* position, const char* name, const char* value, size_t length) {
  if (!position) return nullptr;
  char* out = jsonz_makeRoom(position, jsonz_memberNameLength(name) + length);
  if (!out) return nullptr;
  out = writeName(out, name);
  memcpy(out, value, length);
  return out + length;
}

char* addEscapedString(char* position, const char* name, const char* value, size_t length) {
  if (!position || !value) return nullptr;
  char* out =
      jsonz_makeRoom(position, jsonz_memberNameLength(name) + escapedLength(value, length) + 2);
  if (!out) return nullptr;
  out = writeName(out, name);
  *out++ = '"';
  out = writeEscaped(out, value, length);
  *out++ = '"';
  return out;
}

template <typename Write>
char* retryGrowing(char* position, const JsonzGrowContext& grow, Write write) {
  if (!position) return nullptr;
  if (char* result = write(position)) return result;
  while (grow.grow) {
    position = grow.grow(position, grow.context);
    if (!position) return nullptr;
    if (char* result = write(position)) return result;
  }
  return nullptr;
}

}  // namespace

char* jsonz_init(char* buffer, size_t size, const char* text) {
  if (!buffer || size < 2) return nullptr;
  size_t length;
  if (text) {
    length = strlen(text);
    if (length > size - 2) return nullptr;
    memmove(buffer, text, length);
  } else {
    // A text that reaches the guard's byte has no terminator of its own.
    length = strnlen(buffer, size - 1);
    if (length > size - 2) return nullptr;
  }
  memset(buffer + length, 0, size - 1 - length);
  buffer[size - 1] = kJsonzGuard;
  // An empty text has no last character; its terminator is where items go.
  return length ? buffer + length - 1 : buffer;
}

size_t jsonz_escapedLength(const char* text) {
  return text ? escapedLength(text, strlen(text)) : 0;
}

size_t jsonz_memberNameLength(const char* name) { return name ? jsonz_escapedLength(name) + 3 : 0; }

char* jsonz_writeEscaped(char* out, const char* text) {
  if (!out || !text) return out;
  return writeEscaped(out, text, strlen(text));
}

char* jsonz_makeRoom(char* position, size_t n) {
  if (!position) return nullptr;
  char* p = position;
  bool separatorAfter = false;
  bool separatorBefore = false;
  if (*p == '{' || *p == '[') {
    char close = *p == '{' ? '}' : ']';
    ++p;
    const char* q = p;
    while (isBlank(*q)) ++q;
    separatorAfter = *q != close;
  } else if (*p == '}' || *p == ']') {
    char open = *p == '}' ? '{' : '[';
    // The caller's closing bracket belongs to a container in this text, so
    // its opening bracket stops the walk before the start of the buffer.
    const char* q = p - 1;
    while (isBlank(*q)) --q;
    separatorBefore = *q != open;
  } else if (*p != '\0') {
    separatorBefore = true;
  }
  if (separatorAfter || separatorBefore) {
    if (n == SIZE_MAX) return nullptr;
    ++n;
  }

  char* terminator = p + strlen(p);
  // The free room ends at the guard, the first non-NUL byte after the text.
  for (size_t i = 1; i <= n; ++i) {
    if (terminator[i] != '\0') return nullptr;
  }
  memmove(p + n, p, static_cast<size_t>(terminator - p) + 1);
  if (separatorAfter) {
    p[n - 1] = ',';
  } else if (separatorBefore) {
    *p++ = ',';
  }
  return p;
}

char* jsonz_addString(char* position, const char* name, const char* value) {
  return value ? addEscapedString(position, name, value, strlen(value)) : nullptr;
}

char* jsonz_addRaw(char* position, const char* name, const char* raw) {
  return raw ? addFormed(position, name, raw, strlen(raw)) : nullptr;
}

char* jsonz_addBool(char* position, const char* name, bool value) {
  return value ? addFormed(position, name, "true", 4) : addFormed(position, name, "false", 5);
}

namespace {

template <typename T>
char* addNumber(char* position, const char* name, const char* format, T value) {
  char text[64];
  int length = snprintf(text, sizeof text, format, value);
  if (length < 0 || static_cast<size_t>(length) >= sizeof text) return nullptr;
  return addFormed(position, name, text, static_cast<size_t>(length));
}

}  // namespace

char* jsonz_addInt32(char* position, const char* name, int32_t value) {
  return addNumber(position, name, "%i", static_cast<int>(value));
}

char* jsonz_addUInt32(char* position, const char* name, uint32_t value) {
  return addNumber(position, name, "%u", static_cast<unsigned>(value));
}

char* jsonz_addInt64(char* position, const char* name, int64_t value) {
  return addNumber(position, name, "%li", static_cast<long>(value));
}

char* jsonz_addUInt64(char* position, const char* name, uint64_t value) {
  return addNumber(position, name, "%lu", static_cast<unsigned long>(value));
}

char* jsonz_beginObject(char* position, const char* name) {
  return addFormed(position, name, "{}", 2);
}

char* jsonz_beginArray(char* position, const char* name) {
  return addFormed(position, name, "[]", 2);
}

char* jsonz_addStringGrow(char* position, const char* name, const char* value,
                          const JsonzGrowContext& grow) {
  // A missing value can never be written, so growing for it would never end.
  if (!value) return nullptr;
  return retryGrowing(position, grow, [&](char* p) { return jsonz_addString(p, name, value); });
}

char* jsonz_addStdStringGrow(char* position, const char* name, const std::string& value,
                             const JsonzGrowContext& grow) {
  // The whole string is written: an embedded NUL becomes \u0000 rather than
  // cutting the value short or breaking the buffer's NUL fill.
  return retryGrowing(position, grow, [&](char* p) {
    return addEscapedString(p, name, value.data(), value.size());
  });
}

char* jsonz_addRawGrow(char* position, const char* name, const std::string& raw,
                       const JsonzGrowContext& grow) {
  // An embedded NUL is never JSON and would end the text inside the item.
  if (raw.find('\0') != std::string::npos) return nullptr;
  return retryGrowing(position, grow,
                      [&](char* p) { return addFormed(p, name, raw.data(), raw.size()); });
}

char* jsonz_addBoolGrow(char* position, const char* name, bool value,
                        const JsonzGrowContext& grow) {
  return retryGrowing(position, grow, [&](char* p) { return jsonz_addBool(p, name, value); });
}

char* jsonz_addInt32Grow(char* position, const char* name, int32_t value,
                         const JsonzGrowContext& grow) {
  return retryGrowing(position, grow, [&](char* p) { return jsonz_addInt32(p, name, value); });
}

char* jsonz_addUInt32Grow(char* position, const char* name, uint32_t value,
                          const JsonzGrowContext& grow) {
  return retryGrowing(position, grow, [&](char* p) { return jsonz_addUInt32(p, name, value); });
}

char* jsonz_addInt64Grow(char* position, const char* name, int64_t value,
                         const JsonzGrowContext& grow) {
  return retryGrowing(position, grow, [&](char* p) { return jsonz_addInt64(p, name, value); });
}

char* jsonz_addUInt64Grow(char* position, const char* name, uint64_t value,
                          const JsonzGrowContext& grow) {
  return retryGrowing(position, grow, [&](char* p) { return jsonz_addUInt64(p, name, value); });
}

char* jsonz_beginObjectGrow(char* position, const char* name, const JsonzGrowContext& grow) {
  char* after = retryGrowing(position, grow, [&](char* p) { return jsonz_beginObject(p, name); });
  return after ? after - 1 : nullptr;
}

char* jsonz_beginArrayGrow(char* position, const char* name, const JsonzGrowContext& grow) {
  char* after = retryGrowing(position, grow, [&](char* p) { return jsonz_beginArray(p, name); });
  return after ? after - 1 : nullptr;
}

char* jsonz_end(char* position) { return position ? position + 1 : nullptr; }
