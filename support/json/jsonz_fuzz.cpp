// Feeds arbitrary bytes to the reader, and lets the same bytes drive a
// sequence of writer insertions whose result the reader must accept.
#include "json/jsonz.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void check(bool condition) {
  if (!condition) abort();
}

void convertNumber(const JsonzToken& token) {
  uint64_t u64;
  uint32_t u32;
  int32_t i32;
  jsonz_tokenToUInt64(token, &u64);
  jsonz_tokenToUInt32(token, &u32);
  jsonz_tokenToInt32(token, &i32);
}

void readString(const JsonzToken& token) {
  std::vector<char> out(token.length + 1);
  if (jsonz_unescape(token.start, token.length, out.data())) {
    check(strlen(out.data()) <= token.length);
    check(jsonz_compareString(out.data(), token.start, token.length));
  }
}

void readValue(const char* p, int budget);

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
    p = jsonz_parseValue(p, nullptr);
    if (!p) break;
    p = jsonz_nextMember(p, &key, &more);
  }
}

void walkArray(const char* array, int budget) {
  const char* e = jsonz_firstElement(array);
  for (int steps = 0; e && steps < 64; ++steps) {
    readValue(e, budget - 1);
    e = jsonz_nextElement(jsonz_parseValue(e, nullptr));
  }
}

void readValue(const char* p, int budget) {
  if (budget <= 0) return;
  JsonzToken token;
  const char* end = jsonz_parseValue(p, &token);
  JsonzToken peeked;
  const char* peekEnd = jsonz_peekValue(p, &peeked);
  // Peeking checks less than parsing, so it never fails where parsing succeeds.
  check(!end || peekEnd);
  uint64_t length;
  jsonz_getString(p, nullptr, &length, nullptr);
  jsonz_getInt32(p, 0, nullptr);
  if (!end) {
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
  Script(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return offset_ >= size_; }
  uint8_t byte() { return offset_ < size_ ? data_[offset_++] : 0; }
  std::string bytes(size_t max) {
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

struct Storage {
  std::vector<char> bytes;
  size_t limit;

  static char* grow(char* position, void* context) {
    auto* self = static_cast<Storage*>(context);
    std::vector<char>& old = self->bytes;
    size_t size = old.size() * 2;
    if (size > self->limit) return nullptr;
    std::vector<char> larger(size);
    memcpy(larger.data(), old.data(), old.size() - 1);
    size_t offset = static_cast<size_t>(position - old.data());
    old.swap(larger);
    check(jsonz_init(old.data(), old.size(), nullptr) != nullptr);
    return old.data() + offset;
  }
};

bool intact(const std::vector<char>& bytes) {
  size_t length = strnlen(bytes.data(), bytes.size());
  if (length + 2 > bytes.size() || bytes.back() != kJsonzGuard) return false;
  for (size_t i = length; i + 1 < bytes.size(); ++i) {
    if (bytes[i]) return false;
  }
  return true;
}

void write(Script& script) {
  Storage storage{std::vector<char>(8 + script.byte() % 64), 4096};
  bool object = script.byte() & 1;
  char* p = jsonz_init(storage.bytes.data(), storage.bytes.size(), object ? "{}" : "[]");
  std::vector<bool> inObject{object};
  bool wellFormed = true;
  JsonzGrowContext grow{&Storage::grow, &storage};

  for (int steps = 0; !script.empty() && steps < 200 && !inObject.empty(); ++steps) {
    uint8_t op = script.byte();
    bool growing = op & 0x80;
    bool atFront = op & 0x40;
    std::string name = inObject.back() ? script.bytes(6) : std::string();
    const char* namePtr = inObject.back() ? name.c_str() : nullptr;
    char* target = p;
    if (atFront) {
      // The outermost container's opening bracket is always at the start.
      target = storage.bytes.data();
      namePtr = inObject.front() ? name.c_str() : nullptr;
    }
    size_t before = strlen(storage.bytes.data());
    std::vector<char> snapshot = storage.bytes;
    size_t targetOffset = static_cast<size_t>(target - storage.bytes.data());
    size_t pOffset = static_cast<size_t>(p - storage.bytes.data());
    char* result = nullptr;
    bool opens = false;
    switch (op & 0x0F) {
      case 0: {
        std::string value = script.bytes(12);
        result = growing ? jsonz_addStdStringGrow(target, namePtr, value, grow)
                         : jsonz_addString(target, namePtr, value.c_str());
        break;
      }
      case 1:
        result = growing ? jsonz_addInt32Grow(target, namePtr,
                                              static_cast<int8_t>(script.byte()) * 99991, grow)
                         : jsonz_addInt32(target, namePtr, -static_cast<int32_t>(script.byte()));
        break;
      case 2:
        result = growing ? jsonz_addUInt64Grow(target, namePtr, UINT64_MAX - script.byte(), grow)
                         : jsonz_addInt64(target, namePtr, INT64_MIN + script.byte());
        break;
      case 3:
        result = growing ? jsonz_addBoolGrow(target, namePtr, script.byte() & 1, grow)
                         : jsonz_addUInt32(target, namePtr, script.byte());
        break;
      case 4:
      case 5: {
        bool isObject = (op & 0x0F) == 4;
        if (growing) {
          result = isObject ? jsonz_beginObjectGrow(target, namePtr, grow)
                            : jsonz_beginArrayGrow(target, namePtr, grow);
          if (result) result += 1;
        } else {
          result =
              isObject ? jsonz_beginObject(target, namePtr) : jsonz_beginArray(target, namePtr);
        }
        if (result && !atFront) {
          opens = true;
          inObject.push_back(isObject);
        }
        break;
      }
      case 6:
        if (!atFront) {
          p = jsonz_end(p);
          inObject.pop_back();
        }
        continue;
      case 7: {
        static const char* const kRaw[] = {"null", "[1,2]", "{\"k\":[]}", "-0.5e3", "\"\\u00e9\""};
        std::string raw = kRaw[script.byte() % 5];
        if (op & 0x20) {
          raw = script.bytes(8);
          wellFormed = false;
        }
        result = growing ? jsonz_addRawGrow(target, namePtr, raw, grow)
                         : jsonz_addRaw(target, namePtr, raw.c_str());
        break;
      }
      default:
        continue;
    }
    check(intact(storage.bytes));
    if (!result) {
      // A refused item leaves the text as it was.
      check(strcmp(storage.bytes.data(), snapshot.data()) == 0);
      p = storage.bytes.data() + pOffset;
      continue;
    }
    size_t grown = strlen(storage.bytes.data()) - before;
    char* base = storage.bytes.data();
    // The item lies within the grown stretch, which starts one past an opening bracket.
    check(static_cast<size_t>(result - base) <= targetOffset + 1 + grown);
    if (atFront) {
      p = base + pOffset + grown;
    } else {
      p = opens ? result - 1 : result;
    }
  }

  check(intact(storage.bytes));
  if (wellFormed) {
    JsonzToken token;
    const char* end = jsonz_parseValue(storage.bytes.data(), &token);
    check(end != nullptr);
    check(*end == '\0');
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  readValue(text.c_str(), 8);
  jsonz_findMember(text.c_str(), "a");
  jsonz_findEndOfCompound(text.c_str());

  Script script(data, size);
  write(script);
  return 0;
}
