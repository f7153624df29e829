#include "RoutingAdaptorDummies.h"

#include <cstdio>

#include "RoutingAdaptorWrapper.h"
#include "quarks/debugOutput.h"
#include "status/throwError.h"

namespace zusarn {
namespace routingAdaptorWrapper {
namespace dummies {

namespace {

// Names the source in both kinds of report: the header of an assertion and the location of an
// error status.
constexpr zuerr::Unit kUnit{"lua-c/RoutingAdaptorDummies", ZU_COMPONENT};
constexpr const char* kNotImplementedText = "Function %s not implemented in this routing adaptor";
constexpr const char* kAssertHeader = "[%s|%s|%d] !!!ASSERT!!!\n";
constexpr const char* kAssertText = "%s should never be called!";
constexpr const char* kHaltText = "ASSERT";

// Lines each substitute reports.
constexpr int kGetAPIVersionLine = 11;
// These are fixed values and not __LINE__, so editing the code below does not change what is
// reported. Each belongs to one substitute.
constexpr int kCreateSessionLine = 18;
constexpr int kCreateSessionWithDemotionFuncLine = 32;
constexpr int kDestroySessionLine = 39;
constexpr int kGetAllTerminalsLine = 45;
constexpr int kNextLine = 52;
constexpr int kIsEndLine = 58;
constexpr int kGetStringAttributeLine = 65;
constexpr int kGetBoolAttributeLine = 76;
constexpr int kGetU32AttributeLine = 84;
constexpr int kResetTerminalLine = 92;
constexpr int kCalculateResetTerminalLine = 99;
constexpr int kIteratorDestroyLine = 107;
constexpr int kGetHandledConstraintsLine = 114;
constexpr int kCalculateRouteLine = 121;
constexpr int kReserveRouteLine = 129;
constexpr int kProgramRouteLine = 136;
constexpr int kUnprogramRouteLine = 142;
constexpr int kUnreserveRouteLine = 148;
constexpr int kBeginExceptionalRouteDestructionLine = 154;
constexpr int kDestroyRouteLine = 160;
constexpr int kGetRouteTerminalPathLine = 167;

// Being noreturn is what lets substitutes with a result, such as dummy_getAPIVersion, end without
// a return statement. It also means that halt must not come back, since returning from here would
// be undefined.
[[noreturn]] void assertNeverCalled(const char* substitute, int line) {
  zuorsa::debugPrintf(kAssertHeader, kUnit.component, kUnit.file, line);
  // For the session destroyer the text reads "dummy_destroySession should never be called!". The
  // assertion names the substitute with its prefix, while the error reports name the plain entry
  // point.
  zuorsa::debugPrintf(kAssertText, substitute);
  zuorsa::halt(zuorsa::DebugLocation{kUnit.component, kUnit.file, line}, kHaltText);
}

// Entry point names are short: the text always fits.
void notImplemented(zuerr::Status* status, const zuerr::ErrorCode& error, const char* entryPoint,
                    int line) {
  // A caller may pass no status; it then gets only the filler value and no sign of the error.
  if (!status) return;
  // The longest name passed is TerminalIterator_calculateResetTerminal with 39 characters. With
  // the 49 fixed ones and the terminator that makes 89 of 128 bytes.
  char text[128];
  std::snprintf(text, sizeof text, kNotImplementedText, entryPoint);
  zuerr::setError(status, error, kUnit.at(line),
                  zuerr::ErrorDetails().text(zuerr::members::kZusarnDebug, text));
}

void unsupported(zuerr::Status* status, const char* entryPoint, int line) {
  notImplemented(status, zuerr::errors::kFeatureUnsupported, entryPoint, line);
}

}  // namespace

int32_t dummy_getAPIVersion() { assertNeverCalled("dummy_getAPIVersion", kGetAPIVersionLine); }

uint64_t dummy_createSession(const char*, zusarn_ra_Allocator, zuerr::Status*) {
  assertNeverCalled("dummy_createSession", kCreateSessionLine);
}

uint64_t dummy_createSessionWithDemotionFunc(const char*, zusarn_ra_Allocator,
                                             zusarn_ra_DemotionFunc, zusarn_DemotionContext*,
                                             zuerr::Status* status) {
  unsupported(status, "createSessionWithDemotionFunc", kCreateSessionWithDemotionFuncLine);
  // A filler and not a session: the status is what tells the caller that nothing was created.
  return 0;
}

void dummy_destroySession(uint64_t) {
  assertNeverCalled("dummy_destroySession", kDestroySessionLine);
}

zusarn_ra_TerminalIterator dummy_getAllTerminals(uint64_t, zuerr::Status*) {
  assertNeverCalled("dummy_getAllTerminals", kGetAllTerminalsLine);
}

void dummy_TerminalIterator_next(zusarn_ra_TerminalIterator, zuerr::Status*) {
  assertNeverCalled("dummy_TerminalIterator_next", kNextLine);
}

bool dummy_TerminalIterator_isEnd(zusarn_ra_TerminalIterator) {
  assertNeverCalled("dummy_TerminalIterator_isEnd", kIsEndLine);
}

const char* dummy_TerminalIterator_getStringAttribute(zusarn_ra_TerminalIterator, const char*,
                                                      zuerr::Status*) {
  assertNeverCalled("dummy_TerminalIterator_getStringAttribute", kGetStringAttributeLine);
}

bool dummy_TerminalIterator_getBoolAttribute(zusarn_ra_TerminalIterator, const char*,
                                             zuerr::Status* status) {
  // The one substitute that reports kAttributeNotImplemented instead of kFeatureUnsupported, so
  // callers can tell the two apart by code. The false below is not the attribute's value.
  notImplemented(status, zuerr::errors::kAttributeNotImplemented,
                 "TerminalIterator_getBoolAttribute", kGetBoolAttributeLine);
  return false;
}

uint32_t dummy_TerminalIterator_getU32Attribute(zusarn_ra_TerminalIterator, const char*,
                                                zuerr::Status* status) {
  unsupported(status, "TerminalIterator_getU32Attribute", kGetU32AttributeLine);
  return 0;
}

void dummy_TerminalIterator_resetTerminal(zusarn_ra_TerminalIterator, const char*,
                                          zuerr::Status* status) {
  unsupported(status, "TerminalIterator_resetTerminal", kResetTerminalLine);
}

int32_t dummy_TerminalIterator_calculateResetTerminal(uint64_t, zusarn_ra_TerminalIterator,
                                                      const char*, zuerr::Status* status) {
  unsupported(status, "TerminalIterator_calculateResetTerminal", kCalculateResetTerminalLine);
  // Says nothing about the reset; only the status carries the outcome.
  return 0;
}

void dummy_TerminalIterator_destroy(zusarn_ra_TerminalIterator) {
  assertNeverCalled("dummy_TerminalIterator_destroy", kIteratorDestroyLine);
}

void dummy_getHandledConstraints(uint64_t, char**, zuerr::Status* status) {
  // The reply pointer is not written, so whatever the caller had there remains. Check the status
  // before reading it.
  unsupported(status, "getHandledConstraints", kGetHandledConstraintsLine);
}

int32_t dummy_calculateRoute(uint64_t, const char*, const char*, const char*, char**,
                             zuerr::Status* status) {
  // Fails without looking at the seeds or destinations, and leaves the reply pointer as it was.
  unsupported(status, "calculateRoute", kCalculateRouteLine);
  return 0;
}

void dummy_reserveRoute(uint64_t, uint32_t, char**, zuerr::Status* status) {
  // The conflicts pointer stays unwritten too, so this failure must not be read as a reservation
  // conflict.
  unsupported(status, "reserveRoute", kReserveRouteLine);
}

void dummy_programRoute(uint64_t, uint32_t, zuerr::Status* status) {
  unsupported(status, "programRoute", kProgramRouteLine);
}

void dummy_unprogramRoute(uint64_t, uint32_t) {
  // There is no status parameter to report through, so the choice is between halting and silently
  // doing nothing. The same holds for the other route teardown calls below.
  assertNeverCalled("dummy_unprogramRoute", kUnprogramRouteLine);
}

void dummy_unreserveRoute(uint64_t, uint32_t) {
  assertNeverCalled("dummy_unreserveRoute", kUnreserveRouteLine);
}

void dummy_beginExceptionalRouteDestruction(uint64_t, uint32_t) {
  assertNeverCalled("dummy_beginExceptionalRouteDestruction",
                    kBeginExceptionalRouteDestructionLine);
}

void dummy_destroyRoute(uint64_t, uint32_t) {
  assertNeverCalled("dummy_destroyRoute", kDestroyRouteLine);
}

void dummy_getRouteTerminalPath(uint64_t, uint32_t, char**, zuerr::Status* status) {
  unsupported(status, "getRouteTerminalPath", kGetRouteTerminalPathLine);
}

void fillWithDummies(EntryPoints* table) {
// An entry called programRoute expands to table->programRoute = &dummy_programRoute. A new entry
// point without a substitute, or one whose signature differs, therefore fails to compile. The
// second macro argument is not used here.
#define ZUSARN_RA_FILL_DUMMY(name, set) table->name = &dummy_##name;
  // Every listed slot is overwritten, so this has to run before an adaptor's own functions are
  // stored; run later, it would replace them.
  ZUSARN_RA_FOR_EACH_ENTRY_POINT(ZUSARN_RA_FILL_DUMMY)
#undef ZUSARN_RA_FILL_DUMMY
}

}  // namespace dummies
}  // namespace routingAdaptorWrapper
}  // namespace zusarn
