// The knobs and counters of the test adaptor, read and set by the tests
// through testAdaptorControl() in the loaded library.
#pragma once

#include <atomic>
#include <cstdint>

#include "SarnUtils.h"

namespace testadaptor {

constexpr int kMaxSessions = 4096;

struct Control {
  std::atomic<int> createSessionCalls{0};
  std::atomic<int> createSessionWithDemotionFuncCalls{0};
  std::atomic<int> destroySessionCalls{0};
  std::atomic<int> reserveCalls{0};
  std::atomic<int> programCalls{0};
  std::atomic<int> unprogramCalls{0};
  std::atomic<int> unreserveCalls{0};
  std::atomic<int> destroyRouteCalls{0};
  std::atomic<int> beginExceptionalCalls{0};
  std::atomic<int> liveSessions{0};
  // The terminal walk: iterators handed out and destroyed, isEnd asked, and
  // calls that were given a status already holding a code.
  std::atomic<int> iteratorsCreated{0};
  std::atomic<int> iteratorsDestroyed{0};
  std::atomic<int> isEndCalls{0};
  std::atomic<int> usedStatuses{0};

  // Negative: the entry point fails with this code and a payload.
  std::atomic<int32_t> createSessionFailure{0};
  std::atomic<int32_t> reserveFailure{0};
  std::atomic<int32_t> programFailure{0};
  std::atomic<int32_t> calculateFailure{0};
  // The first call of this terminal-walk step fails with terminalFailure;
  // every other call of the walk leaves a warning when warnOnTerminalCalls.
  enum class TerminalStep {
    kNone,
    kGetAllTerminals,
    kNext,
    kGetStringAttribute,
    kGetBoolAttribute,
    kResetTerminal,
    kCalculateResetTerminal
  };
  std::atomic<TerminalStep> failingTerminalStep{TerminalStep::kNone};
  std::atomic<int32_t> terminalFailure{0};
  std::atomic<bool> warnOnTerminalCalls{false};
  // Given back as the conflicts reply of a refused reservation (may be null).
  const char* reserveConflicts = nullptr;
  // Given back as the possibilities reply; null gives "[]".
  const char* calculateReply = nullptr;
  const char* handledConstraintsReply = nullptr;
  const char* terminalPathReply = nullptr;

  // Called inside programRoute with the session and ticket, before it returns.
  void (*programHook)(void* argument, uint64_t session, uint32_t ticket) = nullptr;
  void* programHookArgument = nullptr;

  // Per session (index = session value), set by createSessionWithDemotionFunc.
  std::atomic<zusarn_DemotionContext*> contexts[kMaxSessions] = {};
  std::atomic<zusarn_ra_DemotionFunc> demotionFunc{nullptr};
  std::atomic<zusarn_ra_Allocator> allocator{nullptr};
};

using ControlFunction = Control* (*)();
constexpr const char* kControlSymbol = "testAdaptorControl";

}  // namespace testadaptor
