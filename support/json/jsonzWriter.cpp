// In-place JSON writer: every item is inserted with one move of the text's
// tail; the guard byte bounds the free room, so no size is ever passed.
//
// Cost of an insert: one pass over the item's own bytes to size it, one
// copy to write it, one strlen and one move of the tail behind the position,
// and a look at as many free bytes as the item needs. Nothing depends on the
// size of the buffer; of the text before the position only the blanks right
// before a closing bracket are looked at.
#include "json/jsonz.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

const char kHexDigits[] = "0123456789abcdef";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// How each byte is written inside a string: 0 as it is, 'u' as \u00XX, any
// other letter as a backslash and that letter.
struct EscapeTable {
  char letter[256];
  constexpr EscapeTable() : letter() {
    for (int c = 0; c < 0x20; ++c) letter[c] = 'u';
    letter[0x7F] = 'u';
    letter[static_cast<unsigned char>('\b')] = 'b';
    letter[static_cast<unsigned char>('\t')] = 't';
    letter[static_cast<unsigned char>('\n')] = 'n';
    letter[static_cast<unsigned char>('\f')] = 'f';
    letter[static_cast<unsigned char>('\r')] = 'r';
    letter[static_cast<unsigned char>('"')] = '"';
    letter[static_cast<unsigned char>('\\')] = '\\';
  }
};
constexpr EscapeTable kEscape;

char escapeLetter(char c) { return kEscape.letter[static_cast<unsigned char>(c)]; }

// Bytes an escape adds to the one it replaces.
size_t escapeGrowth(char c) { return escapeLetter(c) == 'u' ? 5 : 1; }

#if defined(__SSE2__)
// One bit per byte of the 16 at text that needs escaping.
unsigned specialBytes(const char* text) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
  const __m128i special = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F)), control));
  return static_cast<unsigned>(_mm_movemask_epi8(special));
}
#endif

// Number of leading bytes of text that are written as they are. Names and
// values are mostly free of escapes, so this usually covers the whole text.
size_t plainPrefix(const char* text, size_t length) {
  size_t i = 0;
#if defined(__SSE2__)
  if (length >= 16) {
    for (; i + 16 <= length; i += 16) {
      if (const unsigned mask = specialBytes(text + i)) return i + __builtin_ctz(mask);
    }
    if (i == length) return length;
    // The last block overlaps bytes already found plain, whose bits are clear.
    const size_t last = length - 16;
    const unsigned mask = specialBytes(text + last);
    return mask ? last + __builtin_ctz(mask) : length;
  }
#endif
  for (; i + 4 <= length; i += 4) {
    if (escapeLetter(text[i])) return i;
    if (escapeLetter(text[i + 1])) return i + 1;
    if (escapeLetter(text[i + 2])) return i + 2;
    if (escapeLetter(text[i + 3])) return i + 3;
  }
  while (i < length && !escapeLetter(text[i])) ++i;
  return i;
}

size_t escapedLength(const char* text, size_t length) {
  size_t total = length;
  for (size_t i = plainPrefix(text, length); i < length;) {
    total += escapeGrowth(text[i]);
    ++i;
    i += plainPrefix(text + i, length - i);
  }
  return total;
}

char* writeEscapedByte(char* out, unsigned char c) {
  const char letter = kEscape.letter[c];
  *out++ = '\\';
  *out++ = letter;
  if (letter == 'u') {
    *out++ = '0';
    *out++ = '0';
    *out++ = kHexDigits[c >> 4];
    *out++ = kHexDigits[c & 0xF];
  }
  return out;
}

char* writeEscaped(char* out, const char* text, size_t length) {
  for (size_t i = 0;;) {
    const size_t run = plainPrefix(text + i, length - i);
    memcpy(out, text + i, run);
    out += run;
    i += run;
    if (i == length) return out;
    out = writeEscapedByte(out, static_cast<unsigned char>(text[i]));
    ++i;
  }
}

// A text to be written escaped, sized once: every attempt of a growing
// writer reuses the sizes.
struct EscapedText {
  EscapedText(const char* text_, size_t length_)
      : text(text_), length(length_), escaped(escapedLength(text_, length_)) {}

