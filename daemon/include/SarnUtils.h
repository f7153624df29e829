/* What routing adaptors and the daemon share: the entry points an adaptor
 * library exports, the allocator for reply texts, the demotion callback and
 * its context, and the status record every failing entry point reports into.
 *
 * An adaptor named xyz (its library file libxyz.so) exports each entry point
 * as zusarn_ra_xyz_<entry point>. Which entry points the daemon looks up
 * depends on what getAPIVersion returns: 1 needs the base set, 2 the base and
 * version-2 sets, and every other value (0, 3 and above, negative) all three.
 *
 * The types here compile as C and C++; no exception may leave an entry point.
 * Calls into one session arrive from several threads at once. */
#ifndef ZUSARN_DAEMON_INCLUDE_SARNUTILS_H
#define ZUSARN_DAEMON_INCLUDE_SARNUTILS_H

#include <stddef.h>
#include <stdint.h>

#include "status/status.h"

#ifdef __cplusplus
extern "C" {
#else
#include <stdbool.h>
#endif

/* Symbol of an entry point: adaptor name, entry point name. The formatted
 * symbol must fit ZUSARN_RA_SYMBOL_BUFFER_SIZE bytes with its NUL. */
#define ZUSARN_RA_SYMBOL_FORMAT "zusarn_ra_%s_%s"
#define ZUSARN_RA_SYMBOL_BUFFER_SIZE 256

#define ZUSARN_RA_API_VERSION_1 1
#define ZUSARN_RA_API_VERSION_2 2
#define ZUSARN_RA_API_VERSION_3 3
#define ZUSARN_RA_API_VERSION_CURRENT ZUSARN_RA_API_VERSION_3

/* The demotion reason that drops the device's routes on the caller's thread
 * before the demotion function returns; any other reason is queued. */
#define ZUSARN_DEMOTION_REASON_IMMEDIATE 100

/* Codes an attribute getter answers for an attribute it does not implement. */
#define ZUSARN_RA_ATTRIBUTE_NOT_IMPLEMENTED (-50003)
#define ZUSARN_RA_FEATURE_UNSUPPORTED (-52002)

/* An adaptor session for one device; 0 is no session. */
typedef uint64_t zusarn_ra_Session;

/* A cursor over a device's terminals, owned by the adaptor until
 * TerminalIterator_destroy. */
typedef void* zusarn_ra_TerminalIterator;

/* Size 0 frees pointer and returns null; otherwise behaves as realloc. Every
 * reply text (char** arguments) is a NUL-terminated JSON text in a block from
 * this callback; the daemon frees it with free once the call returned, on
 * failure too. */
typedef void* (*zusarn_ra_Allocator)(void* pointer, size_t size);

struct zusarn_DemotionContextTable;

/* The demotion context as an adaptor sees it: only its first member is
 * public, the rest belongs to the daemon. */
typedef struct zusarn_DemotionContext {
  const struct zusarn_DemotionContextTable* table;
} zusarn_DemotionContext;

/* An adaptor that keeps the context beyond the call that gave it (a watcher
 * thread, say) takes its own reference and gives it back when done. */
typedef struct zusarn_DemotionContextTable {
  /* Returns the count after the increment. */
  int32_t (*addRef)(zusarn_DemotionContext* context);
  /* Frees the context when the last reference goes. */
  void (*release)(zusarn_DemotionContext* context);
} zusarn_DemotionContextTable;

/* Asks the daemon to drop every route through the session's device. With
 * ZUSARN_DEMOTION_REASON_IMMEDIATE the daemon calls back into this adaptor's
 * unprogram, unreserve and destroy entry points on this thread before
 * returning, so the caller must hold no lock those entry points take.
 * Callable from any thread. */
typedef void (*zusarn_ra_DemotionFunc)(zusarn_DemotionContext* context, int32_t reason,
                                       zuerr_Status* status);

/* Entry points, in the order of the daemon's table. */
typedef int32_t (*zusarn_ra_getAPIVersion_fn)(void);
typedef zusarn_ra_Session (*zusarn_ra_createSession_fn)(const char* deviceName,
                                                        zusarn_ra_Allocator allocator,
                                                        zuerr_Status* status);
typedef void (*zusarn_ra_destroySession_fn)(zusarn_ra_Session session);
typedef zusarn_ra_TerminalIterator (*zusarn_ra_getAllTerminals_fn)(zusarn_ra_Session session,
                                                                   zuerr_Status* status);
typedef void (*zusarn_ra_TerminalIterator_next_fn)(zusarn_ra_TerminalIterator iterator,
                                                   zuerr_Status* status);
typedef bool (*zusarn_ra_TerminalIterator_isEnd_fn)(zusarn_ra_TerminalIterator iterator);
/* The text stays owned by the adaptor; null with a successful status means the
 * terminal has no such attribute. */
typedef const char* (*zusarn_ra_TerminalIterator_getStringAttribute_fn)(
    zusarn_ra_TerminalIterator iterator, const char* name, zuerr_Status* status);
typedef void (*zusarn_ra_TerminalIterator_destroy_fn)(zusarn_ra_TerminalIterator iterator);
typedef void (*zusarn_ra_getHandledConstraints_fn)(zusarn_ra_Session session, char** reply,
                                                   zuerr_Status* status);
typedef int32_t (*zusarn_ra_calculateRoute_fn)(zusarn_ra_Session session, const char* seeds,
                                               const char* destinations, const char* resources,
                                               char** reply, zuerr_Status* status);
typedef void (*zusarn_ra_reserveRoute_fn)(zusarn_ra_Session session, uint32_t ticket,
                                          char** conflicts, zuerr_Status* status);
typedef void (*zusarn_ra_programRoute_fn)(zusarn_ra_Session session, uint32_t ticket,
                                          zuerr_Status* status);
typedef void (*zusarn_ra_unprogramRoute_fn)(zusarn_ra_Session session, uint32_t ticket);
typedef void (*zusarn_ra_unreserveRoute_fn)(zusarn_ra_Session session, uint32_t ticket);
typedef void (*zusarn_ra_beginExceptionalRouteDestruction_fn)(zusarn_ra_Session session,
                                                              uint32_t ticket);
typedef void (*zusarn_ra_destroyRoute_fn)(zusarn_ra_Session session, uint32_t ticket);
typedef void (*zusarn_ra_getRouteTerminalPath_fn)(zusarn_ra_Session session, uint32_t ticket,
                                                  char** reply, zuerr_Status* status);
typedef bool (*zusarn_ra_TerminalIterator_getBoolAttribute_fn)(zusarn_ra_TerminalIterator iterator,
                                                               const char* name,
                                                               zuerr_Status* status);
typedef uint32_t (*zusarn_ra_TerminalIterator_getU32Attribute_fn)(
    zusarn_ra_TerminalIterator iterator, const char* name, zuerr_Status* status);
typedef void (*zusarn_ra_TerminalIterator_resetTerminal_fn)(zusarn_ra_TerminalIterator iterator,
                                                            const char* typeOfReset,
                                                            zuerr_Status* status);
typedef zusarn_ra_Session (*zusarn_ra_createSessionWithDemotionFunc_fn)(
    const char* deviceName, zusarn_ra_Allocator allocator, zusarn_ra_DemotionFunc demotionFunc,
    zusarn_DemotionContext* demotionContext, zuerr_Status* status);
/* Returns the ticket, in this session, of the route the reset needs. */
typedef int32_t (*zusarn_ra_TerminalIterator_calculateResetTerminal_fn)(
    zusarn_ra_Session session, zusarn_ra_TerminalIterator iterator, const char* typeOfReset,
    zuerr_Status* status);

/* X(name, set) for every entry point in table order; set is the interface
 * version that first requires it (1 base, 2, 3). */
#define ZUSARN_RA_FOR_EACH_ENTRY_POINT(X)   \
  X(getAPIVersion, 1)                       \
  X(createSession, 1)                       \
  X(destroySession, 1)                      \
  X(getAllTerminals, 1)                     \
  X(TerminalIterator_next, 1)               \
  X(TerminalIterator_isEnd, 1)              \
  X(TerminalIterator_getStringAttribute, 1) \
  X(TerminalIterator_destroy, 1)            \
  X(getHandledConstraints, 2)               \
  X(calculateRoute, 2)                      \
  X(reserveRoute, 2)                        \
  X(programRoute, 2)                        \
  X(unprogramRoute, 2)                      \
  X(unreserveRoute, 2)                      \
  X(beginExceptionalRouteDestruction, 2)    \
  X(destroyRoute, 2)                        \
  X(getRouteTerminalPath, 2)                \
  X(TerminalIterator_getBoolAttribute, 2)   \
  X(TerminalIterator_getU32Attribute, 2)    \
  X(TerminalIterator_resetTerminal, 2)      \
  X(createSessionWithDemotionFunc, 2)       \
  X(TerminalIterator_calculateResetTerminal, 3)

#define ZUSARN_RA_ENTRY_POINT_COUNT 22

#ifdef __cplusplus
} /* extern "C" */

