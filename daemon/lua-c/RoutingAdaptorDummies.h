// What the entry-point table holds where an adaptor's version does not give
// a function. Entry points a call can reach report "not implemented"; the
// others can only be reached by a fault in the daemon, so they assert.
#pragma once

#include "SarnUtils.h"

namespace zusarn {
namespace routingAdaptorWrapper {

// A declaration is enough here because only a pointer to the table is passed; the code that fills
// it needs the full definition.
struct EntryPoints;

namespace dummies {

// Each name is dummy_ followed by the slot's name, and each signature must match the slot's,
// because fillWithDummies takes the address by pasted name.
int32_t dummy_getAPIVersion();
// Halts in spite of its status parameter.
uint64_t dummy_createSession(const char* deviceName, zusarn_ra_Allocator allocator,
                             zuerr::Status* status);
// Reports the error and returns 0, which is no usable session.
uint64_t dummy_createSessionWithDemotionFunc(const char* deviceName, zusarn_ra_Allocator allocator,
                                             zusarn_ra_DemotionFunc demotionFunc,
                                             zusarn_DemotionContext* context,
                                             zuerr::Status* status);
// Has no way to report a failure, so it halts.
void dummy_destroySession(uint64_t session);
zusarn_ra_TerminalIterator dummy_getAllTerminals(uint64_t session, zuerr::Status* status);
void dummy_TerminalIterator_next(zusarn_ra_TerminalIterator iterator, zuerr::Status* status);
bool dummy_TerminalIterator_isEnd(zusarn_ra_TerminalIterator iterator);
// Halts, unlike the bool and number readers that follow, which report an error.
const char* dummy_TerminalIterator_getStringAttribute(zusarn_ra_TerminalIterator iterator,
                                                      const char* name, zuerr::Status* status);
// Reports through a different error code from the other reporting substitutes and returns false as
// a filler.
bool dummy_TerminalIterator_getBoolAttribute(zusarn_ra_TerminalIterator iterator, const char* name,
                                             zuerr::Status* status);
uint32_t dummy_TerminalIterator_getU32Attribute(zusarn_ra_TerminalIterator iterator,
                                                const char* name, zuerr::Status* status);
void dummy_TerminalIterator_resetTerminal(zusarn_ra_TerminalIterator iterator,
                                          const char* typeOfReset, zuerr::Status* status);
// Returns 0 with the error set; the number has no meaning without a look at the status.
int32_t dummy_TerminalIterator_calculateResetTerminal(uint64_t session,
                                                      zusarn_ra_TerminalIterator iterator,
                                                      const char* typeOfReset,
                                                      zuerr::Status* status);
void dummy_TerminalIterator_destroy(zusarn_ra_TerminalIterator iterator);
// Leaves *reply untouched, so it is meaningful only if the caller set it beforehand.
void dummy_getHandledConstraints(uint64_t session, char** reply, zuerr::Status* status);
int32_t dummy_calculateRoute(uint64_t session, const char* seeds, const char* destinations,
                             const char* resources, char** reply, zuerr::Status* status);
// Writes an error but no conflicts; *conflicts keeps its earlier value.
void dummy_reserveRoute(uint64_t session, uint32_t ticket, char** conflicts, zuerr::Status* status);
void dummy_programRoute(uint64_t session, uint32_t ticket, zuerr::Status* status);
// This and the next three take no status and halt when called.
void dummy_unprogramRoute(uint64_t session, uint32_t ticket);
void dummy_unreserveRoute(uint64_t session, uint32_t ticket);
void dummy_beginExceptionalRouteDestruction(uint64_t session, uint32_t ticket);
void dummy_destroyRoute(uint64_t session, uint32_t ticket);
// Reports an error and leaves *reply untouched.
void dummy_getRouteTerminalPath(uint64_t session, uint32_t ticket, char** reply,
                                zuerr::Status* status);

// Every slot filled with its substitute.
void fillWithDummies(EntryPoints* table);

}  // namespace dummies
}  // namespace routingAdaptorWrapper
}  // namespace zusarn
