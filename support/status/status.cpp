/*
 * Raises codes under the severity rule and keeps the JSON payload that explains them in a buffer
 * managed through the status's own reallocate pointer. Setting a code resets an existing payload;
 * text then arrives whole through zuerr_setJson, or member by member from the insertion point that
 * zuerr_reserveJson finds. Member writers carry a grow context, through which zuerr_growStatusJson
 * enlarges the buffer and returns the same place in the new one. The builder and the translator
 * section are layers over these calls. Growth can move the text, so pointers into it kept
 * elsewhere go stale.
 */
#include "status/status.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kFirstCapacity = 512;
// Requests with the top bit set cannot be rounded up to a power of two in 32 bits.
constexpr uint64_t kMaxRequest = 0x7FFFFFFFu;
// With the two overhead bytes this comes to exactly kMaxRequest, so the longest text still passes
// ensureCapacity.
constexpr uint64_t kMaxJsonLength = ZUERR_MAX_JSON_LENGTH;
// Terminator and guard.
constexpr uint64_t kBufferOverhead = 2;
constexpr char kEmptyPayload[] = "{}";

constexpr char kMemberFile[] = "file";
constexpr char kMemberLine[] = "line";
constexpr char kMemberComponent[] = "component";
constexpr char kMemberTranslator[] = "translator";
constexpr char kMemberTranslatorInfo[] = "translator_info";
constexpr char kMemberOrderedData[] = "ordered_data";
constexpr char kMemberIsDebug[] = "is_debug";
constexpr char kMemberVersion[] = "version";
constexpr char kIsDebugValue[] = "0";
constexpr int32_t kTranslatorInfoVersion = 1;
constexpr char kJsonNull[] = "null";

bool severityAllows(int32_t current, int32_t next) {
  if (next == 0) return false;
  if (current == 0) return true;
  return current > 0 && next < 0;
}

// Writes text (length bytes) as a jsonz buffer of size bytes: text, NUL fill, guard.
void initBuffer(char* buffer, uint64_t size, const char* text, size_t length) {
  std::memcpy(buffer, text, length);
  // The fill stops one byte short of the end to leave room for the guard: "{}" in 512 bytes clears
  // 2 to 510, and the guard goes to 511.
  std::memset(buffer + length, 0, size - length - 1);
  buffer[size - 1] = kJsonzGuard;
}

// Replaces the text of a valid buffer by one known to fit, clearing only what
// the old text occupied: the rest is NUL already.
void replaceText(zuerr_Status* status, const char* text, size_t length) {
  // Measured before the move, which overwrites the old text. The bound keeps the scan off the
  // guard byte.
  size_t oldLength = strnlen(status->json, status->capacity - 1);
  // The text may lie inside this same buffer, as zuerr_setJson allows, so the ranges can overlap.
  std::memmove(status->json, text, length);
  if (oldLength >= length) std::memset(status->json + length, 0, oldLength - length + 1);
  status->json[length] = '\0';
  status->json[status->capacity - 1] = kJsonzGuard;
}

bool pointsInto(const zuerr_Status* status, const char* text) {
  if (!status->json) return false;
  // Compared as integers because ordering pointers into unrelated objects is not defined.
  // Subtracting begin also avoids computing an end address that could wrap.
  uintptr_t begin = reinterpret_cast<uintptr_t>(status->json);
  uintptr_t at = reinterpret_cast<uintptr_t>(text);
  return at >= begin && at - begin < status->capacity;
}

// Grows the buffer to at least needed bytes. A foreign reallocate that
// reports success without keeping the buffer contract is refused here, so
// no writer ever runs past the real end of a buffer.
bool ensureCapacity(zuerr_Status* status, uint64_t needed) {
  if (needed > kMaxRequest) return false;
  if (status->json && status->capacity >= needed) return true;
  if (!status->reallocate || !status->reallocate(status, static_cast<uint32_t>(needed))) {
    return false;
  }
  return status->json && status->capacity >= needed &&
         status->json[status->capacity - 1] == kJsonzGuard;
}

