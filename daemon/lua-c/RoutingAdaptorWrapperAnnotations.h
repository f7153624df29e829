// What a failed route operation adds to its payload so that the client's
// error-message translator can explain it: usage annotations for the
// translator "vekator_zusarn", adaptor payloads nested under "nested_error",
// the reserve-debug object a refused reservation carries, and the routes
// (with their owners) that hold the hardware a reservation needed.
//
// Every enrichment is best effort: a failure while annotating never replaces
// the error being reported. Adaptor texts are inserted as JSON only when they
// are exactly one JSON value, and as a JSON string otherwise, so a malformed
// adaptor text can never make the daemon's own payload unreadable.
#pragma once

#include <list>
#include <set>
#include <string>

#include "status/ownedStatus.h"
#include "status/status.h"

namespace zusarn {
namespace routingAdaptorWrapper {

constexpr const char* kTranslatorName = "vekator_zusarn";

constexpr const char* kUsageTypeSourceDevice = "kUsageTypeSourceDevice";
constexpr const char* kUsageTypeSourceTerminal = "kUsageTypeSourceTerminal";
constexpr const char* kUsageTypeDestinationDevice = "kUsageTypeDestinationDevice";
constexpr const char* kUsageTypeDestinationTerminal = "kUsageTypeDestinationTerminal";
constexpr const char* kUsageTypeTaskName = "kUsageTypeTaskName";
constexpr const char* kUsageTypeTerminalString = "kUsageTypeTerminalString";
constexpr const char* kUsageTypeRequiredResourcesInUseBy = "kUsageTypeRequiredResourcesInUseBy";
constexpr const char* kUsageTypeRequiredResourcesAlsoInUseBy =
    "kUsageTypeRequiredResourcesAlsoInUseBy";

struct UsageAnnotation {
  const char* usage;
  const std::string& value;

  // Appends {"type":"usage","usage":...,"value":...,"value_type":"string"} at
  // a builder positioned inside "ordered_data".
  static void add(zuerr::StatusJsonBuilder& builder, const UsageAnnotation& annotation);
};

// The four usage annotations of a route's ends, in the translator section.
void annotateRouteEndpoints(const std::string& sourceDevice, const std::string& sourceTerminal,
                            const std::string& destinationDevice,
                            const std::string& destinationTerminal, zuerr::Status* status);
// One kUsageTypeTerminalString annotation; never throws.
void annotateTerminalUsage(const std::string& terminal, zuerr::Status* status) noexcept;

// Appends the text to the payload's "nested_error" array, creating it when
// absent. Leaves the status as it is when that array is unreadable.
void attachNestedError(const char* payload, zuerr::Status* status) noexcept;

// True when text holds exactly one JSON value, blanks around it allowed.
bool isSingleJsonValue(const char* text);

// A calculation or programming that an adaptor refused: out takes the input's
// code (severity rule) with "error_constant" "inputStatus.code", and, even
// when out held an error already, the input's payload nested and the route's
// ends annotated.
void mergeInputStatus(const std::string& sourceDevice, const std::string& sourceTerminal,
                      const std::string& destinationDevice, const std::string& destinationTerminal,
                      zuerr::Status* input, zuerr::Status* out);

using OwnedStatus = zuerr::OwnedStatus;
using FailureList = std::list<OwnedStatus>;

// The reservation refusals of a route's segments, in segment order, as one
// error: the first refusal's code with "error_constant" "raStatus.code", the
// route's ends, every refusal's adaptor payload nested, and the routes in
// the way named from the reservation registry. Each failure is emptied.
void mergeAdaptorStatuses(const std::string& sourceDevice, const std::string& sourceTerminal,
                          const std::string& destinationDevice,
                          const std::string& destinationTerminal, FailureList& failures,
                          zuerr::Status* out);

// A route in the way, as the reservation registry describes it; ordered by
// its five texts.
struct ConflictingRoute {
  std::string sourceDevice;
  std::string sourceTerminal;
  std::string destinationDevice;
  std::string destinationTerminal;
  std::string taskName;

  bool operator<(const ConflictingRoute& other) const;
};

// Per route: an empty entry, a header, the owner (when named) and its ends.
void annotateConflictingRoutes(const std::set<ConflictingRoute>& routes,
                               zuerr::Status* status) noexcept;

// Members of a payload's "zusarn_internal_reserve_debug" object: the adaptor
// name, the conflicts array's text and the status object's text. A missing
// or mistyped member throws -52005.
std::string getReserveDebugAdaptor(const char* payload);
std::string getReserveDebugConflict(const char* payload);
std::string getReserveDebugStatus(const char* payload);

}  // namespace routingAdaptorWrapper
}  // namespace zusarn
