// Feeds arbitrary bytes to the reader, and lets the same bytes drive a
// sequence of writer insertions whose result the reader must accept. Every
// insertion is also checked byte for byte against a plain model of the
// writer: the escaping and number rules, the separator rule and the room rule.
#include "json/jsonz.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Aborts in every build, where an assert would vanish under NDEBUG; the crash is what makes the
// fuzzer keep the input.
void check(bool condition) {
  if (!condition) abort();
}

// An integer token holds decimal digits after an optional minus; its value is
// what the C library reads from it, within the target's range.
void checkIntegerConversion(const JsonzToken& token) {
  // Tokens left out here have still been through the three conversions in convertNumber, just
  // without a comparison of the results.
  if (token.hasFraction || token.length == 0 || token.length >= 64) return;
  const std::string text(token.start, token.length);
  // The C library sets errno on overflow but does not clear it on success, so it is reset before
  // each call.
  errno = 0;
  char* end = nullptr;
  const long long wide = strtoll(text.c_str(), &end, 10);
  const bool signedOk = errno != ERANGE && end != text.c_str() && *end == '\0';
  errno = 0;
  const unsigned long long wideUnsigned = strtoull(text.c_str(), &end, 10);
  // strtoull accepts a minus and negates, turning "-1" into UINT64_MAX. A negative token therefore
  // counts as unsigned only if its signed value is zero, as for "-0".
  const bool unsignedOk = text[0] == '-' ? signedOk && wide == 0
                                         : errno != ERANGE && end != text.c_str() && *end == '\0';
  // The targets start at 1 so that a conversion that reports success for "0" or "-0" without
  // storing anything is caught.
  uint64_t u64 = 1;
  uint32_t u32 = 1;
  int32_t i32 = 1;
  check(jsonz_tokenToUInt64(token, &u64) == unsignedOk);
  if (unsignedOk) check(u64 == (text[0] == '-' ? 0 : wideUnsigned));
  // "-0" passes by its sign, since unsignedOk already proved it zero; 4294967295 fits and
  // 4294967296 does not.
  const bool fits32 = unsignedOk && (text[0] == '-' || wideUnsigned <= UINT32_MAX);
  check(jsonz_tokenToUInt32(token, &u32) == fits32);
  if (fits32) check(u32 == (text[0] == '-' ? 0 : wideUnsigned));
  const bool fitsI32 = signedOk && wide >= INT32_MIN && wide <= INT32_MAX;
  check(jsonz_tokenToInt32(token, &i32) == fitsI32);
  if (fitsI32) check(i32 == wide);
}

// Runs the conversions on any number token, fractions and very long ones included, and ignores the
// results; the comparison with the C library follows for the tokens it can judge.
void convertNumber(const JsonzToken& token) {
  uint64_t u64;
  uint32_t u32;
  int32_t i32;
  jsonz_tokenToUInt64(token, &u64);
  jsonz_tokenToUInt32(token, &u32);
  jsonz_tokenToInt32(token, &i32);
  checkIntegerConversion(token);
}

void readString(const JsonzToken& token) {
  // One byte more than the escaped text, for the terminator: decoding must not lengthen a text,
  // which the first check below confirms.
  std::vector<char> out(token.length + 1);
  if (jsonz_unescape(token.start, token.length, out.data())) {
    check(strlen(out.data()) <= token.length);
    check(jsonz_compareString(out.data(), token.start, token.length));
    // Any other text differs: longer, shorter, or one byte changed.
    std::string other = std::string(out.data()) + "x";
    check(!jsonz_compareString(other.c_str(), token.start, token.length));
    // Back to the decoded text, whose last byte is then replaced by one certain to differ; the
    // second pop_back drops that byte and leaves a proper prefix.
    other.pop_back();
    if (!other.empty()) {
      other.back() = static_cast<char>(other.back() == 'x' ? 'y' : 'x');
      check(!jsonz_compareString(other.c_str(), token.start, token.length));
      other.pop_back();
      check(!jsonz_compareString(other.c_str(), token.start, token.length));
    }
  }
}