  char* write(char* out) const {
    // Without escapes the escaped text is the text itself.
    if (escaped == length) {
      memcpy(out, text, length);
      return out + length;
    }
    return writeEscaped(out, text, length);
  }

  const char* text;
  size_t length;
  size_t escaped;
};

// An item's member name, or none.
struct Name {
  explicit Name(const char* name) : text(name ? name : "", name ? strlen(name) : 0), given(name) {}

  // The quotes and the colon.
  size_t room() const { return given ? text.escaped + 3 : 0; }

  char* write(char* out) const {
    if (!given) return out;
    *out++ = '"';
    out = text.write(out);
    *out++ = '"';
    *out++ = ':';
    return out;
  }

  EscapedText text;
  bool given;
};

// True when the n bytes after the terminator are free room. The guard is the
// first byte after the text that is not NUL, so the look stops at it and
// never reads past the buffer.
bool roomAfter(const char* terminator, size_t n) {
  const char* p = terminator + 1;
  for (; n >= 4; n -= 4, p += 4) {
    if (p[0] || p[1] || p[2] || p[3]) return false;
  }
  for (; n; --n, ++p) {
    if (*p) return false;
  }
  return true;
}

// Inserts name (if any) and the bytes of an already formed value.
char* addFormed(char* position, const Name& name, const char* value, size_t length) {
  if (!position) return nullptr;
  char* out = jsonz_makeRoom(position, name.room() + length);
  if (!out) return nullptr;
  out = name.write(out);
  memcpy(out, value, length);
  return out + length;
}

char* addEscapedString(char* position, const Name& name, const EscapedText& value) {
  if (!position) return nullptr;
  char* out = jsonz_makeRoom(position, name.room() + value.escaped + 2);
  if (!out) return nullptr;
  out = name.write(out);
  *out++ = '"';
  out = value.write(out);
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

// The decimal digits of a number, as "%i", "%u", "%li" and "%lu" print it.
class Decimal {
 public:
  explicit Decimal(uint64_t magnitude, bool negative = false) {
    char* p = text_ + sizeof text_;
    do {
      *--p = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude);
    if (negative) *--p = '-';
    start_ = p;
  }
  static Decimal ofSigned(int64_t value) {
    // The magnitude of the most negative value only fits unsigned.
    const uint64_t magnitude =
        value < 0 ? ~static_cast<uint64_t>(value) + 1 : static_cast<uint64_t>(value);
    return Decimal(magnitude, value < 0);
  }

  const char* data() const { return start_; }
  size_t size() const { return static_cast<size_t>(text_ + sizeof text_ - start_); }

 private:
  char text_[24];
  const char* start_;
};

char* addDecimal(char* position, const Name& name, const Decimal& number) {
  return addFormed(position, name, number.data(), number.size());
}

const char* boolText(bool value) { return value ? "true" : "false"; }
size_t boolLength(bool value) { return value ? 4 : 5; }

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

size_t jsonz_memberNameLength(const char* name) { return Name(name).room(); }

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

  const size_t tail = strlen(p);
  if (!roomAfter(p + tail, n)) return nullptr;
  memmove(p + n, p, tail + 1);
  if (separatorAfter) {
    p[n - 1] = ',';
  } else if (separatorBefore) {
    *p++ = ',';
  }
  return p;
}

char* jsonz_addString(char* position, const char* name, const char* value) {
  if (!position || !value) return nullptr;
  return addEscapedString(position, Name(name), EscapedText(value, strlen(value)));
}

char* jsonz_addRaw(char* position, const char* name, const char* raw) {
  if (!position || !raw) return nullptr;
  return addFormed(position, Name(name), raw, strlen(raw));
}

char* jsonz_addBool(char* position, const char* name, bool value) {
  if (!position) return nullptr;
  return addFormed(position, Name(name), boolText(value), boolLength(value));
}

char* jsonz_addInt32(char* position, const char* name, int32_t value) {
  if (!position) return nullptr;
  return addDecimal(position, Name(name), Decimal::ofSigned(value));
}

char* jsonz_addUInt32(char* position, const char* name, uint32_t value) {
  if (!position) return nullptr;
  return addDecimal(position, Name(name), Decimal(value));
}

