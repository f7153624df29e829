// What the runner's units share: the state of one calculation and the
// builder of the runner's own failures.
#pragma once

#include <initializer_list>
#include <new>
#include <string>
#include <vector>

#include "CommandRunner.h"
#include "RoutingAdaptorWrapperAnnotations.h"
#include "status/exception.h"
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

namespace runner {

constexpr const char* kUnit = "CommandRunner";
constexpr const char* kRouteTypesUnit = "RouteTypes";

constexpr int32_t kInternalError = -89110;
constexpr int32_t kOutOfMemory = -52000;

struct DebugMember {
  const char* name;
  std::string value;
  // Numbers go in as they stand, everything else as a JSON string.
  bool number = false;
};

// code, "error_constant" (when given), "file", "line", "component" and, when
// msg is given, "zusarn_debug" {"msg", details...} in that order.
[[noreturn]] void raise(int32_t code, const char* errorConstant, const char* unit, int line,
                        const char* msg = nullptr, std::initializer_list<DebugMember> details = {});

// allocationLine 0: an allocation failure is not the operation's to report.
template <class F>
auto converted(int allocationLine, F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const zuerr::ExceptionBase& error) {
    throw CommandException(*error.status());
  } catch (const std::bad_alloc&) {
    if (allocationLine == 0) throw;
    throw CommandException(kOutOfMemory,
                           zuerr::SourceLocation{kUnit, allocationLine, ZU_COMPONENT});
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