// Declared ahead because the two walkers and readValue call each other. The budget falls by one
// per nesting level, which bounds the recursion.
void readValue(const char* p, int budget);

// Visits at most 64 members. Each name that can be unescaped is looked up again from the start of
// the object; only a non-null result is asked for, as with duplicate names the lookup may land on
// another member.
void walkObject(const char* object, int budget) {
  JsonzToken key;
  bool more = false;
  const char* p = jsonz_firstMember(object, &key, &more);
  for (int steps = 0; p && more && steps < 64; ++steps) {
    std::vector<char> name(key.length + 1);
    if (jsonz_unescape(key.start, key.length, name.data())) {
      // A member reached by walking is reached by name, too.
      check(jsonz_findMember(object, name.data()) != nullptr);
    }
    readValue(p, budget - 1);
    // readValue does not hand back where the value ends, so it is parsed once more to find where
    // the next member is sought.
    p = jsonz_parseValue(p, nullptr);
    if (!p) break;
    p = jsonz_nextMember(p, &key, &more);
  }
}

// Like walkObject, limited to 64 elements, with each element parsed a second time to step past it.
void walkArray(const char* array, int budget) {
  const char* e = jsonz_firstElement(array);
  for (int steps = 0; e && steps < 64; ++steps) {
    readValue(e, budget - 1);
    e = jsonz_nextElement(jsonz_parseValue(e, nullptr));
  }
}

// Parses the value at p, cross-checks the other readers against that result and descends into
// containers. With the starting budget of 8, values are read down to eight levels, the outermost
// included.
void readValue(const char* p, int budget) {
  if (budget <= 0) return;
  JsonzToken token;
  const char* end = jsonz_parseValue(p, &token);
  JsonzToken peeked;
  const char* peekEnd = jsonz_peekValue(p, &peeked);
  // Peeking checks less than parsing, so it never fails where parsing succeeds.
  check(!end || peekEnd);
  uint64_t length;
  // Both getters are called whatever the value's type is, malformed text included. Their results
  // are dropped, so only a crash or a sanitizer report would show here.
  jsonz_getString(p, nullptr, &length, nullptr);
  jsonz_getInt32(p, 0, nullptr);
  if (!end) {
    // A failed parse must still fill the token: the error type and a stretch of 1 to 8 bytes.
    check(token.type == jsonz_typeError);
    check(token.length >= 1 && token.length <= 8);
    return;
  }
  switch (token.type) {
    case jsonz_typeNumber:
      convertNumber(token);
      break;
    case jsonz_typeString:
      readString(token);
      break;
    case jsonz_typeObject:
      // The parser returns the position after the closing bracket, the bracket search the bracket
      // itself, hence the difference of one.
      check(jsonz_findEndOfCompound(token.start) == end - 1);
      walkObject(token.start, budget);
      break;
    case jsonz_typeArray:
      check(jsonz_findEndOfCompound(token.start) == end - 1);
      walkArray(token.start, budget);
      break;
    default:
      break;
  }
}

// Input bytes consumed as writer instructions.
class Script {
 public:
  // Keeps only the pointer, so the input must outlive the script.
  Script(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return offset_ >= size_; }
  // Past the end every read gives 0, so an operation cut off by the end of the input still
  // completes, and does so the same way each time.
  uint8_t byte() { return offset_ < size_ ? data_[offset_++] : 0; }
  std::string bytes(size_t max) {
    // The first byte picks the length, 0 to max: with max 6, a byte of 20 gives 20 % 7 = 6. Fewer
    // bytes come back if the input runs out.
    size_t n = byte() % (max + 1);
    std::string out;
    while (n-- && !empty()) out.push_back(static_cast<char>(byte()));
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t offset_ = 0;
};

// The writer's buffer together with the callback that enlarges it. After a growth, pointers into
// the old buffer are dead, so write keeps offsets across each insertion.
struct Storage {
  std::vector<char> bytes;
  size_t limit;

