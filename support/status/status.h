/* The status record that every plain-function boundary passes last: a code
 * (0 success, negative error, positive warning) and a JSON payload that says
 * what went wrong. Its layout is shared with routing adaptors, client programs
 * and the translator, so this header also compiles as C: C code sees the
 * record as zuerr_Status and the location as zuerr_SourceLocation.
 *
 * Payload buffer, whenever json is not null: capacity bytes holding a
 * NUL-terminated JSON text, NUL-filled after it, the last byte the guard 'J'.
 * Whoever declares a status frees it by calling its reallocate with 0.
 *
 * Nothing here throws, locks or keeps global state; one status belongs to one
 * thread at a time. */
#ifndef ZUSARN_SUPPORT_STATUS_STATUS_H
#define ZUSARN_SUPPORT_STATUS_STATUS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#include <string>
#include <type_traits>

#include "json/jsonz.h"
#define ZUERR_C_NAME(name) name
namespace zuerr {
extern "C" {
#else
#include <stdbool.h>
#define ZUERR_C_NAME(name) zuerr_##name
#endif

struct ZUERR_C_NAME(Status) {
  int32_t code;
  uint32_t capacity;
  /* Grows (newCapacity above capacity) or frees (0) the payload buffer; its
   * identity names the allocator that owns the buffer. Returns false and
   * leaves the status unchanged when it cannot grow. */
  bool (*reallocate)(struct ZUERR_C_NAME(Status) * status, uint32_t newCapacity);
  char* json;
};

/* file is the raising unit's fixed name, component the deliverable's name
 * ("zusarn", "zusarnapi") or null for none. */
struct ZUERR_C_NAME(SourceLocation) {
  const char* file;
  int32_t line;
  const char* component;
};

#ifdef __cplusplus
} /* extern "C" */

static_assert(offsetof(Status, code) == 0, "Status layout is shared with plug-ins");
static_assert(offsetof(Status, capacity) == 4, "Status layout");
static_assert(offsetof(Status, reallocate) == 8, "Status layout");
static_assert(offsetof(Status, json) == 16, "Status layout");
static_assert(sizeof(Status) == 24, "Status layout");
static_assert(std::is_standard_layout<Status>::value, "Status is passed to C code");

} /* namespace zuerr */
typedef zuerr::Status zuerr_Status;
typedef zuerr::SourceLocation zuerr_SourceLocation;
extern "C" {
#else
typedef struct zuerr_Status zuerr_Status;
typedef struct zuerr_SourceLocation zuerr_SourceLocation;
#endif

/* The longest payload text a status can hold. */
#define ZUERR_MAX_JSON_LENGTH 0x7FFFFFFDu

/* An empty status: zuerr_Status s = ZUERR_STATUS_INIT; */
#define ZUERR_STATUS_INIT \
  { 0, 0, zuerr_defaultReallocate, NULL }

/* The default allocator: at least 512 bytes, rounded up to a power of two. */
bool zuerr_defaultReallocate(zuerr_Status* status, uint32_t newCapacity);

/* Declares status empty (it must not hold a buffer). */
void zuerr_initStatus(zuerr_Status* status);

/* Severity rule: 0 is never set; an empty status takes any code; a warning is
 * replaced only by an error; an error is never replaced. When the code
 * changes and a buffer exists, the payload becomes "{}". Returns whether the
 * code was set; the caller writes its members only then. */
bool zuerr_setCode(zuerr_Status* status, int32_t code);

/* Replaces the payload with a copy of text ("{}" for null), growing the
 * buffer when needed; the code is not touched. Returns the payload, or null
 * when the text is too long or growth fails (the old payload stays). */
char* zuerr_setJson(zuerr_Status* status, const char* text);

/* Sets dst's code from src's; when set, dst takes src's payload: moved when
 * both use the same reallocate (src keeps its code, loses its buffer), else
 * copied. ok, when given, is only ever cleared: a failed copy clears it. */
bool zuerr_mergeStatus(zuerr_Status* dst, zuerr_Status* src, bool* ok);

/* As zuerr_mergeStatus, but the payload is always copied. */
bool zuerr_copyStatus(zuerr_Status* dst, const zuerr_Status* src, bool* ok);

/* Unconditionally makes dst equal to src (code and a copy of the payload).
 * Returns false, with dst's code untouched, when the copy fails. */
bool zuerr_assignStatus(zuerr_Status* dst, const zuerr_Status* src);

/* Makes capacity at least n + 2 and returns the insertion point at the end of
 * the payload (the closing bracket of the object or array that starts it);
 * null when n is above ZUERR_MAX_JSON_LENGTH, growth fails, or the text does
 * not begin with a complete object or array. */
char* zuerr_reserveJson(zuerr_Status* status, uint32_t n);

/* zuerr_setCode; when set, appends "file", "line" and (when not null)
 * "component". ok, when given, is cleared when the members cannot be written. */
bool zuerr_setCodeWithLocation(zuerr_Status* status, int32_t code,
                               const zuerr_SourceLocation* where, bool* ok);

/* Grow callback of the jsonz writers for a status payload (context is the
 * zuerr_Status*): doubles the buffer and returns position rebased into it,
 * or null when it cannot grow. */
char* zuerr_growStatusJson(char* position, void* status);

#ifdef __cplusplus
} /* extern "C" */

