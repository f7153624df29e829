// An adaptor of interface version 2 whose calculateRoute succeeds without
// handing out a reply: the one misbehaviour the simulated adaptor cannot show.
#include "SarnUtils.h"

// Exports a stateless adaptor in which each entry point returns a constant, clears its reply or
// does nothing. No status is ever written, so a caller that initialised one sees no failure from
// any call. A host can therefore create a session, find no terminals and go on to calculateRoute,
// where the null reply is the case under test. The C linkage and default visibility keep the
// symbols findable by their plain names.
#define NULLRA_EXPORT extern "C" __attribute__((visibility("default")))
// Pastes the prefix on, so NULLRA(destroyRoute) becomes zusarn_ra_nullreplyra_destroyRoute.
#define NULLRA(name) zusarn_ra_nullreplyra_##name

NULLRA_EXPORT int32_t NULLRA(getAPIVersion)() { return 2; }
// The handle is the constant 1, so all sessions share one value and none can be told apart; no
// other function here looks at it.
NULLRA_EXPORT zusarn_ra_Session NULLRA(createSession)(const char*, zusarn_ra_Allocator,
                                                      zuerr_Status*) {
  return 1;
}
NULLRA_EXPORT void NULLRA(destroySession)(zusarn_ra_Session) {}
NULLRA_EXPORT zusarn_ra_TerminalIterator NULLRA(getAllTerminals)(zusarn_ra_Session, zuerr_Status*) {
  return nullptr;
}
NULLRA_EXPORT void NULLRA(TerminalIterator_next)(zusarn_ra_TerminalIterator, zuerr_Status*) {}
// Matches the null iterator from getAllTerminals: a loop that tests for the end first stops before
// reading an attribute. With false here such a loop would not finish, because next moves nothing.
NULLRA_EXPORT bool NULLRA(TerminalIterator_isEnd)(zusarn_ra_TerminalIterator) { return true; }
NULLRA_EXPORT const char* NULLRA(TerminalIterator_getStringAttribute)(zusarn_ra_TerminalIterator,
                                                                      const char*, zuerr_Status*) {
  return nullptr;
}
NULLRA_EXPORT void NULLRA(TerminalIterator_destroy)(zusarn_ra_TerminalIterator) {}
NULLRA_EXPORT void NULLRA(getHandledConstraints)(zusarn_ra_Session, char** reply, zuerr_Status*) {
  *reply = nullptr;
}
NULLRA_EXPORT int32_t NULLRA(calculateRoute)(zusarn_ra_Session, const char*, const char*,
                                             const char*, char** reply, zuerr_Status*) {
  *reply = nullptr;
  return 0;
}
// Unlike the calls that clear their reply, this one leaves the char** target as the caller set it.
NULLRA_EXPORT void NULLRA(reserveRoute)(zusarn_ra_Session, uint32_t, char**, zuerr_Status*) {}
NULLRA_EXPORT void NULLRA(programRoute)(zusarn_ra_Session, uint32_t, zuerr_Status*) {}
NULLRA_EXPORT void NULLRA(unprogramRoute)(zusarn_ra_Session, uint32_t) {}
NULLRA_EXPORT void NULLRA(unreserveRoute)(zusarn_ra_Session, uint32_t) {}
NULLRA_EXPORT void NULLRA(beginExceptionalRouteDestruction)(zusarn_ra_Session, uint32_t) {}
NULLRA_EXPORT void NULLRA(destroyRoute)(zusarn_ra_Session, uint32_t) {}
NULLRA_EXPORT void NULLRA(getRouteTerminalPath)(zusarn_ra_Session, uint32_t, char** reply,
                                                zuerr_Status*) {
  *reply = nullptr;
}
NULLRA_EXPORT bool NULLRA(TerminalIterator_getBoolAttribute)(zusarn_ra_TerminalIterator,
                                                             const char*, zuerr_Status*) {
  return false;
}
NULLRA_EXPORT uint32_t NULLRA(TerminalIterator_getU32Attribute)(zusarn_ra_TerminalIterator,
                                                                const char*, zuerr_Status*) {
  return 0;
}
NULLRA_EXPORT void NULLRA(TerminalIterator_resetTerminal)(zusarn_ra_TerminalIterator, const char*,
                                                          zuerr_Status*) {}
// Drops the demotion function and its context, so this adaptor never reports a demotion. The
// handle is the same 1 that createSession returns.
NULLRA_EXPORT zusarn_ra_Session NULLRA(createSessionWithDemotionFunc)(const char*,
                                                                      zusarn_ra_Allocator,
                                                                      zusarn_ra_DemotionFunc,
                                                                      zusarn_DemotionContext*,
                                                                      zuerr_Status*) {
  return 1;
}