char* writeLocation(char* position, const zuerr_SourceLocation& where,
                    const JsonzGrowContext& grow) {
  if (where.file) position = jsonz_addStringGrow(position, kMemberFile, where.file, grow);
  position = jsonz_addInt32Grow(position, kMemberLine, where.line, grow);
  if (where.component) {
    position = jsonz_addStringGrow(position, kMemberComponent, where.component, grow);
  }
  return position;
}

}  // namespace

extern "C" {

// Growth builds a complete new buffer before it frees the old one, so a failed malloc leaves the
// status as it was. The existing text is carried over; without one the buffer starts as "{}",
// which gives member writers an object to append to.
bool zuerr_defaultReallocate(zuerr_Status* status, uint32_t newCapacity) {
  if (!status) return false;
  if (newCapacity == 0) {
    std::free(status->json);
    status->json = nullptr;
    status->capacity = 0;
    return true;
  }
  if (newCapacity <= status->capacity && status->json) return true;
  if (newCapacity > kMaxRequest) return false;

  // Doubling from 512 turns a request for 514 into 1024. The largest request ends at 0x80000000,
  // which still fits the 32-bit capacity.
  uint64_t size = kFirstCapacity;
  while (size < newCapacity) size <<= 1;
  const char* old = status->json ? status->json : kEmptyPayload;
  size_t length = std::strlen(old);
  // A buffer that keeps the contract passes this test, since size exceeds its capacity; it stops
  // text longer than the recorded capacity from overrunning the new buffer.
  if (length + kBufferOverhead > size) return false;
  char* buffer = static_cast<char*>(std::malloc(size));
  if (!buffer) return false;
  initBuffer(buffer, size, old, length);
  std::free(status->json);
  status->json = buffer;
  status->capacity = static_cast<uint32_t>(size);
  return true;
}

void zuerr_initStatus(zuerr_Status* status) {
  if (!status) return;
  status->code = 0;
  status->capacity = 0;
  status->reallocate = zuerr_defaultReallocate;
  status->json = nullptr;
}

// Without a buffer none is allocated here, so raising a bare code cannot fail for lack of memory.
bool zuerr_setCode(zuerr_Status* status, int32_t code) {
  if (!status || !severityAllows(status->code, code)) return false;
  status->code = code;
  if (status->json) {
    // The replaced warning's members must not survive under the new code.
    if (status->capacity >= sizeof(kEmptyPayload) + 1) {
      replaceText(status, kEmptyPayload, sizeof(kEmptyPayload) - 1);
    } else if (status->reallocate) {
      status->reallocate(status, 0);
    }
  }
  return true;
}

char* zuerr_setJson(zuerr_Status* status, const char* text) {
  if (!status) return nullptr;
  if (!text) text = kEmptyPayload;
  size_t length = std::strlen(text);
  if (length > kMaxJsonLength) return nullptr;
  // Text taken from this very buffer fits by construction, and growing
  // first would free it.
  if (pointsInto(status, text)) {
    replaceText(status, text, length);
    return status->json;
  }
  if (!ensureCapacity(status, length + kBufferOverhead)) return nullptr;
  replaceText(status, text, length);
  return status->json;
}

// The result speaks for the code alone: once the code is set it is true even if the payload copy
// failed, and only ok tells of that.
bool zuerr_mergeStatus(zuerr_Status* dst, zuerr_Status* src, bool* ok) {
  if (!dst || !src || dst == src) return false;
  if (!zuerr_setCode(dst, src->code)) return false;
  // Equal function pointers mean the same allocator, so dst can later free the buffer it takes
  // over. src must let go of it, or it would be freed twice.
  if (dst->reallocate == src->reallocate) {
    // dst's own buffer is released first, because the next line overwrites the only pointer to it.
    if (dst->json && dst->reallocate) dst->reallocate(dst, 0);
    dst->json = src->json;
    dst->capacity = src->capacity;
    src->json = nullptr;
    src->capacity = 0;
  } else if (src->json) {
    if (!zuerr_setJson(dst, src->json) && ok) *ok = false;
  }
  return true;
}

bool zuerr_copyStatus(zuerr_Status* dst, const zuerr_Status* src, bool* ok) {
  if (!dst || !src || dst == src) return false;
  if (!zuerr_setCode(dst, src->code)) return false;
  if (src->json && !zuerr_setJson(dst, src->json) && ok) *ok = false;
  return true;
}

bool zuerr_assignStatus(zuerr_Status* dst, const zuerr_Status* src) {
  if (!dst || !src) return false;
  if (dst == src) return true;
  if (!src->json) {
    if (dst->reallocate) dst->reallocate(dst, 0);
  } else if (!zuerr_setJson(dst, src->json)) {
    return false;
  }
  // Written last, so that a failed payload copy leaves the old code in place.
  dst->code = src->code;
  return true;
}

char* zuerr_reserveJson(zuerr_Status* status, uint32_t n) {
  if (!status || n > kMaxJsonLength) return nullptr;
  // Widened to 64 bits before the overhead is added, which keeps the sum exact. On success json is
  // not null, so its first byte can be read.
  if (!ensureCapacity(status, uint64_t{n} + kBufferOverhead)) return nullptr;
  if (status->json[0] != '{' && status->json[0] != '[') return nullptr;
  return jsonz_findEndOfCompound(status->json);
}

bool zuerr_setCodeWithLocation(zuerr_Status* status, int32_t code,
                               const zuerr_SourceLocation* where, bool* ok) {
  if (!zuerr_setCode(status, code)) return false;
  if (!where) return true;
  // A null position is passed on to the writers and comes back as null, which clears ok. The code
  // stays set and the result is still true.
  char* position = zuerr_reserveJson(status, 2);
  if (!writeLocation(position, *where, JsonzGrowContext{zuerr_growStatusJson, status}) && ok) {
    *ok = false;
  }
  return true;
}

char* zuerr_growStatusJson(char* position, void* context) {
  zuerr_Status* status = static_cast<zuerr_Status*>(context);
  if (!status || !position || !pointsInto(status, position)) return nullptr;
  // Taken as an offset now: the old buffer is gone once the status has grown.
  const ptrdiff_t offset = position - status->json;
  const uint64_t oldCapacity = status->capacity;
  // At a capacity of 2 the formula below would ask for no more than 2 bytes, and at 1 the
  // subtraction would wrap around.
  if (oldCapacity < 3) return nullptr;
  // With the overhead this requests two bytes less than double: 512 gives n = 1020 and a request
  // for 1022, which the default allocator rounds to 1024. The margin lets 0x40000000 double once
  // more, while 0x80000000 is refused by the next test.
  const uint64_t n = 2 * oldCapacity - 4;
  if (n > kMaxJsonLength) return nullptr;
  // Only success matters here, since the end it returns may be far from the caller's place. It
  // also needs a complete object or array, so writers must ask for room before they leave the text
  // half written.
  if (!zuerr_reserveJson(status, static_cast<uint32_t>(n))) return nullptr;
  if (status->capacity <= oldCapacity) return nullptr;
  return status->json + offset;
}

}  // extern "C"

