// What the runner's units share: the state of one calculation and the
// builder of the runner's own failures.
#pragma once

#include <initializer_list>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "CommandRunner.h"
#include "RoutingAdaptorWrapperAnnotations.h"
#include "status/exception.h"
#include "status/throwError.h"
#include "sysapi.h"
#include "utils.h"

namespace zusarn {

struct CommandRunner::SearchContext {
  explicit SearchContext(RouteAttributeSet& attributes) : attributes(attributes) {}
  RouteAttributeSet& attributes;
  // Every wrapper a candidate may point at stays alive until the calculation
  // ends, even when a demotion takes it out of the session meanwhile.
  std::vector<routingAdaptorWrapper::WrapperPtr> adaptors;
  // The result of the latest adaptor calculation.
  int32_t lastResult = 0;
};

// Holds the runner mutex for one operation. The outermost hold, before it
// lets go, drops the session's routes through every device that a demotion
// raised on this thread meanwhile named.
class CommandRunner::Lock {
 public:
  explicit Lock(CommandRunner& runner) : runner_(runner) { runner_.mutex_.lock(); }
  Lock(CommandRunner& runner, std::adopt_lock_t) : runner_(runner) {}
  ~Lock() {
    if (runner_.mutex_.depth() == 1) runner_.drainPendingDrops();
    runner_.mutex_.unlock();
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  CommandRunner& runner_;
};

namespace runner {

constexpr zuerr::Unit kUnit{"CommandRunner", ZU_COMPONENT};
constexpr zuerr::Unit kRouteTypesUnit{"RouteTypes", ZU_COMPONENT};

// "zusarn_debug" {"msg": message, ...} of the runner's own refusals.
inline zuerr::ErrorDetails debug(const char* message) {
  return zuerr::ErrorDetails::debug(zuerr::members::kZusarnDebug, message);
}

// An operation's failures as the client reads them. allocationLine 0: an
// allocation failure is not the operation's to report and passes on, as
// does any exception that is neither a zuerr one nor a ThriftStatus.
template <class F>
auto converted(int allocationLine, F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    const zuerr::SourceLocation allocation = kUnit.at(allocationLine);
    rethrowAsCommandException(allocationLine != 0 ? &allocation : nullptr, nullptr);
  }
}

// A terminal reset's failures name the terminal as the client wrote it, so
// that the translator can say which one could not be reset.
template <class F>
auto withTerminalUsage(const std::string& terminalUri, F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const zuerr::ExceptionBase& error) {
    routingAdaptorWrapper::annotateTerminalUsage(terminalUri, error.status());
    throw;
  }
}

// A candidate list that destroys its adaptor routes front to back on every
// way out.
struct CandidateList {
  CandidateList() = default;
  CandidateList(const CandidateList&) = delete;
  CandidateList& operator=(const CandidateList&) = delete;
  ~CandidateList() { clearSegmentList(list); }
  SegmentList list;
};

}  // namespace runner
}  // namespace zusarn
