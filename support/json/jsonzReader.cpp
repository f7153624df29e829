// Non-allocating JSON reader working on NUL-terminated text in place.
#include "json/jsonz.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Deeper nesting is refused so that hostile text cannot exhaust the stack of
// a pool thread; no payload of the system comes anywhere near it.
constexpr int kMaxDepth = 512;

// Most bytes lie above the blank, so one comparison settles them.
bool isBlank(char c) {
  // The terminator is no blank, so a blank-skipping loop stops on it. The cast keeps bytes above
  // 0x7F from comparing as negative where char is signed.
  return static_cast<unsigned char>(c) <= ' ' && (c == ' ' || c == '\t' || c == '\r' || c == '\n');
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }

const char* skipBlanks(const char* p) {
  while (isBlank(*p)) ++p;
  return p;
}

// Bytes that end a run of plain string bytes: the quote, the backslash and
// every byte below 0x20, the terminator included.
struct StringStopTable {
  // One entry for each possible byte, so a lookup through unsigned char needs no range check.
  bool stop[256];
  constexpr StringStopTable() : stop() {
    for (int c = 0; c < 0x20; ++c) stop[c] = true;
    stop[static_cast<unsigned char>('"')] = true;
    stop[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr StringStopTable kStringStop;

bool stopsString(char c) { return kStringStop.stop[static_cast<unsigned char>(c)]; }

// Four bytes a step; each is looked at only after the one before it proved
// not to be the terminator, so nothing past the text is read.
const char* skipPlainStringBytes(const char* p) {
  for (;; p += 4) {
    if (stopsString(p[0])) return p;
    if (stopsString(p[1])) return p + 1;
    if (stopsString(p[2])) return p + 2;
    if (stopsString(p[3])) return p + 3;
  }
}

// Gives -1 for anything that is not a hex digit, the terminator included, so a digit loop that
// stops on -1 does not run past the end of the text.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The furthest error of a parse; among equally far ones the first recorded.
struct ErrorRecord {
  const char* position = nullptr;
  // Zero means nothing is recorded yet, which works because the JsonzError codes start at 1.
  uint64_t code = 0;

  void record(const char* at, uint64_t errorCode) {
    // In "[1,]" the number records code 2 at offset 1, then the bracket after the comma records
    // code 8 at offset 3. The later position wins, so the caller sees the trailing comma.
    if (code == 0 || at > position) {
      position = at;
      code = errorCode;
    }
  }
};

// Recursive descent over the text: value() hands containers to object() and array(), which call
// value() again with depth + 1. Each parser returns the position just after what it read, or null
// on failure. The nested calls share one ErrorRecord, so a Parser serves a single parse. number()
// and literal() record nothing themselves; value() has recorded an error at their start before it
// calls them.
class Parser {
 public:
  // depth is the number of containers around the value, 0 at the top.
  const char* value(const char* p, JsonzToken* token, bool peek, int depth);
  const char* string(const char* p, JsonzToken* token);
  const char* object(const char* p, int depth);
  const char* array(const char* p, int depth);

  ErrorRecord error;

 private:
  static const char* number(const char* p, JsonzToken* token);
  static const char* literal(const char* p, const char* word);
};

// Checks the syntax and leaves the escapes undecoded, so the length counts raw bytes: a quoted a\n
// (backslash and letter) has length 3. Surrogate pairs are not checked here but in Unescaper.
const char* Parser::string(const char* p, JsonzToken* token) {
  if (*p != '"') {
    error.record(p, jsonz_errorDoubleQuoteExpected);
    return nullptr;
  }
  const char* start = ++p;
  for (;;) {
    p = skipPlainStringBytes(p);
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') break;
    // An unterminated string ends here on the terminator. A raw control character, such as an
    // unescaped line break, is refused the same way.
    if (c < 0x20) {
      error.record(p, jsonz_errorDoubleQuoteExpected);
      return nullptr;
    }
    if (c == '\\') {
      ++p;
      switch (*p) {
        case '"':
        case '/':
        case '\\':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          break;
        case 'u':
          // Each digit is tested before the next byte is read, so a text that ends inside the
          // escape stops the loop. Afterwards p is on the fourth digit, and the common step below
          // moves past it.
          for (int i = 0; i < 4; ++i) {
            if (hexValue(*++p) < 0) {
              error.record(p, jsonz_errorInvalidStringSequence);
              return nullptr;
            }
          }
          break;
        default:
          error.record(p, jsonz_errorInvalidStringSequence);
          return nullptr;
      }
    }
    ++p;
  }
  if (token) {
    token->type = jsonz_typeString;
    token->start = start;
    token->length = static_cast<uint64_t>(p - start);
    token->hasFraction = false;
  }
  return p + 1;
}

// Marks the extent of the number without converting it; the jsonz_tokenTo functions do that later.
// An exponent sets the fraction flag as well, so 1e3 is converted through a double and not by the
// integer path.
const char* Parser::number(const char* p, JsonzToken* token) {
  const char* start = p;
  if (!isDigit(*p) && *p != '-') return nullptr;
  ++p;
  while (isDigit(*p)) ++p;
  bool fraction = false;
  if (*p == '.') {
    fraction = true;
    ++p;
    while (isDigit(*p)) ++p;
  }
  if (*p == 'e' || *p == 'E') {
    fraction = true;
    ++p;
    // The byte after the e must be a sign or a digit, and the next step consumes it unseen. The
    // failure is reported at the start of the number, where value() recorded its error.
    if (*p != '+' && *p != '-' && !isDigit(*p)) return nullptr;
    ++p;
    while (isDigit(*p)) ++p;
  }
  if (token) {
    token->type = jsonz_typeNumber;
    token->start = start;
    token->length = static_cast<uint64_t>(p - start);
    token->hasFraction = fraction;
  }
  return p;
}

// Compares just the word itself. What follows is the caller's concern: in "[truex]" the literal
// matches and array() then misses a comma at the x.
const char* Parser::literal(const char* p, const char* word) {
  for (; *word; ++word, ++p) {
    if (*p != *word) return nullptr;
  }
  return p;
}

const char* Parser::object(const char* p, int depth) {
  if (*p != '{') {
    error.record(p, jsonz_errorCurlyBracketExpected);
    return nullptr;
  }
  p = skipBlanks(p + 1);
  if (*p == '}') return p + 1;
  for (;;) {
    // Has to come before string(): that would record its missing quote at the same position first,
    // and the first code at a position is kept. A text that breaks off is thus reported as a
    // missing curly bracket.
    if (!*p) {
      error.record(p, jsonz_errorCurlyBracketExpected);
      return nullptr;
    }
    p = string(p, nullptr);
    if (!p) return nullptr;
    p = skipBlanks(p);
    if (*p != ':') {
      // At the end of the text the missing bracket is reported, elsewhere the missing colon.
      error.record(p, *p ? jsonz_errorColonExpected : jsonz_errorCurlyBracketExpected);
      return nullptr;
    }
    p = skipBlanks(p + 1);
    // Tested before value() for the same reason: value() would record its own code at this
    // position first.
    if (!*p) {
      error.record(p, jsonz_errorCurlyBracketExpected);
      return nullptr;
    }
    p = value(p, nullptr, false, depth + 1);
    if (!p) return nullptr;
    p = skipBlanks(p);
    if (*p == '}') return p + 1;
    if (*p != ',') {
      error.record(p, *p ? jsonz_errorCommaExpected : jsonz_errorCurlyBracketExpected);
      return nullptr;
    }
    p = skipBlanks(p + 1);
    // Without this test the loop would go on to string(), which would report a missing quote
    // instead of the trailing comma.
    if (*p == '}') {
      error.record(p, jsonz_errorTrailingComma);
      return nullptr;
    }
  }
}

const char* Parser::array(const char* p, int depth) {
  if (*p != '[') {
    error.record(p, jsonz_errorSquareBracketExpected);
    return nullptr;
  }
  p = skipBlanks(p + 1);
  if (*p == ']') return p + 1;
  for (;;) {
    // As in object(), the end of the text is caught before value() can record another code at this
    // position.
    if (!*p) {
      error.record(p, jsonz_errorSquareBracketExpected);
      return nullptr;
    }
    p = value(p, nullptr, false, depth + 1);
    if (!p) return nullptr;
    p = skipBlanks(p);
    if (*p == ']') return p + 1;
    if (*p != ',') {
      error.record(p, *p ? jsonz_errorCommaExpected : jsonz_errorSquareBracketExpected);
      return nullptr;
    }
    p = skipBlanks(p + 1);
    // Must precede the next value() call, which would claim this position with its own code.
    if (*p == ']') {
      error.record(p, jsonz_errorTrailingComma);
      return nullptr;
    }
  }
}

// Skips leading blanks, so a container or number token starts exactly at its first character.
// token may be null when just the end position is wanted.
const char* Parser::value(const char* p, JsonzToken* token, bool peek, int depth) {
  p = skipBlanks(p);
  const char c = *p;
  // Each kind of value has its own first character, so only its parser is
  // tried. Where no string starts, the string parser's error at p is recorded
  // first, as trying the parsers in turn would; the others' errors at p
  // could never be kept over it.
  if (c == '"') return string(p, token);
  // The outermost container has depth 0, so 512 nested levels pass and the 513th is refused. This
  // comes before the general record below so that the bracket's code is the one kept at p. Peeking
  // does not descend and needs no limit.
  if ((c == '{' || c == '[') && depth >= kMaxDepth && !peek) {
    error.record(p, c == '{' ? jsonz_errorCurlyBracketExpected : jsonz_errorSquareBracketExpected);
    return nullptr;
  }
  // The record is made even if the value then parses well; parseTop() looks at it just when the
  // whole parse fails.
  error.record(p, jsonz_errorDoubleQuoteExpected);
  JsonzToken local;
  if (!token) token = &local;
  switch (c) {
    case '{':
    case '[': {
      token->type = c == '{' ? jsonz_typeObject : jsonz_typeArray;
      token->start = p;
      token->length = 0;
      token->hasFraction = false;
      // A peeked container returns its opening bracket, not the position after it, and its
      // contents stay unchecked. Scalars are parsed in full and return their end even when
      // peeking.
      if (peek) return p;
      const char* end = c == '{' ? object(p, depth) : array(p, depth);
      if (end) token->length = static_cast<uint64_t>(end - p);
      return end;
    }
    case 't':
    case 'f':
    case 'n': {
      const bool isTrue = c == 't';
      const char* end = literal(p, isTrue ? "true" : c == 'f' ? "false" : "null");
      if (!end) return nullptr;
      token->type = c == 'n' ? jsonz_typeNull : jsonz_typeBool;
      // For a bool, start carries the value itself as 1 or 0 and is not an address into the text;
      // do not dereference it.
      token->start = c == 'n' ? p : reinterpret_cast<const char*>(isTrue ? 1 : 0);
      token->length = static_cast<uint64_t>(end - p);
      token->hasFraction = false;
      return end;
    }
    default:
      // Any other first character, the terminator included, arrives here, and number() rejects it
      // unless it is a digit or a minus sign.
      return number(p, token);
  }
}

// Parses one value and leaves what follows it unread; a caller that wants nothing after the value
// must check from the returned position.
const char* parseTop(const char* position, JsonzToken* token, bool peek) {
  const char* end = nullptr;
  Parser parser;
  if (!position) {
    parser.error.record(position, jsonz_errorValueExpected);
  } else {
    end = parser.value(position, token, peek, 0);
  }
  // Overwrites whatever a failed parse left in the token, such as a container's type, so type,
  // position and code agree.
  if (!end && token) {
    token->type = jsonz_typeError;
    token->start = parser.error.position;
    token->length = parser.error.code;
    token->hasFraction = false;
  }
  return end;
}

// Reads the key and colon of a member; returns the position of its value.
const char* memberValue(const char* p, JsonzToken* key) {
  // The errors gathered here are dropped: the member functions built on this report failure by
  // null alone.
  Parser parser;
  JsonzToken local;
  p = parser.string(p, key ? key : &local);
  if (!p) return nullptr;
  p = skipBlanks(p);
  if (*p != ':') return nullptr;
  // The value has not been looked at yet, so this position may hold anything, even the terminator.
  return skipBlanks(p + 1);
}

// Yields the bytes of a string token with its escapes decoded, one at a time.
class Unescaper {
 public:
  // Takes the raw bytes between the quotes, which must stay in place while decoding runs. A null
  // start with length 0 is an empty string.
  Unescaper(const char* start, uint64_t length) : p_(start), end_(start + length) {}

  // Next decoded byte; false at the end of the string. malformed() tells
  // whether the end came from a bad escape.
  bool next(unsigned char* out) {
    if (pendingCount_ > pendingIndex_) {
      *out = pending_[pendingIndex_++];
      return true;
    }
    if (p_ >= end_ || done_) return false;
    unsigned char c = static_cast<unsigned char>(*p_++);
    if (c != '\\') return take(c, out);
    if (p_ >= end_) return fail();
    switch (*p_++) {
      case '"':
        return take('"', out);
      case '/':
        return take('/', out);
      case '\\':
        return take('\\', out);
      case 'b':
        return take('\b', out);
      case 'f':
        return take('\f', out);
      case 'n':
        return take('\n', out);
      case 'r':
        return take('\r', out);
      case 't':
        return take('\t', out);
      case 'u':
        break;
      default:
        return fail();
    }
    uint32_t codePoint;
    if (!hex4(&codePoint)) return fail();
    // A low surrogate is valid only as the second half of a pair, which the next branch consumes.
    if (codePoint >= 0xDC00 && codePoint <= 0xDFFF) return fail();
    if (codePoint >= 0xD800 && codePoint <= 0xDBFF) {
      uint32_t low;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return fail();
      p_ += 2;
      if (!hex4(&low) || low < 0xDC00 || low > 0xDFFF) return fail();
      codePoint = 0x10000 + (codePoint - 0xD800) * 0x400 + (low - 0xDC00);
    }
    // An escaped NUL ends the string without marking it malformed, so the text before it still
    // counts as a valid result.
    if (codePoint == 0) return take(0, out);
    // Stores the UTF-8 bytes; the first is returned now and the others by the following calls.
    encode(codePoint);
    *out = pending_[pendingIndex_++];
    return true;
  }

  bool malformed() const { return malformed_; }

 private:
  bool take(unsigned char c, unsigned char* out) {
    // A decoded NUL ends the string as a C string would.
    if (c == 0) {
      done_ = true;
      return false;
    }
    *out = c;
    return true;
  }

  bool fail() {
    malformed_ = true;
    done_ = true;
    return false;
  }

  bool hex4(uint32_t* value) {
    // The limit is the end of the token, not the terminator, so an escape cut off by the token's
    // length is not completed from the bytes behind it.
    if (end_ - p_ < 4) return false;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      int digit = hexValue(p_[i]);
      if (digit < 0) return false;
      v = v * 16 + static_cast<uint32_t>(digit);
    }
    p_ += 4;
    *value = v;
    return true;
  }

  // Writes the code point as UTF-8 and restarts the pending queue. 0x20AC takes the three-byte
  // branch and becomes E2 82 AC. Surrogates were refused or combined before, so none is encoded
  // here.
  void encode(uint32_t cp) {
    pendingIndex_ = 0;
    if (cp < 0x80) {
      pending_[0] = static_cast<unsigned char>(cp);
      pendingCount_ = 1;
    } else if (cp < 0x800) {
      pending_[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
      pending_[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
      pendingCount_ = 2;
    } else if (cp < 0x10000) {
      pending_[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
      pending_[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
      pending_[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
      pendingCount_ = 3;
    } else {
      pending_[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
      pending_[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
      pending_[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
      pending_[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
      pendingCount_ = 4;
    }
  }

  const char* p_;
  const char* end_;
  unsigned char pending_[4] = {};
  int pendingCount_ = 0;
  int pendingIndex_ = 0;
  bool done_ = false;
  bool malformed_ = false;
};

// Room for 63 characters and the terminator.
constexpr size_t kNumberBuffer = 64;

bool convertible(const JsonzToken& token) {
  return token.type == jsonz_typeNumber && token.start && token.length != 0 &&
         token.length < kNumberBuffer;
}

// Copies a number token into buffer as a C string; false when it does not fit.
bool copyNumber(const JsonzToken& token, char (&buffer)[kNumberBuffer]) {
  // The copy is needed because the number in the text is followed by more JSON, while the library
  // functions need a terminated string for the check that the whole token was consumed.
  if (!convertible(token)) return false;
  memcpy(buffer, token.start, token.length);
  buffer[token.length] = '\0';
  return true;
}

// Tickets, costs and indexes are short runs of digits whose value fits
// whatever the digits are; they need no library conversion. Anything else
// is left to the library.
bool fewDigits(const char* p, uint64_t n, uint64_t maxDigits, uint64_t* out) {
  // The digit limit rules out overflow in the loop, so there is no check there. A length of 0 is
  // refused, which covers a lone minus sign whose sign was stripped.
  if (n == 0 || n > maxDigits) return false;
  uint64_t v = 0;
  for (uint64_t i = 0; i < n; ++i) {
    // Characters below '0' wrap to a large unsigned number, so the one comparison rejects bytes on
    // both sides of the digits.
    const unsigned digit = static_cast<unsigned char>(p[i]) - static_cast<unsigned>('0');
    if (digit > 9) return false;
    v = v * 10 + digit;
  }
  *out = v;
  return true;
}

// Any 18 digits fit a signed 64-bit value, any 19 an unsigned one.
constexpr uint64_t kSignedDigits = 18;
constexpr uint64_t kUnsignedDigits = 19;

// Short numbers are converted directly, the rest by strtoll. The smallest 64-bit value has 19
// digits and so takes the library path, where its magnitude need not fit a signed type.
bool toSigned(const JsonzToken& token, long long* out) {
  if (convertible(token)) {
    const bool negative = token.start[0] == '-';
    uint64_t magnitude;
    // The flag counts as 0 or 1 and steps over the sign: "-42" passes the two digits 42, and the
    // result is negated afterwards.
    if (fewDigits(token.start + negative, token.length - negative, kSignedDigits, &magnitude)) {
      *out = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
      return true;
    }
  }
  char text[kNumberBuffer];
  if (!copyNumber(token, text)) return false;
  char* end = nullptr;
  // strtoll sets errno on a range error but does not clear it on success, so an old ERANGE would
  // reject a good number.
  errno = 0;
  long long v = strtoll(text, &end, 10);
  if (errno == ERANGE || end == text || *end != '\0') return false;
  *out = v;
  return true;
}

bool toUnsigned(const JsonzToken& token, unsigned long long* out) {
  // strtoull would wrap a negative number into the unsigned range.
  if (token.length && token.start && token.start[0] == '-') {
    // A negative number is accepted just when its value is zero, as in "-0".
    long long v;
    if (!toSigned(token, &v) || v != 0) return false;
    *out = 0;
    return true;
  }
  uint64_t digits;
  if (convertible(token) && fewDigits(token.start, token.length, kUnsignedDigits, &digits)) {
    *out = digits;
    return true;
  }
  char text[kNumberBuffer];
  if (!copyNumber(token, text)) return false;
  char* end = nullptr;
  errno = 0;
  // Twenty digits may or may not fit: 18446744073709551615 is converted, one more gives ERANGE and
  // is refused.
  unsigned long long v = strtoull(text, &end, 10);
  if (errno == ERANGE || end == text || *end != '\0') return false;
  *out = v;
  return true;
}

// A fraction or exponent token as a double, honouring the decimal point of
// the current locale as the C library's own conversion does.
bool toDouble(const JsonzToken& token, double* out) {
  char text[kNumberBuffer];
  if (!copyNumber(token, text)) return false;
  // Formatting 1.5 shows the locale's decimal sign at index 1. Under a comma locale strtod would
  // stop at the point and read 2.5e3 as 2.
  char probe[16];
  snprintf(probe, sizeof probe, "%.1f", 1.5);
  if (probe[1] == ',') {
    if (char* point = strchr(text, '.')) *point = ',';
  }
  char* end = nullptr;
  double v = strtod(text, &end);
  // An exponent too large for a double, such as 1e999, gives infinity and is refused here.
  if (end == text || !std::isfinite(v)) return false;
  *out = std::trunc(v);
  return true;
}

// Compares the already truncated value with the bounds and casts afterwards, since converting an
// out-of-range double to an integer is undefined. For int32_t, 2147483647.9 is cut to 2147483647
// and passes.
template <typename T>
bool fractionTo(const JsonzToken& token, double low, double high, T* out) {
  double v;
  // Bounds are exclusive powers of two, exact in a double.
  if (!toDouble(token, &v) || !(v > low && v < high)) return false;
  *out = static_cast<T>(v);
  return true;
}

}  // namespace

const char* jsonz_parseValue(const char* position, JsonzToken* token) {
  return parseTop(position, token, false);
}

const char* jsonz_peekValue(const char* position, JsonzToken* token) {
  return parseTop(position, token, true);
}

// Returns the closing bracket itself, not the position after it. The position must be exactly on
// the opening bracket, as blanks are not skipped. The whole container is parsed, so a malformed
// one gives null.
const char* jsonz_findEndOfCompound(const char* position) {
  if (!position) return nullptr;
  Parser parser;
  const char* end = nullptr;
  if (*position == '{') {
    end = parser.object(position, 0);
  } else if (*position == '[') {
    end = parser.array(position, 0);
  }
  return end ? end - 1 : nullptr;
}

// Returns the position of the value. With duplicate names the first match wins, and members after
// it are not checked. Nested objects are skipped as whole values, not searched.
const char* jsonz_findMember(const char* position, const char* name) {
  if (!position || !name) return nullptr;
  bool more = false;
  JsonzToken key;
  const char* p = jsonz_firstMember(position, &key, &more);
  while (p && more) {
    if (jsonz_compareString(name, key.start, key.length)) return p;
    p = jsonz_parseValue(p, nullptr);
    if (!p) return nullptr;
    p = jsonz_nextMember(p, &key, &more);
  }
  return nullptr;
}

// Three outcomes: the first value's position with more set; the position after the closing bracket
// with more false for an empty object; null with more false on failure.
const char* jsonz_firstMember(const char* position, JsonzToken* key, bool* more) {
  bool localMore;
  if (!more) more = &localMore;
  *more = false;
  if (!position) return nullptr;
  const char* p = skipBlanks(position);
  if (*p != '{') return nullptr;
  p = skipBlanks(p + 1);
  if (*p == '}') return p + 1;
  p = memberValue(p, key);
  if (p) *more = true;
  return p;
}

// Needs the position after the previous value, as jsonz_parseValue returns it. At the end of the
// object it returns the position after the bracket with more false; a trailing comma gives null,
// because no key follows.
const char* jsonz_nextMember(const char* position, JsonzToken* key, bool* more) {
  bool localMore;
  if (!more) more = &localMore;
  *more = false;
  if (!position) return nullptr;
  const char* p = skipBlanks(position);
  if (*p == '}') return p + 1;
  if (*p != ',') return nullptr;
  p = memberValue(skipBlanks(p + 1), key);
  if (p) *more = true;
  return p;
}

// An empty array and something that is no array both give null; peek at the value first if the
// difference matters.
const char* jsonz_firstElement(const char* position) {
  if (!position) return nullptr;
  const char* p = skipBlanks(position);
  if (*p != '[') return nullptr;
  p = skipBlanks(p + 1);
  return *p == ']' || *p == '\0' ? nullptr : p;
}

// Like jsonz_nextMember, continues from the end of the previous element. Null stands for the end
// of the array as well as for a missing comma.
const char* jsonz_nextElement(const char* position) {
  if (!position) return nullptr;
  const char* p = skipBlanks(position);
  if (*p != ',') return nullptr;
  p = skipBlanks(p + 1);
  return *p == ']' || *p == '\0' ? nullptr : p;
}

// The result points at the raw bytes in the text: it ends by length, not by a terminator, and its
// escapes need jsonz_unescape. A null *after tells that the default was returned.
const char* jsonz_getString(const char* position, const char* defaultValue, uint64_t* length,
                            const char** after) {
  JsonzToken token;
  const char* end = nullptr;
  if (position) {
    Parser parser;
    end = parser.string(skipBlanks(position), &token);
  }
  if (end) {
    if (length) *length = token.length;
    if (after) *after = end;
    return token.start;
  }
  if (length) *length = defaultValue ? strlen(defaultValue) : 0;
  if (after) *after = nullptr;
  return defaultValue;
}

int32_t jsonz_getInt32(const char* position, int32_t defaultValue, const char** after) {
  JsonzToken token;
  // Peeking is enough: numbers are still read to their end, while a container is refused by its
  // type without being walked.
  const char* end = jsonz_peekValue(position, &token);
  int32_t value;
  if (end && jsonz_tokenToInt32(token, &value)) {
    if (after) *after = end;
    return value;
  }
  if (after) *after = nullptr;
  return defaultValue;
}

bool jsonz_tokenToUInt64(const JsonzToken& token, uint64_t* out) {
  if (!out) return false;
  // The lower bound is exclusive, so -0.5 is cut to zero and accepted, while -1.0 is refused.
  if (token.hasFraction) return fractionTo(token, -1.0, 18446744073709551616.0, out);
  unsigned long long v;
  if (!toUnsigned(token, &v)) return false;
  *out = v;
  return true;
}

bool jsonz_tokenToUInt32(const JsonzToken& token, uint32_t* out) {
  if (!out) return false;
  if (token.hasFraction) return fractionTo(token, -1.0, 4294967296.0, out);
  unsigned long long v;
  if (!toUnsigned(token, &v) || v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool jsonz_tokenToInt32(const JsonzToken& token, int32_t* out) {
  if (!out) return false;
  // Both bounds lie one outside the int32_t range, so -2147483648.9 is still accepted as
  // -2147483648.
  if (token.hasFraction) return fractionTo(token, -2147483649.0, 2147483648.0, out);
  long long v;
  if (!toSigned(token, &v) || v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

// Compares plain text with a token's decoded content. The name a/b matches a token spelled a\/b:
// the first byte is compared directly, the rest through Unescaper.
bool jsonz_compareString(const char* text, const char* start, uint64_t length) {
  if (!text || (!start && length)) return false;
  // Up to the first escape (or NUL) the token's bytes are the string's own.
  uint64_t plain = 0;
  for (; plain < length; ++plain) {
    const char c = start[plain];
    if (c == '\\' || c == '\0') break;
    if (text[plain] != c) return false;
  }
  if (plain == length) return text[plain] == '\0';
  // The plain bytes matched one for one, so text and token move on by the same amount.
  text += plain;
  Unescaper bytes(start + plain, length - plain);
  unsigned char c;
  while (bytes.next(&c)) {
    if (*text == '\0' || static_cast<unsigned char>(*text) != c) return false;
    ++text;
  }
  // Both sides must end together, and a malformed escape makes the strings unequal even if the
  // part before it matched.
  return !bytes.malformed() && *text == '\0';
}

char* jsonz_unescape(const char* start, uint64_t length, char* out) {
  if (!out) return nullptr;
  *out = '\0';
  if (!start && length) return nullptr;
  Unescaper bytes(start, length);
  char* w = out;
  unsigned char c;
  while (bytes.next(&c)) *w++ = static_cast<char>(c);
  *w = '\0';
  // On a malformed escape out still holds the terminated part decoded before it; the null result
  // is what marks the failure.
  return bytes.malformed() ? nullptr : out;
}
