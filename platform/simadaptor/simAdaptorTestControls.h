/* Test controls of the simulated routing adaptor. Every library built from
 * the simulator exports these beside its zusarn_ra_<name>_* entry points;
 * tests reach them with dlsym on the library's handle. The daemon never calls
 * them. State is per loaded library: all sessions of one library share it.
 *
 * Entry points are named as in SarnUtils.h ("calculateRoute", ...). Texts
 * returned through (buffer, size) are copied NUL-terminated and truncated to
 * fit; the result is the full length, so a second call with a larger buffer
 * gets all of it. */
#ifndef ZUSARN_PLATFORM_SIMADAPTOR_SIMADAPTORTESTCONTROLS_H
#define ZUSARN_PLATFORM_SIMADAPTOR_SIMADAPTORTESTCONTROLS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SIMRA_TEST_API __attribute__((visibility("default")))

/* Error codes of the simulator's own refusals. */
#define SIMRA_RESOURCE_IN_USE (-89200)

/* The journal keeps the latest this many calls, and the state the latest
 * this many terminal resets, so that a long run does not grow; the counts
 * count every call and misuse however many there were. */
#define SIMRA_JOURNAL_CAPACITY 8192
#define SIMRA_RESETS_CAPACITY 1024

/* Where sessions read the system description from (null: back to the
 * environment variable ZUSARN_SIMPXI_SYSTEM, then the installed example
 * system, then the shared directory's). */
SIMRA_TEST_API void simra_test_setDescriptionPath(const char* path);

/* Forgets journal, call counts, misuse counts and armed injections, and turns
 * reservation checking back on. Sessions and routes stay. */
SIMRA_TEST_API void simra_test_reset(void);

/* Arms the nthCall-th next call (1: the very next) of entryPoint, across all
 * sessions. Each returns 0, or -1 when the entry point cannot take it.
 * Failure: the call reports code (negative) and hands out "[]" where it has a
 * reply. Reply: the call answers exactly replyText, which may be malformed;
 * numeric "ticket"s of an injected calculateRoute reply become live tickets.
 * Demotion: after its work the call invokes the session's demotion function
 * with reason, on the calling thread and without any simulator lock held. */
SIMRA_TEST_API int simra_test_injectFailure(const char* entryPoint, uint32_t nthCall, int32_t code);
SIMRA_TEST_API int simra_test_injectReply(const char* entryPoint, uint32_t nthCall,
                                          const char* replyText);
SIMRA_TEST_API int simra_test_injectDemotion(const char* entryPoint, uint32_t nthCall,
                                             int32_t reason);

/* Calls the session's demotion function from a thread of the simulator's
 * own; destroySession of that session joins the thread. 0 when started. */
SIMRA_TEST_API int simra_test_demoteFromThread(uint64_t session, int32_t reason);

/* With 0, reserveRoute grants everything, as faulty hardware would; lets a
 * test show that the double-drive check notices. */
SIMRA_TEST_API void simra_test_setEnforceReservations(int enforce);

/* Misuse of the protocol by the caller, by kind (null: all kinds):
 * "unknownSession", "callAfterSessionDestroyed", "unknownTicket",
 * "ticketDestroyedTwice", "ticketUsedAfterDestroy", "reservedTwice",
 * "programmedBeforeReserved", "programmedTwice", "unprogrammedNotProgrammed",
 * "unreservedNotReserved", "unreservedWhileProgrammed",
 * "destroyedWhileReserved", "routesLeftAtSessionEnd", "unknownIterator",
 * "iteratorAfterSessionDestroyed", "iteratorPastEnd". */
SIMRA_TEST_API uint64_t simra_test_misuseCount(const char* kind);

SIMRA_TEST_API uint64_t simra_test_callCount(const char* entryPoint);

/* JSON array of {"call", "session", "ticket", "code", ...} in call order,
 * the latest SIMRA_JOURNAL_CAPACITY of them. */
SIMRA_TEST_API size_t simra_test_journal(char* buffer, size_t size);

/* JSON object: "sessions" (with their routes, states, paths, resources and
 * driven lines), "reservations" (resource -> holder), "drives" (bus line ->
 * drivers), "resets", "liveIterators", "misuse", "calls". */
SIMRA_TEST_API size_t simra_test_state(char* buffer, size_t size);

/* No bus line may be driven by two programmed routes at once, and every
 * driver must hold the line's reservation. Returns the number of violations;
 * report, when given, receives a JSON array describing each. */
SIMRA_TEST_API int simra_test_checkNoDoubleDrive(char* report, size_t size);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ZUSARN_PLATFORM_SIMADAPTOR_SIMADAPTORTESTCONTROLS_H */
