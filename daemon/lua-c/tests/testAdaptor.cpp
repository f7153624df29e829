// One routing adaptor, built into several libraries that differ in the
// version they answer and the entry points they export, so that the binding
// can be tested against every combination.
//   TESTRA_NAME     the adaptor name (the library is lib<name>.so)
//   TESTRA_VERSION  what getAPIVersion answers
//   TESTRA_SETS     highest entry-point set exported (1, 2 or 3)
//   TESTRA_OMIT_<entry point>  defined to leave that entry point out
#include <cstdlib>
#include <cstring>

#include "testAdaptorControl.h"

// Builds the exported entry points of a routing adaptor with canned answers, whose behaviour a
// test steers and observes through one shared Control. Opening a session stores the caller's
// allocator, and string replies are later copied into blocks from it, so a session has to be
// opened before a reply can be copied. The terminal walk runs from getAllTerminals through isEnd,
// attribute reads and next over a fixed table, and terminalCall injects failures or warnings into
// its steps. Requested failures are reported through the status argument, not by the return value
// alone.
#define TESTRA_CAT3(a, b, c) a##b##c
// The extra level lets TESTRA_NAME expand before ## pastes it: with the name foo,
// TESTRA_ENTRY(destroyRoute) becomes zusarn_ra_foo_destroyRoute. Pasting directly would put the
// text TESTRA_NAME into the symbol.
#define TESTRA_SYMBOL3(a, b, c) TESTRA_CAT3(a, b, c)
#define TESTRA_ENTRY(name) TESTRA_SYMBOL3(zusarn_ra_, TESTRA_NAME, _##name)
// C linkage keeps the symbol unmangled, so it can be looked up by its plain name.
#define TESTRA_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

testadaptor::Control g_control;
std::atomic<uint64_t> g_nextSession{1};

struct Iterator {
  int position;
};

const char* kTerminals[] = {"PFI0", "PXI_Trig0"};

// The block comes from the caller's allocator and includes the terminator, so "[]" asks for 3
// bytes. Null text gives null without allocating. With TESTRA_SETS at 1 nothing calls this, hence
// the attribute.
[[maybe_unused]] char* copyReply(const char* text) {
  if (!text) return nullptr;
  size_t size = std::strlen(text) + 1;
  char* block = static_cast<char*>(g_control.allocator.load()(nullptr, size));
  std::memcpy(block, text, size);
  return block;
}

void fail(zuerr_Status* status, int32_t code, const char* what) {
  if (!zuerr_setCode(status, code)) return;
  zuerr::StatusJsonBuilder(status)
      .addString("error_constant", "testAdaptorFailure")
      .addString("what", what);
}

using TerminalStep = testadaptor::Control::TerminalStep;

// One call of the terminal walk: notes a status that is not fresh, fails
// the step's first call when asked to, and otherwise may leave a warning.
// Returns false when the call failed.
bool terminalCall(TerminalStep step, zuerr_Status* status, const char* what) {
  // Any non-zero code counts, so a status reused after warning 5 shows up just like one holding an
  // error.
  if (status->code != 0) g_control.usedStatuses.fetch_add(1);
  TerminalStep failing = step;
  // Matching and clearing the knob is one atomic step, so a single call fails even when threads
  // race. On a mismatch the exchange overwrites failing, which is why step is copied first.
  if (g_control.failingTerminalStep.compare_exchange_strong(failing, TerminalStep::kNone)) {
    fail(status, g_control.terminalFailure.load(), what);
    return false;
  }
  if (g_control.warnOnTerminalCalls.load()) fail(status, 5, what);
  return true;
}

// Shared by both ways of creating a session. A requested failure only fills the status: the
// session number is still returned and counted as live, so liveSessions drops back only when that
// session is destroyed too. Numbers start at 1.
uint64_t openSession(zusarn_ra_Allocator allocator, zuerr_Status* status) {
  g_control.allocator = allocator;
  uint64_t session = g_nextSession.fetch_add(1);
  g_control.liveSessions.fetch_add(1);
  int32_t failure = g_control.createSessionFailure.load();
  if (failure < 0) fail(status, failure, "createSession");
  return session;
}

}  // namespace

TESTRA_EXPORT testadaptor::Control* testAdaptorControl() { return &g_control; }

