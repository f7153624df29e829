/*
 * Moves a route up and down its states by calling the adaptor of each segment, and writes the new
 * state only after the calls are done. Reserving and programming can be refused and then undo
 * their own work before they throw; the steps back swallow exceptions, so they go on to the
 * remaining segments. Teardown chains the steps back, each reading the state the one before left.
 */
#include "routeState.h"

#include "RoutingAdaptorWrapperAnnotations.h"
#include "status/exception.h"
#include "status/throwError.h"

namespace zusarn {

namespace {

constexpr zuerr::Unit kUnit{"routeState", ZU_COMPONENT};
// These numbers are the line reported in an invalid-state error and are compared by the tests;
// they do not follow the layout of this file.
constexpr int kUnreserveLine = 15;
constexpr int kUnprogramLine = 30;
constexpr int kReserveLine = 80;
constexpr int kProgramLine = 139;

void requireState(const Route& route, int32_t state, int line) {
  if (route.state == state) return;
  zuerr::throwError(zuerr::errors::kErrorInvalidState, kUnit.at(line));
}

using WrapperCall = void (routingAdaptorWrapper::RoutingAdaptorWrapper::*)(uint32_t);

// Taking a route back cannot fail: a call that throws anyway must not stop
// the others, or segments would stay reserved or programmed.
void callQuietly(RouteSegment& segment, WrapperCall call) noexcept {
  if (!segment.adaptor) return;
  try {
    (segment.adaptor->*call)(segment.ticket);
  } catch (...) {
  }
}

void callLastToFirst(Route& route, WrapperCall call) noexcept {
  for (auto segment = route.segments.rbegin(); segment != route.segments.rend(); ++segment) {
    callQuietly(**segment, call);
  }
}

void callInReverse(const std::vector<RouteSegment*>& segments, WrapperCall call) noexcept {
  for (auto segment = segments.rbegin(); segment != segments.rend(); ++segment) {
    callQuietly(**segment, call);
  }
}

}  // namespace

// Goes on to the remaining segments after a refusal, so the error can carry all refusals at once.
// If the second of three is refused, the third is still reserved, then the third and first are
// unreserved and the merged error is thrown.
void RouteDatabase::reserveRoute(Route& route) {
  requireState(route, kRouteStateCalculated, kReserveLine);
  const RouteEndpoint& source = route.source;
  const RouteEndpoint& destination = route.destination;
  const std::string ownerName = route.attributes ? route.attributes->ownerName : std::string();
  std::vector<RouteSegment*> reserved;
  routingAdaptorWrapper::FailureList failures;
  try {
    // Room for all segments is taken before the first adaptor call, so the push_back after a
    // granted reservation cannot throw and lose track of it.
    reserved.reserve(route.segments.size());
    for (const std::unique_ptr<RouteSegment>& segment : route.segments) {
      if (!segment->adaptor) continue;
      try {
        segment->adaptor->reserveRoute(segment->ticket, source.deviceName, source.terminalName,
                                       destination.deviceName, destination.terminalName, ownerName);
        reserved.push_back(segment.get());
      } catch (const zuerr::ExceptionBase& refusal) {
        // If recording the refusal fails for lack of memory, the outer handler still unreserves
        // what was granted.
        failures.emplace_back();
        zuerr_mergeStatus(&failures.back(), refusal.status(), nullptr);
      }
    }
  } catch (...) {
    callInReverse(reserved, &routingAdaptorWrapper::RoutingAdaptorWrapper::unreserveRoute);
    throw;
  }
  if (failures.empty()) {
    route.state = kRouteStateReserved;
    return;
  }
  // Done before the error is built, so an exception while merging leaves nothing reserved.
  callInReverse(reserved, &routingAdaptorWrapper::RoutingAdaptorWrapper::unreserveRoute);
  zuerr::Exception error;
  routingAdaptorWrapper::mergeAdaptorStatuses(source.deviceName, source.terminalName,
                                              destination.deviceName, destination.terminalName,
                                              failures, error.status());
  throw error;
}

// Unlike reserveRoute this stops at the first refusal, so later segments are not asked and the
// error wraps a single status.
void RouteDatabase::programRoute(Route& route) {
  requireState(route, kRouteStateReserved, kProgramLine);
  std::vector<RouteSegment*> programmed;
  try {
    programmed.reserve(route.segments.size());
    for (const std::unique_ptr<RouteSegment>& segment : route.segments) {
      if (!segment->adaptor) continue;
      try {
        segment->adaptor->programRoute(segment->ticket);
      } catch (const zuerr::ExceptionBase& refusal) {
        // The refused segment itself is left to its adaptor.
        callInReverse(programmed, &routingAdaptorWrapper::RoutingAdaptorWrapper::unprogramRoute);
        // Already taken back: the handler below sees this error pass too.
        programmed.clear();
        zuerr::Exception error;
        routingAdaptorWrapper::mergeInputStatus(
            route.source.deviceName, route.source.terminalName, route.destination.deviceName,
            route.destination.terminalName, refusal.status(), error.status());
        throw error;
      }
      programmed.push_back(segment.get());
    }
  } catch (...) {
    callInReverse(programmed, &routingAdaptorWrapper::RoutingAdaptorWrapper::unprogramRoute);
    throw;
  }
  route.state = kRouteStateProgrammed;
}

void RouteDatabase::unprogramRoute(Route& route) {
  requireState(route, kRouteStateProgrammed, kUnprogramLine);
  callLastToFirst(route, &routingAdaptorWrapper::RoutingAdaptorWrapper::unprogramRoute);
  route.state = kRouteStateReserved;
}

void RouteDatabase::unreserveRoute(Route& route) {
  requireState(route, kRouteStateReserved, kUnreserveLine);
  callLastToFirst(route, &routingAdaptorWrapper::RoutingAdaptorWrapper::unreserveRoute);
  route.state = kRouteStateCalculated;
}

// Deleting a segment gives its ticket back to the adaptor. Each one leaves the list before it is
// deleted, last to first, an order that clearing the vector would not promise. The state is not
// checked here; callers do that.
void RouteDatabase::destroyCalculatedRoute(Route& route) {
  while (!route.segments.empty()) {
    std::unique_ptr<RouteSegment> segment = std::move(route.segments.back());
    route.segments.pop_back();
  }
  route.source.adaptor = nullptr;
  route.destination.adaptor = nullptr;
  route.state = kRouteStateNone;
}

void RouteDatabase::beginExceptionalRouteDestruction(Route& route) {
  callLastToFirst(route,
                  &routingAdaptorWrapper::RoutingAdaptorWrapper::beginExceptionalRouteDestruction);
}

// A programmed route passes all three tests, 300 to 200 to 100 to 0, because each call lowers the
// state that the next line reads.
void RouteDatabase::teardownRoute(Route& route) {
  if (route.state == kRouteStateProgrammed) unprogramRoute(route);
  if (route.state == kRouteStateReserved) unreserveRoute(route);
  if (route.state == kRouteStateCalculated) destroyCalculatedRoute(route);
  route.state = kRouteStateNone;
}

void RouteDatabase::teardownRouteExceptionally(Route& route) {
  if (route.state == kRouteStateProgrammed) beginExceptionalRouteDestruction(route);
  teardownRoute(route);
}

// Each route joins at the phase its state calls for: a reserved one is skipped by the first two
// loops, and one in state none by all four.
void RouteDatabase::teardownRoutes(const std::vector<Route*>& routes) {
  for (Route* route : routes) {
    if (route->state == kRouteStateProgrammed) beginExceptionalRouteDestruction(*route);
  }
  for (Route* route : routes) {
    if (route->state == kRouteStateProgrammed) unprogramRoute(*route);
  }
  for (Route* route : routes) {
    if (route->state == kRouteStateReserved) unreserveRoute(*route);
  }
  for (Route* route : routes) {
    if (route->state == kRouteStateCalculated) destroyCalculatedRoute(*route);
  }
}

}  // namespace zusarn