  static char* grow(char* position, void* context) {
    auto* self = static_cast<Storage*>(context);
    std::vector<char>& old = self->bytes;
    size_t size = old.size() * 2;
    // Returning null ends the writer's retries. Doubling from 8 bytes reaches the limit of 4096
    // exactly; from 71 it stops at 2272, because 4544 is too large.
    if (size > self->limit) return nullptr;
    std::vector<char> larger(size);
    // The old guard, the last byte, is left behind: copied along, it would be a stray non-NUL byte
    // in the middle of the new free room. jsonz_init then sets a guard at the new end.
    memcpy(larger.data(), old.data(), old.size() - 1);
    // Taken before the swap, after which old names the new storage.
    size_t offset = static_cast<size_t>(position - old.data());
    old.swap(larger);
    check(jsonz_init(old.data(), old.size(), nullptr) != nullptr);
    return old.data() + offset;
  }
};

// The buffer's invariant: text, then nothing but NUL, then the guard as the last byte. The text
// leaves at least two bytes, for its terminator and the guard.
bool intact(const std::vector<char>& bytes) {
  size_t length = strnlen(bytes.data(), bytes.size());
  if (length + 2 > bytes.size() || bytes.back() != kJsonzGuard) return false;
  for (size_t i = length; i + 1 < bytes.size(); ++i) {
    if (bytes[i]) return false;
  }
  return true;
}

// The writer's output, modelled byte by byte.
std::string escaped(const std::string& text) {
  std::string out;
  // Unsigned, so that bytes from 0x80 up do not compare as negative and fall under the control
  // characters; they are copied unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char hex[8];
          snprintf(hex, sizeof hex, "\\u%04x", c);
          out += hex;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::string quoted(const std::string& text) { return "\"" + escaped(text) + "\""; }

// Declared separately because GCC does not accept the attribute in this place on a definition. It
// lets the compiler check the arguments against the format.
std::string printed(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string printed(const char* format, ...) {
  char text[64];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// What inserting item at offset at of text gives: the bytes the text grows
// by (with the separator the container needs) and where they go.
struct Insertion {
  size_t at;
  std::string bytes;
  // Excludes a comma written behind the item but includes one written before it.
  size_t returned;  // offset of the position after the item
};

// Restates the separator rule independently of jsonz_makeRoom. Inserting 2 into "[1]" at offset 0
// gives the bytes "2," at 1 and returns 2; at offset 2 it gives ",2" at 2 and returns 4.
Insertion insertion(const std::string& text, size_t at, const std::string& item) {
  const char c = at < text.size() ? text[at] : '\0';
  if (c == '{' || c == '[') {
    size_t q = at + 1;
    while (q < text.size() && isBlank(text[q])) ++q;
    const bool empty = q < text.size() && text[q] == (c == '{' ? '}' : ']');
    return {at + 1, empty ? item : item + ",", at + 1 + item.size()};
  }
  if (c == '}' || c == ']') {
    size_t q = at;
    while (q > 0 && isBlank(text[q - 1])) --q;
    const bool empty = q > 0 && text[q - 1] == (c == '}' ? '{' : '[');
    const std::string bytes = empty ? item : "," + item;
    return {at, bytes, at + bytes.size()};
  }
  const std::string bytes = c == '\0' ? item : "," + item;
  return {at, bytes, at + bytes.size()};
}

// Builds a text from the script, comparing each insertion with the model. p stays on the closing
// bracket of the innermost open container, where appended items go.
void write(Script& script) {
  Storage storage{std::vector<char>(8 + script.byte() % 64), 4096};
  bool object = script.byte() & 1;
  char* p = jsonz_init(storage.bytes.data(), storage.bytes.size(), object ? "{}" : "[]");
  // The containers still open, innermost last, true for an object. It decides whether an item
  // needs a name, and the loop ends once the outermost is closed.
  std::vector<bool> inObject{object};
  bool wellFormed = true;
  JsonzGrowContext grow{&Storage::grow, &storage};

  for (int steps = 0; !script.empty() && steps < 200 && !inObject.empty(); ++steps) {
    // The low four bits choose the operation, 0x80 the growing writer and 0x40 insertion at the
    // front; 0x20 matters only for raw items.
    uint8_t op = script.byte();
    bool growing = op & 0x80;
    bool atFront = op & 0x40;
    // Long names and values reach past the 16-byte blocks the escaper scans.
    const bool longTexts = (op & 0x0F) == 9;
    std::string name = inObject.back() ? script.bytes(longTexts ? 40 : 6) : std::string();
    const char* namePtr = inObject.back() ? name.c_str() : nullptr;
    char* target = p;
    if (atFront) {
      // The outermost container's opening bracket is always at the start.
      target = storage.bytes.data();
      // At the front the outermost container decides about the name. If that is an object while p
      // is in an array, the name is the empty string.
      namePtr = inObject.front() ? name.c_str() : nullptr;
    }
    size_t before = strlen(storage.bytes.data());
    // A copy, since a growing writer may replace the storage even when it finally refuses the
    // item.
    std::vector<char> snapshot = storage.bytes;
    size_t targetOffset = static_cast<size_t>(target - storage.bytes.data());
    size_t pOffset = static_cast<size_t>(p - storage.bytes.data());
    char* result = nullptr;
    bool opens = false;
    // The item as the model writes it; the value part is filled in below.
    std::string item = namePtr ? quoted(namePtr) + ":" : std::string();
    switch (op & 0x0F) {
      case 0:
      case 9: {
        std::string value = script.bytes(longTexts ? 64 : 12);
        result = growing ? jsonz_addStdStringGrow(target, namePtr, value, grow)
                         : jsonz_addString(target, namePtr, value.c_str());
        // The plain writer takes a C string and stops at an embedded NUL; the growing one writes
        // the whole string. The model follows each.
        item += quoted(growing ? value : std::string(value.c_str()));
        break;
      }
      case 1: {
        const int32_t value = growing ? static_cast<int8_t>(script.byte()) * 99991
                                      : -static_cast<int32_t>(script.byte());
        result = growing ? jsonz_addInt32Grow(target, namePtr, value, grow)
                         : jsonz_addInt32(target, namePtr, value);
        item += printed("%" PRId32, value);
        break;
      }
      case 2:
        if (growing) {
          const uint64_t value = UINT64_MAX - script.byte();
          result = jsonz_addUInt64Grow(target, namePtr, value, grow);
          item += printed("%" PRIu64, value);
        } else {
          const int64_t value = INT64_MIN + script.byte();
          result = jsonz_addInt64(target, namePtr, value);
          item += printed("%" PRId64, value);
        }
        break;
      case 3:
        if (growing) {
          const bool value = script.byte() & 1;
          result = jsonz_addBoolGrow(target, namePtr, value, grow);
          item += value ? "true" : "false";
        } else {
          const uint32_t value = script.byte();
          result = jsonz_addUInt32(target, namePtr, value);
          item += printed("%" PRIu32, value);
        }
        break;
      case 4:
      case 5: {
        bool isObject = (op & 0x0F) == 4;
        if (growing) {
          result = isObject ? jsonz_beginObjectGrow(target, namePtr, grow)
                            : jsonz_beginArrayGrow(target, namePtr, grow);
          // The growing variants return the closing bracket, the plain ones the position after it.
          // One added makes both agree with the model's returned offset.
          if (result) result += 1;
        } else {
          result =
              isObject ? jsonz_beginObject(target, namePtr) : jsonz_beginArray(target, namePtr);
        }
        item += isObject ? "{}" : "[]";
        // A container put at the front stays closed to later items, as p remains where it was.
        if (result && !atFront) {
          opens = true;
          inObject.push_back(isObject);
        }
        break;
      }
      case 6:
        if (!atFront) {
          // Steps onto the enclosing container's closing bracket, or onto the terminator after the
          // outermost. The text is unchanged, so there is nothing to compare.
          p = jsonz_end(p);
          inObject.pop_back();
        }
        continue;
      case 7: {
        static const char* const kRaw[] = {"null", "[1,2]", "{\"k\":[]}", "-0.5e3", "\"\\u00e9\""};
        std::string raw = kRaw[script.byte() % 5];
        if (op & 0x20) {
          raw = script.bytes(8);
          // Arbitrary bytes need not be JSON, so the final parse is skipped; the byte comparison
          // still applies.
          wellFormed = false;
        }
        result = growing ? jsonz_addRawGrow(target, namePtr, raw, grow)
                         : jsonz_addRaw(target, namePtr, raw.c_str());
        item += growing ? raw : std::string(raw.c_str());
        if (growing && raw.find('\0') != std::string::npos) check(!result);
        break;
      }
      case 8: {
        // Numbers over their whole range.
        uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits = bits << 8 | script.byte();
        switch (script.byte() % 4) {
          case 0:
            result = jsonz_addInt32Grow(target, namePtr, static_cast<int32_t>(bits), grow);
            item += printed("%" PRId32, static_cast<int32_t>(bits));
            break;
          case 1:
            result = jsonz_addUInt32Grow(target, namePtr, static_cast<uint32_t>(bits), grow);
            item += printed("%" PRIu32, static_cast<uint32_t>(bits));
            break;
          case 2:
            result = jsonz_addInt64Grow(target, namePtr, static_cast<int64_t>(bits), grow);
            item += printed("%" PRId64, static_cast<int64_t>(bits));
            break;
          default:
            result = jsonz_addUInt64Grow(target, namePtr, bits, grow);
            item += printed("%" PRIu64, bits);
            break;
        }
        break;
      }
      default:
        continue;
    }
    check(intact(storage.bytes));
    const Insertion expected = insertion(snapshot.data(), targetOffset, item);
    if (!result) {
      // A refused item leaves the text as it was.
      check(strcmp(storage.bytes.data(), snapshot.data()) == 0);
      // Without growth it was refused only for want of room.
      if (!growing && (op & 0x0F) != 8) {
        // The text, the inserted bytes, a terminator and the guard must exceed the buffer. With
        // "[]" in 8 bytes, four more bytes fit and a fifth must be refused.
        check(before + 2 + expected.bytes.size() > storage.bytes.size());
      }
      // Recomputed from its offset because the buffer may have grown before the refusal.
      p = storage.bytes.data() + pOffset;
      continue;
    }
    char* base = storage.bytes.data();
    std::string modelText = snapshot.data();
    modelText.insert(expected.at, expected.bytes);
    check(modelText == base);
    check(static_cast<size_t>(result - base) == expected.returned);
    size_t grown = strlen(base) - before;
    // The item lies within the grown stretch, which starts one past an opening bracket.
    check(static_cast<size_t>(result - base) <= targetOffset + 1 + grown);
    if (atFront) {
      // The insertion lies before p, so p moves by all the bytes added, separator included.
      p = base + pOffset + grown;
    } else {
      // A new container is entered by stepping back onto its closing bracket; after any other item
      // the result already is the enclosing bracket.
      p = opens ? result - 1 : result;
    }
  }

  check(intact(storage.bytes));
  if (wellFormed) {
    JsonzToken token;
    // Containers left open by the script do not matter: they are written with both brackets, so
    // the text is complete after each step.
    const char* end = jsonz_parseValue(storage.bytes.data(), &token);
    check(end != nullptr);
    check(*end == '\0');
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The copy supplies the terminating NUL that the raw input lacks and the reader needs.
  std::string text(reinterpret_cast<const char*>(data), size);
  readValue(text.c_str(), 8);
  jsonz_findMember(text.c_str(), "a");
  jsonz_findEndOfCompound(text.c_str());

  Script script(data, size);
  write(script);
  return 0;
}