TESTRA_EXPORT int32_t TESTRA_ENTRY(getAPIVersion)() { return TESTRA_VERSION; }

#ifndef TESTRA_OMIT_createSession
TESTRA_EXPORT uint64_t TESTRA_ENTRY(createSession)(const char*, zusarn_ra_Allocator allocator,
                                                   zuerr_Status* status) {
  g_control.createSessionCalls.fetch_add(1);
  return openSession(allocator, status);
}
#endif

TESTRA_EXPORT void TESTRA_ENTRY(destroySession)(uint64_t session) {
  g_control.destroySessionCalls.fetch_add(1);
  g_control.liveSessions.fetch_sub(1);
  if (session < testadaptor::kMaxSessions) {
    // Taking the pointer out and leaving null means a repeated destroy cannot release the same
    // reference twice. Sessions opened without a demotion context find null here.
    zusarn_DemotionContext* context = g_control.contexts[session].exchange(nullptr);
    if (context) context->table->release(context);
  }
}

TESTRA_EXPORT zusarn_ra_TerminalIterator TESTRA_ENTRY(getAllTerminals)(uint64_t,
                                                                       zuerr_Status* status) {
  if (!terminalCall(TerminalStep::kGetAllTerminals, status, "getAllTerminals")) return nullptr;
  g_control.iteratorsCreated.fetch_add(1);
  // The caller owns the iterator until TerminalIterator_destroy deletes it. A failed call returns
  // earlier, so iteratorsCreated counts only iterators really handed out.
  return new Iterator{0};
}

TESTRA_EXPORT void TESTRA_ENTRY(TerminalIterator_next)(zusarn_ra_TerminalIterator iterator,
                                                       zuerr_Status* status) {
  if (!terminalCall(TerminalStep::kNext, status, "TerminalIterator_next")) return;
  // Reached only when the step succeeded, so a failed next leaves the iterator on the same
  // terminal.
  ++static_cast<Iterator*>(iterator)->position;
}

TESTRA_EXPORT bool TESTRA_ENTRY(TerminalIterator_isEnd)(zusarn_ra_TerminalIterator iterator) {
  g_control.isEndCalls.fetch_add(1);
  // The 2 must match the size of kTerminals. A full walk gets false at positions 0 and 1, then
  // true at 2.
  return static_cast<Iterator*>(iterator)->position >= 2;
}

TESTRA_EXPORT const char* TESTRA_ENTRY(TerminalIterator_getStringAttribute)(
    zusarn_ra_TerminalIterator iterator, const char* name, zuerr_Status* status) {
  if (!terminalCall(TerminalStep::kGetStringAttribute, status,
                    "TerminalIterator_getStringAttribute")) {
    return nullptr;
  }
  if (std::strcmp(name, "name") != 0) return nullptr;
  // Valid only while isEnd answers false. The pointer refers to static text, not to a block from
  // the allocator.
  return kTerminals[static_cast<Iterator*>(iterator)->position];
}

#ifndef TESTRA_OMIT_TerminalIterator_destroy
TESTRA_EXPORT void TESTRA_ENTRY(TerminalIterator_destroy)(zusarn_ra_TerminalIterator iterator) {
  g_control.iteratorsDestroyed.fetch_add(1);
  delete static_cast<Iterator*>(iterator);
}
#endif

#if TESTRA_SETS >= 2
TESTRA_EXPORT void TESTRA_ENTRY(getHandledConstraints)(uint64_t, char** reply, zuerr_Status*) {
  *reply = copyReply(g_control.handledConstraintsReply ? g_control.handledConstraintsReply : "[]");
}

TESTRA_EXPORT int32_t TESTRA_ENTRY(calculateRoute)(uint64_t, const char*, const char*, const char*,
                                                   char** reply, zuerr_Status* status) {
  *reply = copyReply(g_control.calculateReply ? g_control.calculateReply : "[]");
  // The reply has been allocated by now, so a failing call still hands a block to the caller.
  int32_t failure = g_control.calculateFailure.load();
  if (failure < 0) fail(status, failure, "calculateRoute");
  return 0;
}