namespace zuerr {

namespace {

// Builder members are named, so they can only go into an object: appended to
// an array payload they would make it invalid JSON.
char* endOfObjectPayload(Status* status) {
  char* end = zuerr_reserveJson(status, 2);
  // end is tested first because it is null for a null status, which must not be dereferenced.
  return end && status->json[0] == '{' ? end : nullptr;
}

}  // namespace

// The builder keeps the status pointer for growth, so the status must outlive it. It also learns
// of no growth but its own: after another writer has enlarged the payload, take a new builder.
StatusJsonBuilder::StatusJsonBuilder(Status* status)
    : position(endOfObjectPayload(status)), grow{zuerr_growStatusJson, status} {}

StatusJsonBuilder::StatusJsonBuilder(char* position_, Status* status)
    : position(position_), grow{zuerr_growStatusJson, status} {}

StatusJsonBuilder& StatusJsonBuilder::addString(const char* name, const char* value) {
  // A null value is recorded as a JSON null instead of being left out, unlike a null component in
  // a source location.
  position = value ? jsonz_addStringGrow(position, name, value, grow)
                   : jsonz_addRawGrow(position, name, kJsonNull, grow);
  return *this;
}

StatusJsonBuilder& StatusJsonBuilder::addStdString(const char* name, const std::string& value) {
  position = jsonz_addStdStringGrow(position, name, value, grow);
  return *this;
}

StatusJsonBuilder& StatusJsonBuilder::addRaw(const char* name, const std::string& value) {
  position = jsonz_addRawGrow(position, name, value, grow);
  return *this;
}

StatusJsonBuilder& StatusJsonBuilder::beginObject(const char* name) {
  position = jsonz_beginObjectGrow(position, name, grow);
  return *this;
}

StatusJsonBuilder& StatusJsonBuilder::end() {
  // Needs no grow context, because beginObject has already written the closing bracket and leaving
  // only moves past it.
  position = jsonz_end(position);
  return *this;
}

StatusJsonBuilder& StatusJsonBuilder::addSourceLocation(const SourceLocation& where) {
  position = writeLocation(position, where, grow);
  return *this;
}

// Works on a copy of the cursor, so the caller must continue from the returned builder; its own
// position may be stale after growth.
StatusJsonBuilder writeDefaultTranslatorInfo(StatusJsonBuilder builder) {
  builder.addString(kMemberIsDebug, kIsDebugValue);
  builder.position =
      jsonz_addInt32Grow(builder.position, kMemberVersion, kTranslatorInfoVersion, builder.grow);
  return builder;
}

namespace {

bool sameString(const char* value, const char* text) {
  uint64_t length = 0;
  const char* after = nullptr;
  const char* start = jsonz_getString(value, "", &length, &after);
  // Anything but a string names no translator we know.
  if (!after) return false;
  // Comparing lengths first keeps memcmp inside both texts and stops a mere prefix from matching.
  return length == std::strlen(text) && std::memcmp(start, text, length) == 0;
}

}  // namespace

// On a payload {"file":"a"} with the default fill, the result is
// {"file":"a","translator":"vekator_zusarn","translator_info":{"is_debug":"0","version":1,"ordered_data":[]}},
// with the cursor inside the array.
StatusJsonBuilder openTranslatorSection(Status* status, const char* translatorName,
                                        TranslatorInfoFill fill) {
  // Starts without a position, so each early return below reports that there is no section.
  StatusJsonBuilder builder(nullptr, status);
  char* end = endOfObjectPayload(status);
  if (!end || !translatorName) return builder;

  char* json = status->json;
  char* fillAt = nullptr;
  if (char* translator = jsonz_findMember(json, kMemberTranslator)) {
    if (!sameString(translator, translatorName)) return builder;
    if (char* info = jsonz_findMember(json, kMemberTranslatorInfo)) {
      if (*info != '{') return builder;
      if (char* orderedData = jsonz_findMember(info, kMemberOrderedData)) {
        if (*orderedData != '[') return builder;
        // The section exists already: the cursor goes behind the annotations present, and fill is
        // not run again.
        builder.position = jsonz_findEndOfCompound(orderedData);
        return builder;
      }
      fillAt = info;
    }
  } else {
    // This write can move the buffer, so json must not be used after it; end is replaced by the
    // rebased position.
    end = jsonz_addStringGrow(end, kMemberTranslator, translatorName, builder.grow);
  }

  if (fillAt) {
    builder.position = fillAt;
  } else {
    builder.position = jsonz_beginObjectGrow(end, kMemberTranslatorInfo, builder.grow);
  }
  if (builder.position && fill) builder = fill(builder);
  builder.position = jsonz_beginArrayGrow(builder.position, kMemberOrderedData, builder.grow);
  return builder;
}

StatusJsonBuilder openTranslatorOrderedData(const char* translatorName, Status* status) {
  return openTranslatorSection(status, translatorName, writeDefaultTranslatorInfo);
}

}  // namespace zuerr