inline bool zuerr_setCodeWithLocation(zuerr::Status* status, int32_t code,
                                      const zuerr::SourceLocation& where, bool* ok = nullptr) {
  return zuerr_setCodeWithLocation(status, code, &where, ok);
}

/* The calling unit's location: "file" is the unit's fixed name, the component
 * comes from the deliverable being built. */
#define ZUERR_SOURCE_LOCATION(unitName) \
  (::zuerr::SourceLocation{(unitName), __LINE__, ZU_COMPONENT})

namespace zuerr {

// A raising unit: its fixed "file" name and the deliverable's component. Its
// payload lines are fixed numbers of the unit's own, so that a payload does
// not change when the code around it moves.
struct Unit {
  const char* file;
  const char* component;
  constexpr SourceLocation at(int32_t line) const { return SourceLocation{file, line, component}; }
};

// A cursor into one status's payload. A null position means an earlier step
// failed: every later step then does nothing, and the payload keeps what was
// written before. Raisers need not check the result.
class StatusJsonBuilder {
 public:
  struct StringMember {
    const char* name;
    const char* value;
  };
  struct StdStringMember {
    const char* name;
    const std::string& value;
  };

  // Positioned at the end of the payload (allocating it if needed); without
  // position when the payload is not an object.
  explicit StatusJsonBuilder(Status* status);
  // Positioned at a given insertion point of status's payload.
  StatusJsonBuilder(char* position, Status* status);

  StatusJsonBuilder& addString(const char* name, const char* value);
  StatusJsonBuilder& addString(const StringMember& member) {
    return addString(member.name, member.value);
  }
  StatusJsonBuilder& addStdString(const char* name, const std::string& value);
  StatusJsonBuilder& addStdString(const StdStringMember& member) {
    return addStdString(member.name, member.value);
  }
  // value is inserted as it stands and must itself be JSON.
  StatusJsonBuilder& addRaw(const char* name, const std::string& value);
  StatusJsonBuilder& addRaw(const StdStringMember& member) {
    return addRaw(member.name, member.value);
  }
  // Writes "name":{} and moves inside it; end() leaves it again.
  StatusJsonBuilder& beginObject(const char* name);
  StatusJsonBuilder& end();
  // "file", "line" and, when not null, "component".
  StatusJsonBuilder& addSourceLocation(const SourceLocation& where);

  bool ok() const { return position != nullptr; }

  char* position;
  JsonzGrowContext grow;
};

// Writes the fixed members of a new "translator_info" object.
typedef StatusJsonBuilder (*TranslatorInfoFill)(StatusJsonBuilder builder);

// "is_debug":"0" and "version":1.
StatusJsonBuilder writeDefaultTranslatorInfo(StatusJsonBuilder builder);

// Opens the translator section of status for translatorName and returns a
// builder inside its "ordered_data" array, ready for usage annotations. A
// second call appends behind the first call's annotations. A status that
// already names another translator (or whose payload is not an object) gets
// no section: the builder returned has no position.
StatusJsonBuilder openTranslatorSection(Status* status, const char* translatorName,
                                        TranslatorInfoFill fill);
StatusJsonBuilder openTranslatorOrderedData(const char* translatorName, Status* status);

}  // namespace zuerr

#endif /* __cplusplus */

#endif /* ZUSARN_SUPPORT_STATUS_STATUS_H */
