/*
 * Builds the JSON payload that explains a failed route request. An out status without an error
 * takes its code from the input status or the first adaptor failure; the payloads behind it are
 * collected in a "nested_error" array, and annotations name the endpoints. For refused
 * reservations, the conflict keys in the reserve-debug object are looked up in the process-wide
 * ReservationRegistry, and the routes found are annotated as being in the way. Payloads grow as
 * members are added, so pointers into them should be fetched again after an append. Several steps
 * swallow their own exceptions, so that trouble while adding detail does not replace the failure
 * being reported.
 */
#include "RoutingAdaptorWrapperAnnotations.h"

#include <cstring>
#include <new>
#include <tuple>

#include "RoutingAdaptorWrapper.h"
#include "adaptorExchange.h"
#include "status/exception.h"
#include "status/throwError.h"

namespace zusarn {
namespace routingAdaptorWrapper {

namespace {

constexpr zuerr::Unit kUnit{"lua-c/RoutingAdaptorWrapper", ZU_COMPONENT};

constexpr const char* kNestedErrorMember = "nested_error";
// The readers below expect three members in this object: "adaptor" as a string, "conflict" as an
// array and "status" as an object.
constexpr const char* kReserveDebugMember = "zusarn_internal_reserve_debug";

// Reported as the line of the error's location. These are fixed numbers and do not follow the code
// when it moves.
constexpr int kInputStatusLine = 499;
constexpr int kMergedReserveFailureLine = 530;

const char* skipBlanks(const char* text) {
  while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r') ++text;
  return text;
}

// The text as one JSON value: raw when it is one, else as a string.
char* addAdaptorText(char* position, const char* name, const char* text,
                     const JsonzGrowContext& grow) {
  // A text added raw without this check could break the payload around it. {"a":1} goes in as an
  // object, {} x as a string because of what follows the value, and null as an empty string.
  if (isSingleJsonValue(text)) return jsonz_addRawGrow(position, name, text, grow);
  return jsonz_addStringGrow(position, name, text ? text : "", grow);
}

zuerr::StatusJsonBuilder& addAdaptorText(zuerr::StatusJsonBuilder& builder, const char* name,
                                         const char* text) {
  // The append returns where the next one has to start, so the old position must not be used
  // again.
  builder.position = addAdaptorText(builder.position, name, text, builder.grow);
  return builder;
}

const char* reserveDebugObject(const char* payload) {
  JsonzToken token;
  // Called for its check that the member is an object; the token is not used, and the pointer
  // comes from the search below.
  SarnUtils::getField(payload, kReserveDebugMember, jsonz_typeObject, &token, false);
  return jsonz_findMember(payload, kReserveDebugMember);
}

zuerr::StatusJsonBuilder& addEmptyAnnotation(zuerr::StatusJsonBuilder& builder) {
  return builder.beginObject(nullptr).addString("type", "empty").end();
}

zuerr::StatusJsonBuilder& addHeaderAnnotation(zuerr::StatusJsonBuilder& builder,
                                              const char* usage) {
  return builder.beginObject(nullptr).addString("type", "header").addString("usage", usage).end();
}

// Shared by the requested route and the routes in its way, so both list their endpoints in the
// same order.
void addEndpointAnnotations(zuerr::StatusJsonBuilder& builder, const std::string& sourceDevice,
                            const std::string& sourceTerminal, const std::string& destinationDevice,
                            const std::string& destinationTerminal) {
  UsageAnnotation::add(builder, {kUsageTypeSourceDevice, sourceDevice});
  UsageAnnotation::add(builder, {kUsageTypeSourceTerminal, sourceTerminal});
  UsageAnnotation::add(builder, {kUsageTypeDestinationDevice, destinationDevice});
  UsageAnnotation::add(builder, {kUsageTypeDestinationTerminal, destinationTerminal});
}

// Adds the routes that one refusal names. The set drops a route that several refusals share, and
// routes inserted before an exception stay in it.
void collectConflictingRoutes(const char* payload, std::set<ConflictingRoute>& routes) {
  try {
    const std::string adaptor = getReserveDebugAdaptor(payload);
    const std::string conflicts = getReserveDebugConflict(payload);
    ReservationRegistry& registry = ReservationRegistry::process();
    std::vector<RouteRef> keys;
    // The conflict list is parsed together with the adaptor's name, since a RouteRef key includes
    // it.
    SarnUtils::parseConflicts(conflicts.c_str(), adaptor, keys);
    for (const RouteRef& key : keys) {
      ReservationTexts texts;
      // Without a record, for instance because the route was unreserved in the meantime, there are
      // no texts to show.
      if (!registry.lookup(key, &texts)) continue;
      routes.insert(ConflictingRoute{texts.sourceDevice, texts.sourceTerminal,
                                     texts.destinationDevice, texts.destinationTerminal,
                                     texts.ownerName});
    }
  } catch (const std::bad_alloc&) {
  } catch (const zuerr::ExceptionBase&) {
    // The refusal is reported without the routes that could not be named.
  }
}

// Prefers the adaptor's own payload from inside the reserve-debug object over the wrapper's
// description around it. When that cannot be read, the whole payload is nested with its code
// added.
void nestFailure(zuerr::OwnedStatus& failure, zuerr::Status* out) {
  try {
    if (failure.json && jsonz_findMember(failure.json, kReserveDebugMember)) {
      std::string adaptorPayload;
      // Set after a successful read. The inner catch keeps a failed read from leaving the
      // function, so the fallback below still runs.
      bool described = false;
      try {
        adaptorPayload = getReserveDebugStatus(failure.json);
        described = true;
      } catch (const zuerr::ExceptionBase&) {
      }
      if (described) {
        attachNestedError(adaptorPayload.c_str(), out);
        return;
      }
    }
    // Not a refusal the wrapper described: its own payload is all there is.
    ensureCodeField(&failure);
    attachNestedError(failure.json, out);
  } catch (const std::bad_alloc&) {
  } catch (const zuerr::ExceptionBase&) {
  }
}

}  // namespace

// Accepts exactly one value with blanks around it: {"a":1} followed by a space passes, while {}
// {}, a blank text and null do not.
bool isSingleJsonValue(const char* text) {
  if (!text) return false;
  const char* start = skipBlanks(text);
  if (!*start) return false;
  JsonzToken token;
  const char* after = jsonz_parseValue(start, &token);
  if (!after || token.type == jsonz_typeError) return false;
  return *skipBlanks(after) == '\0';
}

void UsageAnnotation::add(zuerr::StatusJsonBuilder& builder, const UsageAnnotation& annotation) {
  builder.beginObject(nullptr)
      .addString("type", "usage")
      .addString("usage", annotation.usage)
      .addStdString("value", annotation.value)
      .addString("value_type", "string")
      .end();
}

// Lets exceptions through to the caller, unlike annotateTerminalUsage.
void annotateRouteEndpoints(const std::string& sourceDevice, const std::string& sourceTerminal,
                            const std::string& destinationDevice,
                            const std::string& destinationTerminal, zuerr::Status* status) {
  zuerr::StatusJsonBuilder builder = zuerr::openTranslatorOrderedData(kTranslatorName, status);
  addEndpointAnnotations(builder, sourceDevice, sourceTerminal, destinationDevice,
                         destinationTerminal);
}

// The handlers are needed for noexcept: an exception that escaped would end the process.
void annotateTerminalUsage(const std::string& terminal, zuerr::Status* status) noexcept {
  try {
    zuerr::StatusJsonBuilder builder = zuerr::openTranslatorOrderedData(kTranslatorName, status);
    UsageAnnotation::add(builder, {kUsageTypeTerminalString, terminal});
  } catch (const std::bad_alloc&) {
  } catch (const zuerr::ExceptionBase&) {
  }
}

// Adds the payload as the last element of "nested_error" and creates the array on first use.
// Attaching {"a":1} and then {"b":2} gives "nested_error":[{"a":1},{"b":2}].
void attachNestedError(const char* payload, zuerr::Status* status) noexcept {
  if (!status->json) {
    // Allocates "{}" so that there is an object to append to.
    zuerr::StatusJsonBuilder allocate(status);
    if (!allocate.ok()) return;
  }
  if (char* nested = jsonz_findMember(status->json, kNestedErrorMember)) {
    // A member of this name that is not an array is left as it is, and the payload is not
    // attached.
    if (*nested != '[') return;
    char* closing = jsonz_findEndOfCompound(nested);
    if (!closing) return;
    // Starts at the closing bracket, so the new element goes inside the array and not at the end
    // of the outer object.
    zuerr::StatusJsonBuilder builder(closing, status);
    addAdaptorText(builder, nullptr, payload);
    return;
  }
  zuerr::StatusJsonBuilder builder(status);
  builder.position = jsonz_beginArrayGrow(builder.position, kNestedErrorMember, builder.grow);
  addAdaptorText(builder, nullptr, payload);
}

void mergeInputStatus(const std::string& sourceDevice, const std::string& sourceTerminal,
                      const std::string& destinationDevice, const std::string& destinationTerminal,
                      zuerr::Status* input, zuerr::Status* out) {
  zuerr::setError(out, input->code, zuerr::errors::kInputStatusCode, kUnit.at(kInputStatusLine));
  // Changes the caller's input status. It has to come before the nesting, which copies the payload
  // as it stands.
  ensureCodeField(input);
  attachNestedError(input->json, out);
  annotateRouteEndpoints(sourceDevice, sourceTerminal, destinationDevice, destinationTerminal, out);
}

// Failures are nested in list order. With codes -52002 and -1 and no error in out yet, out gets
// -52002, both payloads are nested and the endpoints are annotated once.
void mergeAdaptorStatuses(const std::string& sourceDevice, const std::string& sourceTerminal,
                          const std::string& destinationDevice,
                          const std::string& destinationTerminal, FailureList& failures,
                          zuerr::Status* out) {
  std::set<ConflictingRoute> inTheWay;
  for (zuerr::OwnedStatus& failure : failures) {
    // An error that out already held on entry keeps its code, and then no endpoints are added
    // here.
    if (out->code >= 0) {
      zuerr::setError(out, failure.code, zuerr::errors::kRaStatusCode,
                      kUnit.at(kMergedReserveFailureLine));
      annotateRouteEndpoints(sourceDevice, sourceTerminal, destinationDevice, destinationTerminal,
                             out);
    }
    nestFailure(failure, out);
    // Reads the failure's payload, so it must come before release().
    if (failure.json) collectConflictingRoutes(failure.json, inTheWay);
    failure.release();
  }
  // Waits until all failures are read, so a route named by several adaptors is shown once.
  annotateConflictingRoutes(inTheWay, out);
}

// Compares all five texts, so the same endpoints reserved under two task names count as two
// routes.
bool ConflictingRoute::operator<(const ConflictingRoute& other) const {
  return std::tie(sourceDevice, sourceTerminal, destinationDevice, destinationTerminal, taskName) <
         std::tie(other.sourceDevice, other.sourceTerminal, other.destinationDevice,
                  other.destinationTerminal, other.taskName);
}

void annotateConflictingRoutes(const std::set<ConflictingRoute>& routes,
                               zuerr::Status* status) noexcept {
  // Selects the header: of three routes, the first gets the "in use by" usage and the other two
  // the "also in use by" one.
  bool first = true;
  for (const ConflictingRoute& route : routes) {
    zuerr::StatusJsonBuilder builder = zuerr::openTranslatorOrderedData(kTranslatorName, status);
    // A failed builder ends the list; the routes written before it stay in the payload.
    if (!builder.ok()) return;
    addEmptyAnnotation(builder);
    addHeaderAnnotation(builder, first ? kUsageTypeRequiredResourcesInUseBy
                                       : kUsageTypeRequiredResourcesAlsoInUseBy);
    first = false;
    // A route reserved with an empty owner name gets no task entry, just its endpoints.
    if (!route.taskName.empty())
      UsageAnnotation::add(builder, {kUsageTypeTaskName, route.taskName});
    addEndpointAnnotations(builder, route.sourceDevice, route.sourceTerminal,
                           route.destinationDevice, route.destinationTerminal);
    if (!builder.ok()) return;
  }
}

std::string getReserveDebugAdaptor(const char* payload) {
  JsonzToken token;
  SarnUtils::getField(reserveDebugObject(payload), "adaptor", jsonz_typeString, &token, false);
  // The token points into the payload without a terminator of its own, so the length limits the
  // copy.
  return std::string(token.start, token.length);
}

// The compound member of the reserve-debug object, copied as it stands.
static std::string reserveDebugCompound(const char* payload, const char* name, JsonzType type) {
  const char* debug = reserveDebugObject(payload);
  // No token is asked for: the call just checks that the member is there and has the right type.
  SarnUtils::getField(debug, name, type, nullptr, false);
  // Copied because the pointer leads into the payload, which the caller may change or release
  // later.
  return copyJsonCompound(jsonz_findMember(debug, name));
}

std::string getReserveDebugConflict(const char* payload) {
  return reserveDebugCompound(payload, "conflict", jsonz_typeArray);
}

std::string getReserveDebugStatus(const char* payload) {
  return reserveDebugCompound(payload, "status", jsonz_typeObject);
}

}  // namespace routingAdaptorWrapper
}  // namespace zusarn
