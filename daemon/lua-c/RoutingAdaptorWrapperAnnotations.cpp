#include "RoutingAdaptorWrapperAnnotations.h"

#include <cstring>
#include <new>
#include <tuple>

#include "RoutingAdaptorWrapper.h"
#include "status/exception.h"

namespace zusarn {
namespace routingAdaptorWrapper {

namespace {

constexpr const char* kUnit = "lua-c/RoutingAdaptorWrapper";
constexpr const char* kFieldReaderUnit = "SarnUtils";

constexpr const char* kNestedErrorMember = "nested_error";
constexpr const char* kReserveDebugMember = "zusarn_internal_reserve_debug";

constexpr const char* kInputStatusConstant = "inputStatus.code";
constexpr int kInputStatusLine = 499;
constexpr const char* kReserveFailureConstant = "raStatus.code";
constexpr int kMergedReserveFailureLine = 530;

constexpr int32_t kInvalidParameter = -52005;
constexpr const char* kInvalidParameterConstant = "zuorsaerr_invalidParameter";
constexpr const char* kInvalidParameterStatusConstant = "nZUORSAS100::tStatus::kInvalidParameter";

constexpr int kMissingFieldLine = 267;
constexpr const char* kMissingFieldText = "json didn't contain a required field";
constexpr int kMistypedFieldLine = 276;
constexpr const char* kMistypedFieldText = "field value is of incorrect type";

constexpr int kNoCompoundEndLine = 310;
constexpr const char* kNoCompoundEndText = "jsonz failed to find the end of a compound";

constexpr int kConflictNotObjectLine = 1210;
constexpr const char* kConflictNotObjectText = "conflict must be an object";
constexpr int kSessionIdNotNumberLine = 1232;
constexpr const char* kSessionIdNotNumberText = "sessionId must be a number";
constexpr int kTicketNotNumberLine = 1244;
constexpr const char* kTicketNotNumberText = "ticket must be a number";
constexpr int kConflictIncompleteLine = 1255;
constexpr const char* kConflictIncompleteText = "sessionId and ticket must be found";

const char* skipBlanks(const char* text) {
  while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r') ++text;
  return text;
}

// The text as one JSON value: raw when it is one, else as a string.
char* addAdaptorText(char* position, const char* name, const char* text,
                     const JsonzGrowContext& grow) {
  if (isSingleJsonValue(text)) return jsonz_addRawGrow(position, name, text, grow);
  return jsonz_addStringGrow(position, name, text ? text : "", grow);
}

zuerr::StatusJsonBuilder& addAdaptorText(zuerr::StatusJsonBuilder& builder, const char* name,
                                         const char* text) {
  builder.position = addAdaptorText(builder.position, name, text, builder.grow);
  return builder;
}

[[noreturn]] void throwJsonError(const char* unit, int line, const char* constant,
                                 const char* message, const char* json) {
  zuerr::Exception error;
  zuerr::Status* status = error.status();
  zuerr_setCode(status, kInvalidParameter);
  zuerr::StatusJsonBuilder builder(status);
  builder.addString("error_constant", constant)
      .addSourceLocation(zuerr::SourceLocation{unit, line, ZU_COMPONENT})
      .beginObject("zusarn_debug")
      .addString("msg", message);
  addAdaptorText(builder, "json", json).end();
  throw error;
}

[[noreturn]] void throwFieldError(int line, const char* message, const char* nameMember,
                                  const char* fieldName) {
  zuerr::Exception error;
  zuerr::Status* status = error.status();
  zuerr_setCode(status, kInvalidParameter);
  zuerr::StatusJsonBuilder(status)
      .addString("error_constant", kInvalidParameterConstant)
      .addSourceLocation(zuerr::SourceLocation{kFieldReaderUnit, line, ZU_COMPONENT})
      .addString("zusarn_debug", message)
      .addString(nameMember, fieldName);
  throw error;
}

// The member's value, parsed, when present with the expected type.
const char* getField(const char* position, const char* name, JsonzType expected,
                     JsonzToken* token) {
  const char* value = jsonz_findMember(position, name);
  if (!value) {
    throwFieldError(kMissingFieldLine, kMissingFieldText, "zusarn_debug_missing_field_name", name);
  }
  if (!jsonz_parseValue(value, token) || token->type != expected) {
    throwFieldError(kMistypedFieldLine, kMistypedFieldText, "zusarn_debug_field_name", name);
  }
  return value;
}

std::string copyJsonCompound(const char* position) {
  const char* last = jsonz_findEndOfCompound(position);
  if (!last) {
    throwJsonError(kUnit, kNoCompoundEndLine, kInvalidParameterStatusConstant, kNoCompoundEndText,
                   position);
  }
  return std::string(position, last + 1);
}

const char* reserveDebugObject(const char* payload) {
  JsonzToken token;
  return getField(payload, kReserveDebugMember, jsonz_typeObject, &token);
}

zuerr::StatusJsonBuilder& addEmptyAnnotation(zuerr::StatusJsonBuilder& builder) {
  return builder.beginObject(nullptr).addString("type", "empty").end();
}

zuerr::StatusJsonBuilder& addHeaderAnnotation(zuerr::StatusJsonBuilder& builder,
                                              const char* usage) {
  return builder.beginObject(nullptr).addString("type", "header").addString("usage", usage).end();
}

void addEndpointAnnotations(zuerr::StatusJsonBuilder& builder, const std::string& sourceDevice,
                            const std::string& sourceTerminal, const std::string& destinationDevice,
                            const std::string& destinationTerminal) {
  UsageAnnotation::add(builder, {kUsageTypeSourceDevice, sourceDevice});
  UsageAnnotation::add(builder, {kUsageTypeSourceTerminal, sourceTerminal});
  UsageAnnotation::add(builder, {kUsageTypeDestinationDevice, destinationDevice});
  UsageAnnotation::add(builder, {kUsageTypeDestinationTerminal, destinationTerminal});
}

void collectConflictingRoutes(const char* payload, std::set<ConflictingRoute>& routes) {
  try {
    const std::string adaptor = getReserveDebugAdaptor(payload);
    const std::string conflicts = getReserveDebugConflict(payload);
    ReservationRegistry& registry = ReservationRegistry::process();
    for (const RouteRef& key : parseConflicts(conflicts.c_str(), adaptor)) {
      ReservationTexts texts;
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

void nestFailure(OwnedStatus& failure, zuerr::Status* out) {
  try {
    if (failure.json && jsonz_findMember(failure.json, kReserveDebugMember)) {
      std::string adaptorPayload;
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

void annotateRouteEndpoints(const std::string& sourceDevice, const std::string& sourceTerminal,
                            const std::string& destinationDevice,
                            const std::string& destinationTerminal, zuerr::Status* status) {
  zuerr::StatusJsonBuilder builder = zuerr::openTranslatorOrderedData(kTranslatorName, status);
  addEndpointAnnotations(builder, sourceDevice, sourceTerminal, destinationDevice,
                         destinationTerminal);
}

void annotateTerminalUsage(const std::string& terminal, zuerr::Status* status) noexcept {
  try {
    zuerr::StatusJsonBuilder builder = zuerr::openTranslatorOrderedData(kTranslatorName, status);
    UsageAnnotation::add(builder, {kUsageTypeTerminalString, terminal});
  } catch (const std::bad_alloc&) {
  } catch (const zuerr::ExceptionBase&) {
  }
}

void attachNestedError(const char* payload, zuerr::Status* status) noexcept {
  if (!status->json) {
    // Allocates "{}" so that there is an object to append to.
    zuerr::StatusJsonBuilder allocate(status);
    if (!allocate.ok()) return;
  }
  if (char* nested = jsonz_findMember(status->json, kNestedErrorMember)) {
    if (*nested != '[') return;
    char* closing = jsonz_findEndOfCompound(nested);
    if (!closing) return;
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
  if (zuerr_setCode(out, input->code)) {
    zuerr::StatusJsonBuilder(out)
        .addString("error_constant", kInputStatusConstant)
        .addSourceLocation(zuerr::SourceLocation{kUnit, kInputStatusLine, ZU_COMPONENT});
  }
  ensureCodeField(input);
  attachNestedError(input->json, out);
  annotateRouteEndpoints(sourceDevice, sourceTerminal, destinationDevice, destinationTerminal, out);
}

void mergeAdaptorStatuses(const std::string& sourceDevice, const std::string& sourceTerminal,
                          const std::string& destinationDevice,
                          const std::string& destinationTerminal, FailureList& failures,
                          zuerr::Status* out) {
  std::set<ConflictingRoute> inTheWay;
  for (OwnedStatus& failure : failures) {
    if (out->code >= 0) {
      if (zuerr_setCode(out, failure.code)) {
        zuerr::StatusJsonBuilder(out)
            .addString("error_constant", kReserveFailureConstant)
            .addSourceLocation(
                zuerr::SourceLocation{kUnit, kMergedReserveFailureLine, ZU_COMPONENT});
      }
      annotateRouteEndpoints(sourceDevice, sourceTerminal, destinationDevice, destinationTerminal,
                             out);
    }
    nestFailure(failure, out);
    if (failure.json) collectConflictingRoutes(failure.json, inTheWay);
    failure.release();
  }
  annotateConflictingRoutes(inTheWay, out);
}

bool ConflictingRoute::operator<(const ConflictingRoute& other) const {
  return std::tie(sourceDevice, sourceTerminal, destinationDevice, destinationTerminal, taskName) <
         std::tie(other.sourceDevice, other.sourceTerminal, other.destinationDevice,
                  other.destinationTerminal, other.taskName);
}

void annotateConflictingRoutes(const std::set<ConflictingRoute>& routes,
                               zuerr::Status* status) noexcept {
  bool first = true;
  for (const ConflictingRoute& route : routes) {
    zuerr::StatusJsonBuilder builder = zuerr::openTranslatorOrderedData(kTranslatorName, status);
    if (!builder.ok()) return;
    addEmptyAnnotation(builder);
    addHeaderAnnotation(builder, first ? kUsageTypeRequiredResourcesInUseBy
                                       : kUsageTypeRequiredResourcesAlsoInUseBy);
    first = false;
    if (!route.taskName.empty())
      UsageAnnotation::add(builder, {kUsageTypeTaskName, route.taskName});
    addEndpointAnnotations(builder, route.sourceDevice, route.sourceTerminal,
                           route.destinationDevice, route.destinationTerminal);
    if (!builder.ok()) return;
  }
}

std::string getReserveDebugAdaptor(const char* payload) {
  JsonzToken token;
  getField(reserveDebugObject(payload), "adaptor", jsonz_typeString, &token);
  return std::string(token.start, token.length);
}

std::string getReserveDebugConflict(const char* payload) {
  JsonzToken token;
  return copyJsonCompound(
      getField(reserveDebugObject(payload), "conflict", jsonz_typeArray, &token));
}

std::string getReserveDebugStatus(const char* payload) {
  JsonzToken token;
  return copyJsonCompound(
      getField(reserveDebugObject(payload), "status", jsonz_typeObject, &token));
}

std::vector<RouteRef> parseConflicts(const char* conflicts, const std::string& adaptorName) {
  std::vector<RouteRef> keys;
  auto fail = [conflicts](int line, const char* message) {
    throwJsonError(kFieldReaderUnit, line, kInvalidParameterConstant, message, conflicts);
  };
  for (const char* element = jsonz_firstElement(conflicts); element;) {
    JsonzToken value;
    const char* after = jsonz_parseValue(element, &value);
    if (!after || value.type != jsonz_typeObject)
      fail(kConflictNotObjectLine, kConflictNotObjectText);
    bool haveSession = false;
    bool haveTicket = false;
    RouteRef key{adaptorName, 0, 0};
    bool more = false;
    JsonzToken name;
    for (const char* member = jsonz_firstMember(element, &name, &more); member && more;) {
      JsonzToken memberValue;
      const char* next = jsonz_parseValue(member, &memberValue);
      if (!next) fail(kConflictNotObjectLine, kConflictNotObjectText);
      if (jsonz_compareString("sessionId", name.start, name.length)) {
        if (memberValue.type != jsonz_typeNumber ||
            !jsonz_tokenToUInt64(memberValue, &key.session)) {
          fail(kSessionIdNotNumberLine, kSessionIdNotNumberText);
        }
        haveSession = true;
      } else if (jsonz_compareString("ticket", name.start, name.length)) {
        if (memberValue.type != jsonz_typeNumber ||
            !jsonz_tokenToUInt32(memberValue, &key.ticket)) {
          fail(kTicketNotNumberLine, kTicketNotNumberText);
        }
        haveTicket = true;
      }
      member = jsonz_nextMember(next, &name, &more);
    }
    if (!haveSession || !haveTicket) fail(kConflictIncompleteLine, kConflictIncompleteText);
    keys.push_back(std::move(key));
    element = jsonz_nextElement(after);
  }
  return keys;
}

}  // namespace routingAdaptorWrapper
}  // namespace zusarn