TESTRA_EXPORT void TESTRA_ENTRY(reserveRoute)(uint64_t, uint32_t, char** conflicts,
                                              zuerr_Status* status) {
  g_control.reserveCalls.fetch_add(1);
  // The conflicts output is written only on failure. After a successful reservation it keeps
  // whatever the caller put there.
  int32_t failure = g_control.reserveFailure.load();
  if (failure < 0) {
    *conflicts = copyReply(g_control.reserveConflicts);
    fail(status, failure, "reserveRoute");
  }
}

TESTRA_EXPORT void TESTRA_ENTRY(programRoute)(uint64_t session, uint32_t ticket,
                                              zuerr_Status* status) {
  g_control.programCalls.fetch_add(1);
  // The hook runs before programFailure is read, so it can still decide whether this very call
  // fails.
  if (g_control.programHook) g_control.programHook(g_control.programHookArgument, session, ticket);
  int32_t failure = g_control.programFailure.load();
  if (failure < 0) fail(status, failure, "programRoute");
}

TESTRA_EXPORT void TESTRA_ENTRY(unprogramRoute)(uint64_t, uint32_t) {
  g_control.unprogramCalls.fetch_add(1);
}

TESTRA_EXPORT void TESTRA_ENTRY(unreserveRoute)(uint64_t, uint32_t) {
  g_control.unreserveCalls.fetch_add(1);
}

TESTRA_EXPORT void TESTRA_ENTRY(beginExceptionalRouteDestruction)(uint64_t, uint32_t) {
  g_control.beginExceptionalCalls.fetch_add(1);
}

TESTRA_EXPORT void TESTRA_ENTRY(destroyRoute)(uint64_t, uint32_t) {
  g_control.destroyRouteCalls.fetch_add(1);
}

TESTRA_EXPORT void TESTRA_ENTRY(getRouteTerminalPath)(uint64_t, uint32_t, char** reply,
                                                      zuerr_Status*) {
  *reply = copyReply(g_control.terminalPathReply ? g_control.terminalPathReply : "[]");
}

TESTRA_EXPORT bool TESTRA_ENTRY(TerminalIterator_getBoolAttribute)(zusarn_ra_TerminalIterator,
                                                                   const char*,
                                                                   zuerr_Status* status) {
  // The result is ignored: a failed call also returns true, and only the status tells the two
  // apart.
  terminalCall(TerminalStep::kGetBoolAttribute, status, "TerminalIterator_getBoolAttribute");
  return true;
}

TESTRA_EXPORT uint32_t TESTRA_ENTRY(TerminalIterator_getU32Attribute)(zusarn_ra_TerminalIterator,
                                                                      const char*, zuerr_Status*) {
  // There is no TerminalStep for this entry point, so it neither fails, warns nor counts a used
  // status.
  return 7;
}

TESTRA_EXPORT void TESTRA_ENTRY(TerminalIterator_resetTerminal)(zusarn_ra_TerminalIterator,
                                                                const char*, zuerr_Status* status) {
  terminalCall(TerminalStep::kResetTerminal, status, "TerminalIterator_resetTerminal");
}

TESTRA_EXPORT uint64_t TESTRA_ENTRY(createSessionWithDemotionFunc)(
    const char*, zusarn_ra_Allocator allocator, zusarn_ra_DemotionFunc demotionFunc,
    zusarn_DemotionContext* context, zuerr_Status* status) {
  g_control.createSessionWithDemotionFuncCalls.fetch_add(1);
  // One slot serves all sessions, so the latest call's function replaces the earlier one.
  g_control.demotionFunc.store(demotionFunc);
  uint64_t session = openSession(allocator, status);
  // The context is kept even if openSession reported a failure. destroySession applies the same
  // bound, so each reference taken here has a slot to be released from.
  if (session < testadaptor::kMaxSessions) {
    // Kept beyond this call, so it takes a reference of its own.
    context->table->addRef(context);
    g_control.contexts[session].store(context);
  }
  return session;
}
#endif

#if TESTRA_SETS >= 3 && !defined(TESTRA_OMIT_TerminalIterator_calculateResetTerminal)
TESTRA_EXPORT int32_t TESTRA_ENTRY(TerminalIterator_calculateResetTerminal)(
    uint64_t, zusarn_ra_TerminalIterator, const char*, zuerr_Status* status) {
  terminalCall(TerminalStep::kCalculateResetTerminal, status,
               "TerminalIterator_calculateResetTerminal");
  return 11;
}
#endif
