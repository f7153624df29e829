// The exported entry points of one simulated adaptor library. Built once per
// library: SIMRA_NAME is the adaptor name in the symbols, SIMRA_VERSION what
// getAPIVersion answers, and SIMRA_EXPORT_<entry point> selects the entry
// points the library has, so that a library can lack one on purpose.
#include <type_traits>

#include "SarnUtils.h"
#include "simAdaptor.h"

// Wraps the simulator's C++ functions in C symbols, one thin forwarder per selected entry point,
// with no state of its own. Each wrapper passes its arguments unchanged to a function in
// zusarn::simadaptor and hands back that function's result, and a compile-time check right after
// it ties its signature to the daemon's type. getAPIVersion is the exception: it answers from a
// macro without entering the simulator. The two entry points that create sessions end in the same
// function and differ in the flag and the demotion arguments they pass.
#define SIMRA_JOIN(name, entry) zusarn_ra_##name##_##entry
// The extra level lets SIMRA_NAME expand before the paste, because operands of ## are not expanded
// themselves. With SIMRA_NAME defined as simra3 the symbol becomes zusarn_ra_simra3_createSession;
// calling SIMRA_JOIN directly would give zusarn_ra_SIMRA_NAME_createSession.
#define SIMRA_EXPAND(name, entry) SIMRA_JOIN(name, entry)
#define SIMRA_SYMBOL(entry) SIMRA_EXPAND(SIMRA_NAME, entry)
// C linkage keeps the name unmangled, so that a lookup by its plain text finds it; default
// visibility keeps it exported even in a build that hides symbols.
#define SIMRA_EXPORT extern "C" __attribute__((visibility("default")))
// Each export must match the daemon's entry-point type exactly.
#define SIMRA_CHECK(entry) \
  static_assert(std::is_same<decltype(&SIMRA_SYMBOL(entry)), zusarn_ra_##entry##_fn>::value, #entry)

namespace sim = zusarn::simadaptor;

#ifdef SIMRA_EXPORT_getAPIVersion
// Nothing is forwarded, so this can be asked before any session exists, and the simulator's call
// counts and journal do not see it.
SIMRA_EXPORT int32_t SIMRA_SYMBOL(getAPIVersion)(void) { return SIMRA_VERSION; }
SIMRA_CHECK(getAPIVersion);
#endif

#ifdef SIMRA_EXPORT_createSession
SIMRA_EXPORT zusarn_ra_Session SIMRA_SYMBOL(createSession)(const char* deviceName,
                                                           zusarn_ra_Allocator allocator,
                                                           zuerr_Status* status) {
  // The flag false goes with a null demotion function and context: a session made here has nothing
  // to call when a demotion is due.
  return sim::createSession(false, deviceName, allocator, nullptr, nullptr, status);
}
SIMRA_CHECK(createSession);
#endif

#ifdef SIMRA_EXPORT_destroySession
SIMRA_EXPORT void SIMRA_SYMBOL(destroySession)(zusarn_ra_Session session) {
  sim::destroySession(session);
}
SIMRA_CHECK(destroySession);
#endif

#ifdef SIMRA_EXPORT_getAllTerminals
SIMRA_EXPORT zusarn_ra_TerminalIterator SIMRA_SYMBOL(getAllTerminals)(zusarn_ra_Session session,
                                                                      zuerr_Status* status) {
  return sim::getAllTerminals(session, status);
}
SIMRA_CHECK(getAllTerminals);
#endif

#ifdef SIMRA_EXPORT_TerminalIterator_next
SIMRA_EXPORT void SIMRA_SYMBOL(TerminalIterator_next)(zusarn_ra_TerminalIterator iterator,
                                                      zuerr_Status* status) {
  sim::iteratorNext(iterator, status);
}
SIMRA_CHECK(TerminalIterator_next);
#endif

#ifdef SIMRA_EXPORT_TerminalIterator_isEnd
// Without a status to report through, a destroyed iterator has to be answered with true, which
// also ends a loop that walks with it.
SIMRA_EXPORT bool SIMRA_SYMBOL(TerminalIterator_isEnd)(zusarn_ra_TerminalIterator iterator) {
  return sim::iteratorIsEnd(iterator);
}
SIMRA_CHECK(TerminalIterator_isEnd);
#endif

#ifdef SIMRA_EXPORT_TerminalIterator_getStringAttribute
// Null is not failure by itself: an absent string attribute can read as null with status 0, while
// asking for a boolean attribute as a string gives null and an error. Read the status to tell them
// apart.
SIMRA_EXPORT const char* SIMRA_SYMBOL(TerminalIterator_getStringAttribute)(
    zusarn_ra_TerminalIterator iterator, const char* name, zuerr_Status* status) {
  return sim::iteratorGetStringAttribute(iterator, name, status);
}
SIMRA_CHECK(TerminalIterator_getStringAttribute);
#endif

#ifdef SIMRA_EXPORT_TerminalIterator_destroy
SIMRA_EXPORT void SIMRA_SYMBOL(TerminalIterator_destroy)(zusarn_ra_TerminalIterator iterator) {
  sim::iteratorDestroy(iterator);
}
SIMRA_CHECK(TerminalIterator_destroy);
#endif

#ifdef SIMRA_EXPORT_getHandledConstraints
SIMRA_EXPORT void SIMRA_SYMBOL(getHandledConstraints)(zusarn_ra_Session session, char** reply,
                                                      zuerr_Status* status) {
  sim::getHandledConstraints(session, reply, status);
}
SIMRA_CHECK(getHandledConstraints);
#endif

#ifdef SIMRA_EXPORT_calculateRoute
// Returns 0 when reply lists possibilities and 1 when there are none, which is an ordinary answer
// with status 0. Every ticket in the reply is a live route that the caller has to destroy.
SIMRA_EXPORT int32_t SIMRA_SYMBOL(calculateRoute)(zusarn_ra_Session session, const char* seeds,
                                                  const char* destinations, const char* resources,
                                                  char** reply, zuerr_Status* status) {
  return sim::calculateRoute(session, seeds, destinations, resources, reply, status);
}
SIMRA_CHECK(calculateRoute);
#endif

#ifdef SIMRA_EXPORT_reserveRoute
SIMRA_EXPORT void SIMRA_SYMBOL(reserveRoute)(zusarn_ra_Session session, uint32_t ticket,
                                             char** conflicts, zuerr_Status* status) {
  sim::reserveRoute(session, ticket, conflicts, status);
}
SIMRA_CHECK(reserveRoute);
#endif

#ifdef SIMRA_EXPORT_programRoute
SIMRA_EXPORT void SIMRA_SYMBOL(programRoute)(zusarn_ra_Session session, uint32_t ticket,
                                             zuerr_Status* status) {
  sim::programRoute(session, ticket, status);
}
SIMRA_CHECK(programRoute);
#endif

#ifdef SIMRA_EXPORT_unprogramRoute
// The teardown calls take no status, so a ticket in the wrong state cannot be reported to the
// caller; the simulator counts it as misuse instead.
SIMRA_EXPORT void SIMRA_SYMBOL(unprogramRoute)(zusarn_ra_Session session, uint32_t ticket) {
  sim::unprogramRoute(session, ticket);
}
SIMRA_CHECK(unprogramRoute);
#endif

#ifdef SIMRA_EXPORT_unreserveRoute
SIMRA_EXPORT void SIMRA_SYMBOL(unreserveRoute)(zusarn_ra_Session session, uint32_t ticket) {
  sim::unreserveRoute(session, ticket);
}
SIMRA_CHECK(unreserveRoute);
#endif

#ifdef SIMRA_EXPORT_beginExceptionalRouteDestruction
// Announces a teardown but does not perform it: the route still has to be unprogrammed, unreserved
// and destroyed afterwards.
SIMRA_EXPORT void SIMRA_SYMBOL(beginExceptionalRouteDestruction)(zusarn_ra_Session session,
                                                                 uint32_t ticket) {
  sim::beginExceptionalRouteDestruction(session, ticket);
}
SIMRA_CHECK(beginExceptionalRouteDestruction);
#endif

#ifdef SIMRA_EXPORT_destroyRoute
SIMRA_EXPORT void SIMRA_SYMBOL(destroyRoute)(zusarn_ra_Session session, uint32_t ticket) {
  sim::destroyRoute(session, ticket);
}
SIMRA_CHECK(destroyRoute);
#endif

#ifdef SIMRA_EXPORT_getRouteTerminalPath
SIMRA_EXPORT void SIMRA_SYMBOL(getRouteTerminalPath)(zusarn_ra_Session session, uint32_t ticket,
                                                     char** reply, zuerr_Status* status) {
  sim::getRouteTerminalPath(session, ticket, reply, status);
}
SIMRA_CHECK(getRouteTerminalPath);
#endif

#ifdef SIMRA_EXPORT_TerminalIterator_getBoolAttribute
// False is also what an absent attribute returns, so the result means something only when the
// status is 0.
SIMRA_EXPORT bool SIMRA_SYMBOL(TerminalIterator_getBoolAttribute)(
    zusarn_ra_TerminalIterator iterator, const char* name, zuerr_Status* status) {
  return sim::iteratorGetBoolAttribute(iterator, name, status);
}
SIMRA_CHECK(TerminalIterator_getBoolAttribute);
#endif

#ifdef SIMRA_EXPORT_TerminalIterator_getU32Attribute
SIMRA_EXPORT uint32_t SIMRA_SYMBOL(TerminalIterator_getU32Attribute)(
    zusarn_ra_TerminalIterator iterator, const char* name, zuerr_Status* status) {
  return sim::iteratorGetU32Attribute(iterator, name, status);
}
SIMRA_CHECK(TerminalIterator_getU32Attribute);
#endif

#ifdef SIMRA_EXPORT_TerminalIterator_resetTerminal
SIMRA_EXPORT void SIMRA_SYMBOL(TerminalIterator_resetTerminal)(zusarn_ra_TerminalIterator iterator,
                                                               const char* typeOfReset,
                                                               zuerr_Status* status) {
  sim::iteratorResetTerminal(iterator, typeOfReset, status);
}
SIMRA_CHECK(TerminalIterator_resetTerminal);
#endif

#ifdef SIMRA_EXPORT_createSessionWithDemotionFunc
SIMRA_EXPORT zusarn_ra_Session SIMRA_SYMBOL(createSessionWithDemotionFunc)(
    const char* deviceName, zusarn_ra_Allocator allocator, zusarn_ra_DemotionFunc demotionFunc,
    zusarn_DemotionContext* demotionContext, zuerr_Status* status) {
  return sim::createSession(true, deviceName, allocator, demotionFunc, demotionContext, status);
}
SIMRA_CHECK(createSessionWithDemotionFunc);
#endif

#ifdef SIMRA_EXPORT_TerminalIterator_calculateResetTerminal
// Takes the session as well as the iterator, since its positive result is a ticket of that
// session, to be destroyed like that of any calculated route.
SIMRA_EXPORT int32_t SIMRA_SYMBOL(TerminalIterator_calculateResetTerminal)(
    zusarn_ra_Session session, zusarn_ra_TerminalIterator iterator, const char* typeOfReset,
    zuerr_Status* status) {
  return sim::iteratorCalculateResetTerminal(session, iterator, typeOfReset, status);
}
SIMRA_CHECK(TerminalIterator_calculateResetTerminal);
#endif