char* jsonz_addInt64(char* position, const char* name, int64_t value) {
  if (!position) return nullptr;
  return addDecimal(position, Name(name), Decimal::ofSigned(value));
}

char* jsonz_addUInt64(char* position, const char* name, uint64_t value) {
  if (!position) return nullptr;
  return addDecimal(position, Name(name), Decimal(value));
}

char* jsonz_beginObject(char* position, const char* name) {
  if (!position) return nullptr;
  return addFormed(position, Name(name), "{}", 2);
}

char* jsonz_beginArray(char* position, const char* name) {
  if (!position) return nullptr;
  return addFormed(position, Name(name), "[]", 2);
}

namespace {

// The growing writers size name and value once, before the first attempt.
template <typename Write>
char* growFormed(char* position, const char* name, const JsonzGrowContext& grow, Write write) {
  if (!position) return nullptr;
  const Name member(name);
  return retryGrowing(position, grow, [&](char* p) { return write(p, member); });
}

char* growDecimal(char* position, const char* name, const Decimal& number,
                  const JsonzGrowContext& grow) {
  return growFormed(position, name, grow,
                    [&](char* p, const Name& member) { return addDecimal(p, member, number); });
}

char* growString(char* position, const char* name, const char* value, size_t length,
                 const JsonzGrowContext& grow) {
  if (!position) return nullptr;
  const EscapedText text(value, length);
  return growFormed(position, name, grow,
                    [&](char* p, const Name& member) { return addEscapedString(p, member, text); });
}

}  // namespace

char* jsonz_addStringGrow(char* position, const char* name, const char* value,
                          const JsonzGrowContext& grow) {
  // A missing value can never be written, so growing for it would never end.
  if (!value) return nullptr;
  return growString(position, name, value, strlen(value), grow);
}

char* jsonz_addStdStringGrow(char* position, const char* name, const std::string& value,
                             const JsonzGrowContext& grow) {
  // The whole string is written: an embedded NUL becomes \u0000 rather than
  // cutting the value short or breaking the buffer's NUL fill.
  return growString(position, name, value.data(), value.size(), grow);
}

char* jsonz_addRawGrow(char* position, const char* name, const std::string& raw,
                       const JsonzGrowContext& grow) {
  // An embedded NUL is never JSON and would end the text inside the item.
  if (raw.find('\0') != std::string::npos) return nullptr;
  return growFormed(position, name, grow, [&](char* p, const Name& member) {
    return addFormed(p, member, raw.data(), raw.size());
  });
}

char* jsonz_addBoolGrow(char* position, const char* name, bool value,
                        const JsonzGrowContext& grow) {
  return growFormed(position, name, grow, [&](char* p, const Name& member) {
    return addFormed(p, member, boolText(value), boolLength(value));
  });
}

char* jsonz_addInt32Grow(char* position, const char* name, int32_t value,
                         const JsonzGrowContext& grow) {
  return growDecimal(position, name, Decimal::ofSigned(value), grow);
}

char* jsonz_addUInt32Grow(char* position, const char* name, uint32_t value,
                          const JsonzGrowContext& grow) {
  return growDecimal(position, name, Decimal(value), grow);
}

char* jsonz_addInt64Grow(char* position, const char* name, int64_t value,
                         const JsonzGrowContext& grow) {
  return growDecimal(position, name, Decimal::ofSigned(value), grow);
}

char* jsonz_addUInt64Grow(char* position, const char* name, uint64_t value,
                          const JsonzGrowContext& grow) {
  return growDecimal(position, name, Decimal(value), grow);
}

char* jsonz_beginObjectGrow(char* position, const char* name, const JsonzGrowContext& grow) {
  char* after = growFormed(position, name, grow, [&](char* p, const Name& member) {
    return addFormed(p, member, "{}", 2);
  });
  return after ? after - 1 : nullptr;
}

char* jsonz_beginArrayGrow(char* position, const char* name, const JsonzGrowContext& grow) {
  char* after = growFormed(position, name, grow, [&](char* p, const Name& member) {
    return addFormed(p, member, "[]", 2);
  });
  return after ? after - 1 : nullptr;
}

char* jsonz_end(char* position) { return position ? position + 1 : nullptr; }
