// The simulator behind every simulated routing-adaptor library: each library
// forwards its exported entry points here. Nothing here throws.
#ifndef ZUSARN_PLATFORM_SIMADAPTOR_SIMADAPTOR_H
#define ZUSARN_PLATFORM_SIMADAPTOR_SIMADAPTOR_H

#include "SarnUtils.h"

namespace zusarn {
namespace simadaptor {

// withDemotion tells which of the two constructors the daemon called.
zusarn_ra_Session createSession(bool withDemotion, const char* deviceName,
                                zusarn_ra_Allocator allocator, zusarn_ra_DemotionFunc demotionFunc,
                                zusarn_DemotionContext* demotionContext, zuerr_Status* status);
// With no status parameter, no return value and nothing thrown, teardown has no way to tell the
// caller that something went wrong.
void destroySession(zusarn_ra_Session session);
zusarn_ra_TerminalIterator getAllTerminals(zusarn_ra_Session session, zuerr_Status* status);
// Returns no element or end flag: a caller learns of the end from iteratorIsEnd and of a failure
// from status.
void iteratorNext(zusarn_ra_TerminalIterator iterator, zuerr_Status* status);
bool iteratorIsEnd(zusarn_ra_TerminalIterator iterator);
// Unlike the char** replies below, the text comes back as a const pointer, so callers must not
// write through it.
const char* iteratorGetStringAttribute(zusarn_ra_TerminalIterator iterator, const char* name,
                                       zuerr_Status* status);
void iteratorDestroy(zusarn_ra_TerminalIterator iterator);
void getHandledConstraints(zusarn_ra_Session session, char** reply, zuerr_Status* status);
// The result is signed, but the ticket parameters below are uint32_t. A negative result passed on
// as a ticket would wrap, so -1 would arrive as 4294967295.
int32_t calculateRoute(zusarn_ra_Session session, const char* seeds, const char* destinations,
                       const char* resources, char** reply, zuerr_Status* status);
void reserveRoute(zusarn_ra_Session session, uint32_t ticket, char** conflicts,
                  zuerr_Status* status);
void programRoute(zusarn_ra_Session session, uint32_t ticket, zuerr_Status* status);
// The undo calls, here through destroyRoute, take no status, unlike reserveRoute and programRoute,
// so a caller unwinding a route gets no error to act on.
void unprogramRoute(zusarn_ra_Session session, uint32_t ticket);
void unreserveRoute(zusarn_ra_Session session, uint32_t ticket);
void beginExceptionalRouteDestruction(zusarn_ra_Session session, uint32_t ticket);
void destroyRoute(zusarn_ra_Session session, uint32_t ticket);
void getRouteTerminalPath(zusarn_ra_Session session, uint32_t ticket, char** reply,
                          zuerr_Status* status);
// Both bool values are legitimate answers, so only status can tell a false attribute from a failed
// lookup.
bool iteratorGetBoolAttribute(zusarn_ra_TerminalIterator iterator, const char* name,
                              zuerr_Status* status);
uint32_t iteratorGetU32Attribute(zusarn_ra_TerminalIterator iterator, const char* name,
                                 zuerr_Status* status);
void iteratorResetTerminal(zusarn_ra_TerminalIterator iterator, const char* typeOfReset,
                           zuerr_Status* status);
// Takes the session as well as the iterator, whereas iteratorResetTerminal works from the iterator
// alone.
int32_t iteratorCalculateResetTerminal(zusarn_ra_Session session,
                                       zusarn_ra_TerminalIterator iterator, const char* typeOfReset,
                                       zuerr_Status* status);

}  // namespace simadaptor
}  // namespace zusarn

#endif  // ZUSARN_PLATFORM_SIMADAPTOR_SIMADAPTOR_H
