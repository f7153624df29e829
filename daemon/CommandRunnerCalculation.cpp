// Route calculation: terminal resolution, the single-device route, the choice
// among an adaptor's candidates, the bus-line claim, the retry with
// reservations ignored, and the reset route of a terminal.
#include <new>

#include "CommandRunner.h"
#include "CommandRunnerInternal.h"
#include "DemotionHandler.h"
#include "RoutingAdaptorWrapperAnnotations.h"
#include "TerminalCursor.h"
#include "adaptorExchange.h"
#include "status/exception.h"
#include "status/throwError.h"
#include "sysapi.h"
#include "sysapiTerminalDirectory.h"
#include "text/utf8Compare.h"
#include "utils.h"

namespace zusarn {

namespace {

using runner::CandidateList;
using runner::converted;
using runner::debug;
using runner::kRouteTypesUnit;
using runner::kUnit;
namespace errors = zuerr::errors;

// These texts travel in the thrown status through debug(), next to named values such as deviceId,
// so they say what went wrong while the values say where.
constexpr const char* kMultipleBestText = "Multiple 'best' routes found meeting constraints";
constexpr const char* kNotOnClaimedBusText =
    "This device does not connect to the bus this terminal claims to connect to!";
constexpr const char* kNoBusOfTypeText = "This device does not connect to any buses of this type!";
constexpr const char* kSeveralBusesOfTypeText =
    "This device connects to multiple buses of this type, but we don't know which one this "
    "terminal connects to!";
constexpr const char* kProviderCountText =
    "There should be exactly one device that provides this bus!";
constexpr const char* kLineNotInProviderText = "Trig line not found in device that owns this bus";
// Shared by checkSearchAdaptors and calculateResetTerminal, which both refuse a route whose device
// was dropped or replaced while an adaptor was being asked.
constexpr const char* kAdaptorLeftText =
    "A device of the route left the session during the calculation";

// Fixed numbers handed to at() to form the location an error reports. They are not positions in
// this file, so moving code here must not change them. The three attribute numbers go with
// kRouteTypesUnit, the rest with kUnit.
constexpr int kMultipleBestLine = 157;
constexpr int kInversionLine = 165;
constexpr int kRouteNotSupportedLine = 166;
constexpr int kNewAttributeTypeLine = 104;
constexpr int kAttributeTypeLine = 131;
constexpr int kConflictLine = 226;
constexpr int kBadClientLine = 900;
constexpr int kNoBusOfTypeLine = 1286;
constexpr int kSeveralBusesLine = 1296;
constexpr int kNotOnClaimedBusLine = 1308;
constexpr int kProviderCountLine = 1324;
constexpr int kLineNotInProviderLine = 1341;
constexpr int kAdaptorLeftLine = 1360;
constexpr int kResetTerminalNotFoundLine = 1543;
constexpr int kResetTerminalAllocLine = 1591;

// A range test, so it relies on the attribute type constants lying in sequence from kAttributeBool
// to kAttributeString. A type added outside that range is refused by the list operations below
// until this test is widened.
bool knownType(int32_t type) { return type >= kAttributeBool && type <= kAttributeString; }

// Expects both attributes to have the same, known type, since it switches on a.type alone and
// compares anything that is not bool or integer as text. Callers check this first.
bool sameValue(const TypedAttribute& a, const TypedAttribute& b) {
  switch (a.type) {
    case kAttributeBool:
      // Only the low byte counts for a bool: 0x100 equals 0, but 1 and 2 differ although both are
      // nonzero.
      return (a.scalarValue & 0xFF) == (b.scalarValue & 0xFF);
    case kAttributeSigned:
    case kAttributeUnsigned:
      return a.scalarValue == b.scalarValue;
    default:
      return a.stringValue == b.stringValue;
  }
}

// Passes pointer ranges instead of C strings, so the lengths come from the strings themselves. A
// result of 0 means the names match regardless of case.
bool foldedEqual(const std::string& a, const std::string& b) {
  return zuwlk::compareUtf8NoCase(a.data(), a.data() + a.size(), b.data(), b.data() + b.size()) ==
         0;
}

}  // namespace

// Not atomic: entries are merged one at a time, so a conflict leaves the earlier ones in the
// target. With source a, b, c and a conflict on b, the target has gained a and never sees c.
// Callers that need the old list after a failure must keep a copy.
bool mergeAttributeList(AttributeList& target, const AttributeList& source, bool failOnConflict) {
  for (const TypedAttribute* attribute = source.first(); attribute;
       attribute = source.next(attribute)) {
    TypedAttribute* existing = target.find(attribute->name);
    if (!existing) {
      // Checked before anything is allocated or inserted, so an attribute of unknown type never
      // enters the target through this function.
      if (!knownType(attribute->type)) {
        zuerr::throwError(errors::kErrorInvalidState, kRouteTypesUnit.at(kNewAttributeTypeLine));
      }
      // The target gets its own copy, so the source stays unchanged and neither list depends on
      // the lifetime of the other.
      auto copy = std::make_unique<TypedAttribute>();
      copy->name = attribute->name;
      copy->type = attribute->type;
      copy->scalarValue = attribute->scalarValue;
      copy->stringValue = attribute->stringValue;
      target.insert(std::move(copy));
      continue;
    }
    // Two attributes with one name but different types skip the value comparison and count as a
    // conflict, even if their values look alike.
    if (existing->type == attribute->type) {
      if (!knownType(attribute->type)) {
        zuerr::throwError(errors::kErrorInvalidState, kRouteTypesUnit.at(kAttributeTypeLine));
      }
      // A repeated attribute with an equal value is no conflict; the target's existing entry is
      // kept.
      if (sameValue(*existing, *attribute)) continue;
    }
    if (failOnConflict) {
      zuerr::throwError(errors::kZusarnErrorAmbiguous, kRouteTypesUnit.at(kConflictLine));
    }
    // The conflicting entry in the target keeps its own value; the source never overwrites it.
    return false;
  }
  return true;
}

// Walks both lists in step and compares entry by entry, which works because both are in name
// order. The size check up front means the loop ends on both sides together, and two empty lists
// are equal.
bool attributeListsEqual(const AttributeList& a, const AttributeList& b) {
  if (a.size() != b.size()) return false;
  const TypedAttribute* left = a.first();
  const TypedAttribute* right = b.first();
  for (; left && right; left = a.next(left), right = b.next(right)) {
    if (left->name != right->name || left->type != right->type) return false;
    // Reached only when both sides agree on name and type, so checking the left type covers both.
    // An unknown type throws instead of giving an answer.
    if (!knownType(left->type)) {
      zuerr::throwError(errors::kErrorInvalidState, kRouteTypesUnit.at(kAttributeTypeLine));
    }
    if (!sameValue(*left, *right)) return false;
  }
  return true;
}

// Returns a plain reference, which stays valid for the whole search because the wrapper is also
// stored in search.adaptors. Without that entry, a demotion that removes the wrapper from the
// database could leave the reference dangling.
routingAdaptorWrapper::RoutingAdaptorWrapper& CommandRunner::acquireAdaptor(
    SearchContext& search, const std::string& deviceId) {
  routingAdaptorWrapper::WrapperPtr wrapper = routingAdaptorWrapper::acquireAdaptorForDevice(
      liveDatabase().adaptors(), demotionHandler_, deviceId);
  bool known = false;
  // Compares wrappers, not device ids. If a device was dropped and acquired again, both its old
  // and new wrapper are kept, and checkSearchAdaptors then fails on the old one.
  for (const routingAdaptorWrapper::WrapperPtr& kept : search.adaptors) {
    if (kept == wrapper) known = true;
  }
  if (!known) search.adaptors.push_back(wrapper);
  return *wrapper;
}

void CommandRunner::checkSearchAdaptors(SearchContext& search) {
  routingAdaptorWrapper::AdaptorMap& adaptors = liveDatabase().adaptors();
  for (const routingAdaptorWrapper::WrapperPtr& kept : search.adaptors) {
    auto entry = adaptors.find(kept->deviceId());
    if (entry == adaptors.end() || entry->second != kept || dropPending(kept->deviceId())) {
      zuerr::throwError(errors::kErrorDevAbsentOrUnavailable, kUnit.at(kAdaptorLeftLine),
                        debug(kAdaptorLeftText).text("deviceId", kept->deviceId()));
    }
  }
}

// The one way the route searches here ask an adaptor for candidates. It leaves the adaptor's
// result in search.lastResult, which the next call overwrites, so a caller must read it before
// searching again.
void CommandRunner::searchCalculate(SearchContext& search,
                                    routingAdaptorWrapper::RoutingAdaptorWrapper& adaptor,
                                    const std::vector<HopRecord*>& seeds,
                                    const std::vector<std::string>& destinations,
                                    SegmentList& out) {
  // The adaptor call takes an array of C strings ended by a null pointer, so two destinations
  // become three entries. The pointers refer into destinations, which must stay unchanged until
  // the call returns.
  std::vector<const char*> texts;
  texts.reserve(destinations.size() + 1);
  for (const std::string& destination : destinations) texts.push_back(destination.c_str());
  texts.push_back(nullptr);
  search.lastResult = routingAdaptorWrapper::calculateRoute(
      adaptor, seeds, texts.data(), search.attributes.requiredModifiers,
      search.attributes.optionalModifiers, out);
  // The adaptor may have demoted a device of this search synchronously.
  checkSearchAdaptors(search);
}

// Succeeds only when exactly one candidate has no unmet constraints. Unmet counts of 0, 1 and 2
// pick the first; 0 and 0 throw as ambiguous; an empty list throws route not supported. The
// iterator points into the caller's list, which still owns the segment.
SegmentList::iterator CommandRunner::chooseBestCandidate(SegmentList& candidates) {
  size_t meetingAll = 0;
  SegmentList::iterator chosen = candidates.end();
  bool onlyInversion = false;
  for (auto candidate = candidates.begin(); candidate != candidates.end(); ++candidate) {
    const AttributeList& unmet = (*candidate)->unmetConstraints;
    if (unmet.empty()) {
      ++meetingAll;
      // Holds the last full match seen, which is the only one whenever the count check below lets
      // it be returned.
      chosen = candidate;
    } else if (unmet.size() == 1 && unmet.first()->name == kInversionNeeded) {
      // Set if at least one candidate lacks nothing but inversion, even when others lack more. It
      // only matters when no candidate meets everything, where it selects the more specific error.
      onlyInversion = true;
    }
  }
  if (meetingAll > 1) {
    zuerr::throwError(errors::kInternalRoutingSoftwareError, kUnit.at(kMultipleBestLine),
                      debug(kMultipleBestText));
  }
  if (meetingAll == 1) return chosen;
  if (onlyInversion) {
    zuerr::throwError(errors::kErrorInversionNotSupportedByHW, kUnit.at(kInversionLine));
  }
  zuerr::throwError(errors::kErrorRouteNotSupportedByHW, kUnit.at(kRouteNotSupportedLine));
}

// Returns true when the route is still open and the caller must run the multi-device search, and
// false when the route is complete. In the true case the route has not been changed.
bool CommandRunner::trySingleDeviceRoute(SearchContext& search, Route& route) {
  const RouteAttributeSet& attributes = search.attributes;
  AttributeList constraints;
  // The route's general, source and destination constraints must hold together on one device, so
  // they become one list. The same name with different values throws instead of letting one side
  // win.
  mergeAttributeList(constraints, attributes.constraints, true);
  mergeAttributeList(constraints, attributes.sourceConstraints, true);
  mergeAttributeList(constraints, attributes.destinationConstraints, true);

  routingAdaptorWrapper::RoutingAdaptorWrapper& adaptor =
      acquireAdaptor(search, route.source.deviceId);
  HopRecord seed;
  seed.deviceId = route.source.deviceId;
  seed.terminal = route.source.terminalName;
  seed.constraints = &constraints;
  CandidateList candidates;
  searchCalculate(search, adaptor, {&seed}, {route.destination.terminalName}, candidates.list);
  // Tested before choosing, because chooseBestCandidate would throw on an empty list and so
  // prevent the multi-device search.
  if (search.lastResult == 1) return true;

  auto chosen = chooseBestCandidate(candidates.list);
  RouteSegment& segment = **chosen;
  // The seed is a local of this method while the segment lives on in the route, so the segment
  // must not keep a pointer to it.
  segment.seed = nullptr;
  segment.deviceName = route.source.deviceName;
  segment.sourceTerminal = route.source.terminalName;
  // Splicing moves the list node itself, so ownership passes to the route and the segment
  // reference stays valid. The other candidates stay behind in the local list.
  route.segments.splice(route.segments.end(), candidates.list, chosen);
  route.state = kRouteStateCalculated;
  // These are plain pointers. The wrapper is kept alive by the search context during the
  // calculation.
  route.source.adaptor = &adaptor;
  route.destination.adaptor = &adaptor;
  return false;
}

// Claims the bus line behind the destination terminal by adding one more segment on the device
// that provides the bus. It works in four steps: settle the bus name, find the single provider,
// find the provider's terminal on that line, then ask its adaptor for a route there.
void CommandRunner::resolveBusLines(SearchContext& search, const std::string& destinationDeviceId,
                                    const std::string& destinationTerminal, Route& route) {
  const std::string& device = destinationDeviceId;
  const std::string& terminal = destinationTerminal;
  const BusInfo bus = sysapi::getTerminalBusInfo(device, terminal);
  const std::vector<std::string> buses = sysapi::getBusesOfTypeOnDevice(device, bus.busType);
  std::string busName = bus.busName;
  // A bus name given by the terminal must be among the device's buses of that type. Without a
  // name, the bus can be inferred only if the device has exactly one of that type; none or several
  // is an error.
  if (!busName.empty()) {
    bool connected = false;
    for (const std::string& name : buses) connected = connected || name == busName;
    if (!connected) {
      zuerr::throwError(errors::kErrorTrigLineNotFound, kUnit.at(kNotOnClaimedBusLine),
                        debug(kNotOnClaimedBusText)
                            .text("deviceId", device)
                            .text("terminal", terminal)
                            .text("busType", bus.busType)
                            .text("busName", busName));
    }
  } else if (buses.empty()) {
    zuerr::throwError(errors::kErrorTrigLineNotFound, kUnit.at(kNoBusOfTypeLine),
                      debug(kNoBusOfTypeText)
                          .text("deviceId", device)
                          .text("terminal", terminal)
                          .text("busType", bus.busType));
  } else if (buses.size() > 1) {
    zuerr::throwError(errors::kErrorTrigLineNotFound, kUnit.at(kSeveralBusesLine),
                      debug(kSeveralBusesOfTypeText)
                          .text("deviceId", device)
                          .text("terminal", terminal)
                          .text("busType", bus.busType));
  } else {
    busName = buses.front();
  }

  const std::vector<std::string> providers = sysapi::queryBusDatabase(device, bus.busType, busName);
  // Neither zero nor several providers can be resolved, since the claim has to be made with one
  // particular adaptor.
  if (providers.size() != 1) {
    zuerr::throwError(errors::kErrorBadParam, kUnit.at(kProviderCountLine),
                      debug(kProviderCountText)
                          .text("deviceId", device)
                          .text("terminal", terminal)
                          .text("busType", bus.busType)
                          .text("busName", busName)
                          .unsignedNumber("numProviders", providers.size()));
  }
  const std::string& provider = providers.front();
  const std::vector<std::string> lineTerminals =
      sysapi::getTerminalsOnBusLine(provider, bus.busType, bus.busLine, busName);
  if (lineTerminals.empty()) {
    zuerr::throwError(errors::kErrorTrigLineNotFound, kUnit.at(kLineNotInProviderLine),
                      debug(kLineNotInProviderText)
                          .text("deviceId", device)
                          .text("terminal", terminal)
                          .text("busType", bus.busType)
                          .unsignedNumber("busLine", bus.busLine)
                          .text("busName", busName));
  }
  // If the line has several terminals on the provider, the first one listed is used.
  const std::string& lineTerminal = lineTerminals.front();

  routingAdaptorWrapper::RoutingAdaptorWrapper& adaptor = acquireAdaptor(search, provider);
  AttributeList noConstraints;
  HopRecord seed;
  seed.deviceId = provider;
  seed.terminal = lineTerminal;
  seed.constraints = &noConstraints;
  seed.srcDeviceToken = describeHop(device, bus.busType, busName, bus.busLine);
  CandidateList candidates;
  // The terminal is both seed and destination, so the adaptor is asked for a route from the line
  // to itself.
  searchCalculate(search, adaptor, {&seed}, {lineTerminal}, candidates.list);
  auto chosen = chooseBestCandidate(candidates.list);
  RouteSegment& segment = **chosen;
  segment.seed = nullptr;
  segment.deviceName = sysapi::getDisplayName(provider);
  segment.sourceTerminal = lineTerminal;
  route.segments.splice(route.segments.end(), candidates.list, chosen);
}

// Takes the route by value, so the caller's pointer is empty afterwards. A null route, as left
// once addRoute has taken it, is fine.
void CommandRunner::destroyPendingRoute(std::unique_ptr<Route> route) { route.reset(); }

// One full attempt at a route. Attributes move into the route only at the end, so a failure during
// the search leaves them with the caller, which calculateRoute needs for its second attempt.
uint32_t CommandRunner::calculateCore(const std::string& sourceUri,
                                      const std::string& destinationUri,
                                      std::unique_ptr<RouteAttributeSet>& attributes) {
  // Declared before the route: the wrappers outlive every segment.
  SearchContext search(*attributes);
  auto route = std::make_unique<Route>();
  try {
    route->source.uri = sourceUri;
    route->destination.uri = destinationUri;
    SysapiTerminalDirectory directory;
    std::string sourceTerminal;
    std::string destinationTerminal;
    // Each end passes its own not-found error, so the client can tell which of the two URIs
    // failed.
    resolveTerminalUri(directory, sourceUri, &route->source.deviceName, &sourceTerminal,
                       &route->source.deviceId, kSourceTerminalNotFound);
    resolveTerminalUri(directory, destinationUri, &route->destination.deviceName,
                       &destinationTerminal, &route->destination.deviceId,
                       kDestinationTerminalNotFound);
    RouteEndpoint& source = route->source;
    RouteEndpoint& destination = route->destination;
    source.terminalName = sysapi::getTerminalName(source.deviceId, sourceTerminal);
    destination.terminalName = sysapi::getTerminalName(destination.deviceId, destinationTerminal);
    source.canonicalName = sysapi::getCanonicalTerminalName(source.deviceId, sourceTerminal);
    destination.canonicalName =
        sysapi::getCanonicalTerminalName(destination.deviceId, destinationTerminal);

    const bool destinationOwned =
        sysapi::isTerminalOwned(destination.deviceId, destination.terminalName);
    const bool destinationOnBus =
        sysapi::terminalHasBusName(destination.deviceId, destination.terminalName);
    // A bus line needs a separate claim only if the destination sits on a named bus and its device
    // does not own the terminal. A multi-device route can still cancel the claim below.
    bool claim = !destinationOwned && destinationOnBus;

    bool multiDevice = true;
    // Only a route within one device tries the direct way first. Different devices, or
    // forceMultiDeviceRoute, go straight to the multi-device search.
    if (source.deviceId == destination.deviceId && !attributes->forceMultiDeviceRoute) {
      multiDevice = trySingleDeviceRoute(search, *route);
    }
    if (multiDevice) {
      // Must leave at least one segment in the route or throw, because back() is called on the
      // list right after it.
      multiDeviceSearch(search, *route);
      // A last leg that starts on the terminal it ends at already rides the
      // line the route arrived on.
      const RouteSegment& last = *route->segments.back();
      claim = claim && !foldedEqual(last.destination, last.sourceTerminal);
    }
    if (claim) resolveBusLines(search, destination.deviceId, destination.terminalName, *route);
    // A last check before the route gets a ticket, so that it is not stored with an adaptor the
    // session has since dropped.
    checkSearchAdaptors(search);

    route->attributes = std::move(attributes);
    try {
      return liveDatabase().addRoute(std::move(route));
    } catch (...) {
      // If addRoute threw without taking the route, the attributes go back to the caller, whose
      // error handling reads them again.
      if (route) attributes = std::move(route->attributes);
      throw;
    }
  } catch (...) {
    // Runs while the search context still holds its wrappers, so the segments are destroyed before
    // the adaptors they refer to.
    destroyPendingRoute(std::move(route));
    throw;
  }
}

uint32_t CommandRunner::calculateRoute(const std::string& sourceUri,
                                       const std::string& destinationUri,
                                       std::unique_ptr<RouteAttributeSet>& attributes) {
  return converted(0, [&]() -> uint32_t {
    Lock lock(*this);
    if (attributes->lifetime == kLifetimeImmediate && !immediate_) {
      zuerr::throwError(errors::kErrorBadClient, kUnit.at(kBadClientLine));
    }
    try {
      const uint32_t ticket = calculateCore(sourceUri, destinationUri, attributes);
      requireRouteKept(ticket);
      return ticket;
    } catch (const zuerr::ExceptionBase& first) {
      std::string sourceDevice, sourceTerminal, destinationDevice, destinationTerminal;
      splitTerminalUri(sourceUri, &sourceDevice, &sourceTerminal);
      splitTerminalUri(destinationUri, &destinationDevice, &destinationTerminal);
      zuerr::Exception wrapped;
      routingAdaptorWrapper::mergeInputStatus(sourceDevice, sourceTerminal, destinationDevice,
                                              destinationTerminal, first.status(),
                                              wrapped.status());
      const int32_t code = wrapped.status()->code;
      const bool retryable = code == errors::kErrorInversionNotSupportedByHW.code ||
                             code == errors::kErrorRouteNotSupportedByHW.code ||
                             code == errors::kErrorTrigLineNotFoundSingleDevRoute.code;
      if (!retryable || attributes->optionalModifiers.find(kCalculateIgnoresReservations)) {
        throw wrapped;
      }
    }
    attributes->optionalModifiers.addBool(kCalculateIgnoresReservations, true);
    const uint32_t ticket = calculateCore(sourceUri, destinationUri, attributes);
    try {
      reserveById(ticket);
      unreserveById(ticket);
    } catch (const zuerr::ExceptionBase& probe) {
      zuerr::Exception replaced;
      zuerr::Status* status = replaced.status();
      // Replaced outright: the probe's own code would win under the severity rule.
      zuerr_setCode(status, probe.status()->code == errors::kErrorInversionNotSupportedByHW.code
                                ? errors::kInversionNotReservable.code
                                : errors::kRouteNotReservable.code);
      zuerr_setJson(status, probe.status()->json);
      destroyById(ticket);
      throw replaced;
    }
    requireRouteKept(ticket);
    return ticket;
  });
}

namespace {

// Asks the adaptor for the reset route of the first terminal it lists under
// that name and appends it to the route as its only segment.
void appendResetSegment(routingAdaptorWrapper::RoutingAdaptorWrapper& wrapper,
                        const std::string& terminal, const std::string& typeOfReset, Route& route) {
  routingAdaptorWrapper::TerminalCursor cursor(wrapper);
  while (!cursor.atEnd()) {
    const char* name = cursor.stringAttribute("name").get();
    // Names match regardless of case, and a terminal without a name is passed over.
    if (name && foldedEqual(std::string(name), terminal)) {
      // This ticket belongs to the adaptor and is kept in the segment. The client receives a
      // different one, given out by addRoute.
      const int32_t adaptorTicket = cursor.calculateResetTerminal(typeOfReset.c_str());
      auto segment = std::make_unique<RouteSegment>();
      segment->ticket = static_cast<uint32_t>(adaptorTicket);
      // A plain pointer, so the caller must hold the wrapper for as long as the route exists
      // outside the database.
      segment->adaptor = &wrapper;
      route.segments.push_back(std::move(segment));
      return;
    }
    cursor.next();
  }
  zuerr::throwError(errors::kUnqualifiedErrorInvalidTerm, kUnit.at(kResetTerminalNotFoundLine));
}

}  // namespace

uint32_t CommandRunner::calculateResetTerminal(const std::string& terminalUri,
                                               const std::string& typeOfReset) {
  return converted(kResetTerminalAllocLine, [&]() -> uint32_t {
    return runner::withTerminalUsage(terminalUri, [&]() -> uint32_t {
      Lock lock(*this);
      SysapiTerminalDirectory directory;
      std::string device, terminal, deviceId;
      resolveTerminalUri(directory, terminalUri, &device, &terminal, &deviceId, kInvalidTerminal);
      RouteDatabase& database = liveDatabase();
      routingAdaptorWrapper::WrapperPtr wrapper = routingAdaptorWrapper::acquireAdaptorForDevice(
          database.adaptors(), demotionHandler_, deviceId);
      // Declared after the wrapper: its segment goes before the wrapper does.
      auto route = std::make_unique<Route>();
      appendResetSegment(*wrapper, terminal, typeOfReset, *route);
      RouteSegment& segment = *route->segments.front();
      segment.deviceName = device;
      segment.sourceTerminal = terminal;
      segment.destination = terminal;
      route->state = kRouteStateCalculated;
      for (RouteEndpoint* end : {&route->source, &route->destination}) {
        end->uri = terminalUri;
        end->deviceName = device;
        end->deviceId = deviceId;
        end->terminalName = sysapi::getTerminalName(deviceId, terminal);
        end->canonicalName = sysapi::getCanonicalTerminalName(deviceId, terminal);
        end->adaptor = wrapper.get();
      }
      route->attributes = std::make_unique<RouteAttributeSet>();
      // The adaptor may have demoted the device while it was asked.
      auto entry = database.adaptors().find(deviceId);
      if (entry == database.adaptors().end() || entry->second != wrapper || dropPending(deviceId)) {
        zuerr::throwError(errors::kErrorDevAbsentOrUnavailable, kUnit.at(kAdaptorLeftLine),
                          debug(kAdaptorLeftText).text("deviceId", deviceId));
      }
      return database.addRoute(std::move(route));
    });
  });
}

}  // namespace zusarn