#include "json/jsonz.h"
#include "status/exception.h"
#include "status/throwError.h"

namespace zusarn {
using DemotionContext = ::zusarn_DemotionContext;
using DemotionContextTable = ::zusarn_DemotionContextTable;

// Field readers of the exchange texts, so that adaptors read the daemon's
// JSON exactly as the daemon reads theirs. Failures throw zuerr::Exception
// with -52005 "zuorsaerr_invalidParameter"; catch it before the entry point
// returns.
namespace SarnUtils {

namespace detail {

constexpr int kMissingFieldLine = 267;
constexpr const char* kMissingFieldText = "json didn't contain a required field";
constexpr int kMistypedFieldLine = 276;
constexpr const char* kMistypedFieldText = "field value is of incorrect type";
#ifdef ZU_COMPONENT
constexpr const char* kComponent = ZU_COMPONENT;
#else
constexpr const char* kComponent = nullptr;
#endif
constexpr zuerr::Unit kUnit{"SarnUtils", kComponent};

}  // namespace detail

// The member's value parsed into token (may be null). An absent member gives
// false when optional and fails otherwise, as does a value of another type.
inline bool getField(const char* position, const char* name, JsonzType expected, JsonzToken* token,
                     bool optional) {
  const char* value = jsonz_findMember(position, name);
  if (!value) {
    if (optional) return false;
    zuerr::throwError(zuerr::errors::kZuorsaInvalidParameter,
                      detail::kUnit.at(detail::kMissingFieldLine),
                      zuerr::ErrorDetails()
                          .text(zuerr::members::kZusarnDebug, detail::kMissingFieldText)
                          .text("zusarn_debug_missing_field_name", name));
  }
  JsonzToken local;
  if (!token) token = &local;
  if (!jsonz_parseValue(value, token) || token->type != expected) {
    zuerr::throwError(zuerr::errors::kZuorsaInvalidParameter,
                      detail::kUnit.at(detail::kMistypedFieldLine),
                      zuerr::ErrorDetails()
                          .text(zuerr::members::kZusarnDebug, detail::kMistypedFieldText)
                          .text("zusarn_debug_field_name", name));
  }
  return true;
}

}  // namespace SarnUtils
}  // namespace zusarn
#endif

#endif /* ZUSARN_DAEMON_INCLUDE_SARNUTILS_H */
