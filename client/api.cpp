// The exported C interface: each operation checks the status, the session
// and its kind, converts its arguments, makes one call of the session's
// generated client and converts the reply or the failure back.
#include "status/status.h"  // before zusarnapi.h: it declares the status record

#include "zusarnapi.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "APIv1.h"
#include "ClientSession.h"
#include "apiBoundary.h"
#include "serviceNames.h"
#include "status/throwError.h"
#include "stringArray.h"

using zusarn::APIv1Client;
using zusarn::Attribute;
using zusarn::AttributeType;
using zusarn::DeviceInfo;
using zusarn::RouteAttributes;
using zusarn::client::ClientSession;
using zusarn::client::convertExceptionToStatus;
using zusarn::client::refuse;
using zusarn::client::textArgument;

// The records behind the opaque handles.
using AttributeMap = std::map<std::string, Attribute>;
using TerminalList = std::vector<AttributeMap>;
using DeviceList = std::vector<DeviceInfo>;

namespace {

// A payload's "line" is where the function that reports it places its ladder.
constexpr zuerr::Unit kUnit{"api", ZU_COMPONENT};

const char kNullSession[] = "The session is NULL";
const char kNullHandle[] = "The handle is NULL";
// Also the answer to a null terminal container, which counts as being at its end.
const char kAtEnd[] = "Input iterator must not point to the end of the sequence";
const char kInvalidStringAttribute[] =
    "Invalid attribute name passed to zusarnapi_getStringAttribute: ";
const char kInvalidBoolAttribute[] =
    "Invalid attribute name passed to zusarnapi_getBoolAttribute: ";
const char kShownRoute[] = "[]";

// Which sessions an operation may run on, and the text that refuses the others.
struct KindRule {
  // kAny makes the session's kind irrelevant; the other two each admit one kind.
  enum Kind { kAny, kNormalOnly, kImmediateOnly } kind;
  const char* refusal;

  bool allows(const ClientSession& session) const {
    // Compares two flags: for kImmediateOnly the left one is true and the session must be
    // immediate, for kNormalOnly it is false and the session must not be.
    return kind == kAny || (kind == kImmediateOnly) == session.isImmediate();
  }
};

// The refusal may be null because this rule allows every session, so the text is never read.
constexpr KindRule kAnySession{KindRule::kAny, nullptr};

// What a void operation returns.
struct Done {};

ClientSession* sessionOf(zusarnapi_Session* handle) {
  // The handle is the session's own address under another type, so it must be one that toHandle
  // gave out.
  return reinterpret_cast<ClientSession*>(handle);
}

// One operation on the daemon: the status-first rule, the session checks,
// then the body, whose every failure goes through the ladder.
template <class Result, class Body>
Result onSession(zusarnapi_Session* handle, zuerr::Status* status,
                 const zuerr::SourceLocation& where, const KindRule& rule, Result neutral,
                 Body&& body) noexcept {
  // Comes before the session is looked at: a status that already holds an error makes the
  // operation do nothing and keeps that first error. Several calls can therefore share one status
  // and be checked once at the end. Codes of zero and above let the operation run.
  if (status == nullptr || status->code < 0) return neutral;
  if (handle == nullptr) {
    // The location comes from the exported function, so the status points at the operation and not
    // at this helper.
    refuse(status, where, kNullSession);
    return neutral;
  }
  ClientSession& session = *sessionOf(handle);
  // The kind is checked before the body runs, so a session of the wrong kind is refused before its
  // arguments are converted or anything is sent.
  if (!rule.allows(session)) {
    refuse(status, where, rule.refusal);
    return neutral;
  }
  // Argument conversion, the call and the building of the result all happen in here. The function
  // is noexcept, so an exception that got past this block would end the host program.
  try {
    return body(session);
  } catch (...) {
    convertExceptionToStatus(status, where);
    return neutral;
  }
}

// The same for the calls whose result is a ticket, a number or a flag.
template <class Result, class Call>
Result callForValue(zusarnapi_Session* handle, zuerr::Status* status,
                    const zuerr::SourceLocation& where, const KindRule& rule, Result neutral,
                    Call&& call) noexcept {
  // Capturing by reference holds because the body runs before onSession returns. Going through
  // session.call lets a failed call settle the state of the connection before the status is filled
  // in.
  return onSession(handle, status, where, rule, neutral,
                   [&](ClientSession& session) { return session.call(call); });
}

template <class Call>
void callForNothing(zusarnapi_Session* handle, zuerr::Status* status,
                    const zuerr::SourceLocation& where, const KindRule& rule,
                    Call&& call) noexcept {
  // The call's own result, if it has one, is dropped; Done only satisfies the template.
  onSession(handle, status, where, rule, Done{}, [&](ClientSession& session) {
    session.call(call);
    return Done{};
  });
}

// Reads up to the terminating null pointer: {"a", "b", NULL} gives two names. A null array gives
// an empty list, the same as an array that holds just the terminator. The texts are copied, so the
// list does not depend on the caller's memory.
std::vector<std::string> nameList(const char* const* names) {
  std::vector<std::string> list;
  for (; names != nullptr && *names != nullptr; ++names) list.emplace_back(*names);
  return list;
}

// Ownership passes to the holder of the handle, who gives it back through
// zusarnapi_destroySession. An empty pointer becomes a null handle, which is how a failed connect
// reaches the caller.
zusarnapi_Session* toHandle(std::unique_ptr<ClientSession> session) {
  return reinterpret_cast<zusarnapi_Session*>(session.release());
}

// These conversions only rename a pointer and check nothing. Each must name the very type the
// handle was made from, or the access that follows is undefined.
const RouteAttributes* attributesOf(const zusarnapi_RouteAttributes* handle) {
  return reinterpret_cast<const RouteAttributes*>(handle);
}
RouteAttributes* attributesOf(zusarnapi_RouteAttributes* handle) {
  return reinterpret_cast<RouteAttributes*>(handle);
}
// Constraints and modifiers are separate handle types over the same map type, so one setter can
// serve both.
AttributeMap* mapOf(zusarnapi_RouteConstraints* handle) {
  return reinterpret_cast<AttributeMap*>(handle);
}
AttributeMap* mapOf(zusarnapi_RouteModifiers* handle) {
  return reinterpret_cast<AttributeMap*>(handle);
}
const DeviceList* devicesOf(const zusarnapi_DeviceContainer* handle) {
  return reinterpret_cast<const DeviceList*>(handle);
}
const TerminalList* terminalsOf(const zusarnapi_TerminalContainer* handle) {
  return reinterpret_cast<const TerminalList*>(handle);
}

// The four constraint and modifier setters: the value is ready before the
// entry is made, so a failure leaves the map as it was.
void setMapEntry(AttributeMap* map, const char* name, const bool* boolValue,
                 const char* stringValue, zuerr::Status* status,
                 const zuerr::SourceLocation& where) noexcept {
  // The same order as in onSession: the status first, then the handle, then the work.
  if (status == nullptr || status->code < 0) return;
  if (map == nullptr) {
    refuse(status, where, kNullHandle);
    return;
  }
  try {
    std::string key = textArgument(name);
    // A null boolValue selects the string variant. In the boolean variant stringValue is null and
    // must not reach textArgument, so an empty text takes its place.
    std::string text = boolValue == nullptr ? textArgument(stringValue) : std::string();
    // Finds the entry or makes it, so setting a name twice leaves a single entry, with the type
    // and value of the later call.
    Attribute& attribute = (*map)[std::move(key)];
    if (boolValue != nullptr) {
      attribute.attr_type = AttributeType::BOOL;
      attribute.__set_bool_attr(*boolValue);
    } else {
      attribute.attr_type = AttributeType::STRING;
      attribute.__set_str_attr(std::move(text));
    }
  } catch (...) {
    convertExceptionToStatus(status, where);
  }
}

// The terminal's attribute of name when it has the type wanted, else a refusal.
const Attribute* findTerminalAttribute(const zusarnapi_TerminalContainer* handle, size_t iterator,
                                       const char* name, AttributeType::type type,
                                       const char* invalidText, zuerr::Status* status,
                                       const zuerr::SourceLocation& where) noexcept {
  const TerminalList* terminals = terminalsOf(handle);
  // The iterator is a plain index, so the bounds test is all that ties it to this container: with
  // 3 terminals, 0 to 2 pass and 3 is refused.
  if (terminals == nullptr || iterator >= terminals->size()) {
    refuse(status, where, kAtEnd);
    return nullptr;
  }
  try {
    const AttributeMap& attributes = (*terminals)[iterator];
    // Making the key can throw, which is why the lookup sits inside the try although find itself
    // changes nothing.
    auto found = attributes.find(textArgument(name));
    // A name that exists with the other type is refused like a missing one; otherwise the caller
    // would read a field that the attribute's type does not select.
    if (found == attributes.end() || found->second.attr_type != type) {
      refuse(status, where, invalidText, name);
      return nullptr;
    }
    // Points into the container, so it holds only as long as the container does.
    return &found->second;
  } catch (...) {
    convertExceptionToStatus(status, where);
    return nullptr;
  }
}

}  // namespace

extern "C" {

// Sessions

zusarnapi_Session* zusarnapi_createSession(zuerr_Status* status) {
  // connectSessionWithRetry checks the status and reports its connect failures itself. This ladder
  // is for what is thrown around it, such as while the socket's name is built, because no
  // exception may cross the C interface.
  try {
    // The flag is stored in the session and is what the kind rules test later, so it has to match
    // the socket named beside it.
    return toHandle(
        zusarn::client::connectSessionWithRetry(zusarn::getServiceName(), false, status));
  } catch (...) {
    convertExceptionToStatus(status, kUnit.at(__LINE__));
    return nullptr;
  }
}

zusarnapi_Session* zusarnapi_createImmediateSession(zuerr_Status* status) {
  try {
    // Same path as for a normal session, with the other socket and the flag set; a mismatch
    // between the two would let the kind rules admit the wrong operations.
    return toHandle(
        zusarn::client::connectSessionWithRetry(zusarn::getImmediateServiceName(), true, status));
  } catch (...) {
    convertExceptionToStatus(status, kUnit.at(__LINE__));
    return nullptr;
  }
}

// Deleting the session releases its transport stack, and the socket's end closes the connection. A
// null handle is ignored. Containers and attribute records are separate objects, so they outlive
// the session and need their own destroy calls.
void zusarnapi_destroySession(zusarnapi_Session* session) { delete sessionOf(session); }

// Routes

int32_t zusarnapi_calculateRoute(zusarnapi_Session* session, const char* sourceUri,
                                 const char* destinationUri,
                                 const zusarnapi_RouteAttributes* attributes,
                                 zuerr_Status* status) {
  // The strings are converted inside the body so that a failure there lands in the status like a
  // failed call. On any failure the result is 0, so the status has to be read before the ticket is
  // used.
  return onSession(
      session, status, kUnit.at(__LINE__), kAnySession, int32_t{0}, [&](ClientSession& s) {
        const std::string source = textArgument(sourceUri);
        const std::string destination = textArgument(destinationUri);
        // Null attributes mean a default-built record. It is declared outside the call's lambda
        // because sent may refer to it until the call has returned.
        const RouteAttributes none;
        const RouteAttributes& sent = attributes != nullptr ? *attributesOf(attributes) : none;
        return s.call(
            [&](APIv1Client& client) { return client.calculateRoute(source, destination, sent); });
      });
}

// The ticket goes to the daemon as it stands; nothing here keeps track of which tickets exist or
// which step a route has reached. That also holds for the four ticket operations that follow,
// which differ only in the method they call.
void zusarnapi_reserveRoute(zusarnapi_Session* session, int32_t ticket, zuerr_Status* status) {
  callForNothing(session, status, kUnit.at(__LINE__), kAnySession,
                 [&](APIv1Client& client) { client.reserveRoute(ticket); });
}

void zusarnapi_programRoute(zusarnapi_Session* session, int32_t ticket, zuerr_Status* status) {
  callForNothing(session, status, kUnit.at(__LINE__), kAnySession,
                 [&](APIv1Client& client) { client.programRoute(ticket); });
}

void zusarnapi_unprogramRoute(zusarnapi_Session* session, int32_t ticket, zuerr_Status* status) {
  callForNothing(session, status, kUnit.at(__LINE__), kAnySession,
                 [&](APIv1Client& client) { client.unprogramRoute(ticket); });
}

void zusarnapi_unreserveRoute(zusarnapi_Session* session, int32_t ticket, zuerr_Status* status) {
  callForNothing(session, status, kUnit.at(__LINE__), kAnySession,
                 [&](APIv1Client& client) { client.unreserveRoute(ticket); });
}

void zusarnapi_destroyRoute(zusarnapi_Session* session, int32_t ticket, zuerr_Status* status) {
  callForNothing(session, status, kUnit.at(__LINE__), kAnySession,
                 [&](APIv1Client& client) { client.destroyRoute(ticket); });
}

zusarnapi_DeviceContainer* zusarnapi_getRouteInfo(zusarnapi_Session* session, int32_t ticket,
                                                  zuerr_Status* status) {
  return onSession(session, status, kUnit.at(__LINE__), kAnySession,
                   static_cast<zusarnapi_DeviceContainer*>(nullptr), [&](ClientSession& s) {
                     // The container stays owned here until the reply has been read completely, so
                     // a call that throws halfway frees it and the caller gets null, not a partly
                     // filled list.
                     auto devices = std::make_unique<DeviceList>();
                     s.call([&](APIv1Client& client) { client.getRouteInfo(*devices, ticket); });
                     // From here on the caller owns the container and frees it with
                     // zusarnapi_DeviceContainer_destroy.
                     return reinterpret_cast<zusarnapi_DeviceContainer*>(devices.release());
                   });
}

// Immediate routes

void zusarnapi_destroyImmediateRoute(zusarnapi_Session* session, const char* sourceUri,
                                     const char* destinationUri, zuerr_Status* status) {
  // A rule of its own, because the refusal names the operation. Static storage keeps it valid for
  // the reference that onSession takes.
  static constexpr KindRule rule{KindRule::kImmediateOnly,
                                 "Non-immediate session passed to destroyImmediateRoute"};
  // Uses onSession directly because there are texts to convert first; the conversions must run
  // under its ladder, and before the call starts, so that a bad argument leaves the connection
  // untouched.
  onSession(session, status, kUnit.at(__LINE__), rule, Done{}, [&](ClientSession& s) {
    const std::string source = textArgument(sourceUri);
    const std::string destination = textArgument(destinationUri);
    s.call([&](APIv1Client& client) { client.destroyImmediateRoute(source, destination); });
    return Done{};
  });
}

void zusarnapi_destroyImmediateRoutesFromSource(zusarnapi_Session* session, const char* sourceUri,
                                                zuerr_Status* status) {
  static constexpr KindRule rule{
      KindRule::kImmediateOnly, "Non-immediate session passed to destroyImmediateRoutesFromSource"};
  // The source alone selects the routes; no destination is sent.
  onSession(session, status, kUnit.at(__LINE__), rule, Done{}, [&](ClientSession& s) {
    const std::string source = textArgument(sourceUri);
    s.call([&](APIv1Client& client) { client.destroyImmediateRoutesFromSource(source); });
    return Done{};
  });
}

void zusarnapi_destroyImmediateRoutesToDest(zusarnapi_Session* session, const char* destinationUri,
                                            zuerr_Status* status) {
  static constexpr KindRule rule{KindRule::kImmediateOnly,
                                 "Non-immediate session passed to destroyImmediateRoutesToDest"};
  // The counterpart by destination: only that text is converted and sent.
  onSession(session, status, kUnit.at(__LINE__), rule, Done{}, [&](ClientSession& s) {
    const std::string destination = textArgument(destinationUri);
    s.call([&](APIv1Client& client) { client.destroyImmediateRoutesToDest(destination); });
    return Done{};
  });
}

void zusarnapi_destroyAllImmediateRoutes(zusarnapi_Session* session, zuerr_Status* status) {
  static constexpr KindRule rule{KindRule::kImmediateOnly,
                                 "Non-immediate session passed to destroyAllImmediateRoutes"};
  // There is no argument to convert, so the shorter helper is enough; the kind rule still applies.
  callForNothing(session, status, kUnit.at(__LINE__), rule,
                 [&](APIv1Client& client) { client.destroyAllImmediateRoutes(); });
}

// Devices and terminals

int32_t zusarnapi_getSystemChangeNumber(zusarnapi_Session* session, zuerr_Status* status) {
  // A failure returns 0, which only the status tells apart from a number sent by the daemon.
  return callForValue(session, status, kUnit.at(__LINE__), kAnySession, int32_t{0},
                      [&](APIv1Client& client) { return client.getSystemChangeNumber(); });
}

bool zusarnapi_hasTerminalInformationChanged(zusarnapi_Session* session, int32_t changeNumber,
                                             zuerr_Status* status) {
  // The daemon makes the comparison with changeNumber. False is also the neutral value, so a
  // failed call looks like "nothing changed" unless the status is read.
  return callForValue(
      session, status, kUnit.at(__LINE__), kAnySession, false,
      [&](APIv1Client& client) { return client.hasTerminalInformationChanged(changeNumber); });
}

char** zusarnapi_getRoutableDevices(zusarnapi_Session* session, zuerr_Status* status) {
  static constexpr KindRule rule{
      KindRule::kNormalOnly, "zusarnapi_getRoutableDevices not supported on immediate sessions"};
  return onSession(session, status, kUnit.at(__LINE__), rule, static_cast<char**>(nullptr),
                   [&](ClientSession& s) {
                     // The reply is collected in ordinary strings first and turned into the C
                     // array only once it is complete, so a call that fails leaves no array to
                     // free.
                     std::vector<std::string> names;
                     s.call([&](APIv1Client& client) { client.getRoutableDevices(names); });
                     // The allocator has to be malloc, since zusarnapi_destroyStringArray releases
                     // the result with free.
                     return zusarn::client::buildStringArray(names, std::malloc);
                   });
}

zusarnapi_TerminalContainer* zusarnapi_getTerminalNamesAndAttributesForDevice(
    zusarnapi_Session* session, const char* deviceName, const char* const* attributeNames,
    zuerr_Status* status) {
  static constexpr KindRule rule{
      KindRule::kNormalOnly,
      "zusarnapi_getTerminalNamesAndAttributesForDevice not supported on immediate sessions"};
  return onSession(session, status, kUnit.at(__LINE__), rule,
                   static_cast<zusarnapi_TerminalContainer*>(nullptr), [&](ClientSession& s) {
                     const std::string device = textArgument(deviceName);
                     // A null attributeNames is accepted and sent as an empty list, whereas the
                     // device name goes through textArgument.
                     const std::vector<std::string> names = nameList(attributeNames);
                     // Held by the smart pointer while the call fills it, so an exception cannot
                     // leak it.
                     auto terminals = std::make_unique<TerminalList>();
                     s.call([&](APIv1Client& client) {
                       client.getTerminalNamesAndAttributesForDevice(*terminals, device, names);
                     });
                     // Unlike the container inside a device, this one belongs to the caller, who
                     // ends it with zusarnapi_TerminalContainer_destroy.
                     return reinterpret_cast<zusarnapi_TerminalContainer*>(terminals.release());
                   });
}

void zusarnapi_resetTerminal(zusarnapi_Session* session, const char* terminalUri,
                             const char* typeOfReset, zuerr_Status* status) {
  static constexpr KindRule rule{KindRule::kNormalOnly,
                                 "zusarnapi_resetTerminal not supported on immediate sessions"};
  // Both texts are converted before the call begins, so a failure on the second one sends nothing.
  onSession(session, status, kUnit.at(__LINE__), rule, Done{}, [&](ClientSession& s) {
    const std::string terminal = textArgument(terminalUri);
    const std::string type = textArgument(typeOfReset);
    s.call([&](APIv1Client& client) { client.resetTerminal(terminal, type); });
    return Done{};
  });
}

int32_t zusarnapi_calculateResetTerminal(zusarnapi_Session* session, const char* terminalUri,
                                         const char* typeOfReset, zuerr_Status* status) {
  static constexpr KindRule rule{
      KindRule::kNormalOnly,
      "zusarnapi_calculateResetTerminal not supported on immediate sessions"};
  // Takes the same arguments as zusarnapi_resetTerminal but hands back the daemon's number, with 0
  // for a refusal or failure.
  return onSession(session, status, kUnit.at(__LINE__), rule, int32_t{0}, [&](ClientSession& s) {
    const std::string terminal = textArgument(terminalUri);
    const std::string type = textArgument(typeOfReset);
    return s.call(
        [&](APIv1Client& client) { return client.calculateResetTerminal(terminal, type); });
  });
}

void zusarnapi_initiateDeviceReset(zusarnapi_Session* session, const char* deviceName,
                                   zuerr_Status* status) {
  // Runs on both kinds of session, in contrast to the terminal resets above. Starting and
  // completing are two separate calls, and nothing here remembers that a reset was started.
  onSession(session, status, kUnit.at(__LINE__), kAnySession, Done{}, [&](ClientSession& s) {
    const std::string device = textArgument(deviceName);
    s.call([&](APIv1Client& client) { client.initiateDeviceReset(device); });
    return Done{};
  });
}

void zusarnapi_completeDeviceReset(zusarnapi_Session* session, const char* deviceName,
                                   zuerr_Status* status) {
  // Sent whether or not this session started the reset; the device name is the only link between
  // the two calls.
  onSession(session, status, kUnit.at(__LINE__), kAnySession, Done{}, [&](ClientSession& s) {
    const std::string device = textArgument(deviceName);
    s.call([&](APIv1Client& client) { client.completeDeviceReset(device); });
    return Done{};
  });
}

bool zusarnapi_validateTerminalURI(zusarnapi_Session* session, const char* uri,
                                   zuerr_Status* status) {
  // False can mean that the daemon rejected the URI or that the call failed; only the status
  // separates the two.
  return onSession(session, status, kUnit.at(__LINE__), kAnySession, false, [&](ClientSession& s) {
    const std::string text = textArgument(uri);
    return s.call([&](APIv1Client& client) { return client.validateTerminalURI(text); });
  });
}

bool zusarnapi_areTerminalURIsEqual(zusarnapi_Session* session, const char* firstUri,
                                    const char* secondUri, zuerr_Status* status) {
  // The daemon decides whether the URIs are equal; the texts are not compared here, not even when
  // they are identical. A failure also yields false.
  return onSession(session, status, kUnit.at(__LINE__), kAnySession, false, [&](ClientSession& s) {
    const std::string first = textArgument(firstUri);
    const std::string second = textArgument(secondUri);
    return s.call([&](APIv1Client& client) { return client.areTerminalURIsEqual(first, second); });
  });
}

bool zusarnapi_isDebug(zusarnapi_Session* session, zuerr_Status* status) {
  // The neutral value is true here, unlike the other flags: a null session, a failed call or a
  // status already in error reports true.
  return callForValue(session, status, kUnit.at(__LINE__), kAnySession, true,
                      [&](APIv1Client& client) { return client.isDebug(); });
}

// Memory handed out

char* zusarnapi_showRoute(const zusarnapi_Session* /*session*/, intptr_t /*ticket*/,
                          zuerr_Status* status) {
  // Neither the session nor the ticket is looked at and the daemon is not asked, so the text is
  // the same for every route.
  if (status == nullptr || status->code < 0) return nullptr;
  // Allocated with malloc to match the free in zusarnapi_destroyString. The size counts the
  // terminating NUL: 3 bytes for the two brackets.
  auto* text = static_cast<char*>(std::malloc(sizeof kShownRoute));
  // malloc reports failure by returning null and does not throw, so the error is set directly
  // without the exception ladder.
  if (text == nullptr) {
    zuerr::setError(status, zuerr::errors::kMemoryFull, kUnit.at(__LINE__));
    return nullptr;
  }
  std::memcpy(text, kShownRoute, sizeof kShownRoute);
  return text;
}

// Takes only text that came from malloc, as zusarnapi_showRoute's does; null is ignored. Names and
// attribute texts read through the iterators belong to their containers and must not be passed
// here.
void zusarnapi_destroyString(char* text) { std::free(text); }

// One free releases everything, so the array and its texts have to lie in a single block.
void zusarnapi_destroyStringArray(char** array) { std::free(array); }

// Route attributes

zusarnapi_RouteAttributes* zusarnapi_RouteAttributes_new(zuerr_Status* status) {
  if (status == nullptr || status->code < 0) return nullptr;
  try {
    // The record belongs to the caller and is tied to no session, so it can serve several route
    // calculations.
    return reinterpret_cast<zusarnapi_RouteAttributes*>(new RouteAttributes());
  } catch (...) {
    convertExceptionToStatus(status, kUnit.at(__LINE__));
    return nullptr;
  }
}

void zusarnapi_RouteAttributes_destroy(zusarnapi_RouteAttributes* attributes) {
  // Also ends the constraint and modifier maps inside the record, so the handles obtained from it
  // are dead afterwards.
  delete attributesOf(attributes);
}

void zusarnapi_RouteAttributes_setLifetime(zusarnapi_RouteAttributes* attributes, int32_t lifetime,
                                           zuerr_Status* status) {
  if (status == nullptr || status->code < 0) return;
  // refuse is the last step of a void function, so returning its call just leaves early.
  if (attributes == nullptr) return refuse(status, kUnit.at(__LINE__), kNullHandle);
  // Any value other than the immediate constant selects the session lifetime; an unknown number is
  // not refused.
  attributesOf(attributes)
      ->__set_lifetime(lifetime == ZUSARNAPI_LIFETIME_IMMEDIATE ? zusarn::RouteLifetime::IMMEDIATE
                                                                : zusarn::RouteLifetime::SESSION);
}

void zusarnapi_RouteAttributes_setForceMultiDeviceRoute(zusarnapi_RouteAttributes* attributes,
                                                        bool force, zuerr_Status* status) {
  if (status == nullptr || status->code < 0) return;
  if (attributes == nullptr) return refuse(status, kUnit.at(__LINE__), kNullHandle);
  // Setting a flag cannot throw, so there is no ladder here, unlike in the owner's name setter.
  attributesOf(attributes)->__set_force_multi_device_route(force);
}

void zusarnapi_RouteAttributes_setOwnerName(zusarnapi_RouteAttributes* attributes,
                                            const char* ownerName, zuerr_Status* status) {
  if (status == nullptr || status->code < 0) return;
  if (attributes == nullptr) return refuse(status, kUnit.at(__LINE__), kNullHandle);
  // Converting and copying the name can throw, and the exception must not reach the C caller. The
  // name is converted before the setter runs, so a bad argument leaves the record unchanged.
  try {
    attributesOf(attributes)->__set_owner_name(textArgument(ownerName));
  } catch (...) {
    convertExceptionToStatus(status, kUnit.at(__LINE__));
  }
}

// The result points into the record: it is not freed by itself and must not be used after the
// record is destroyed. Calling this again returns the same map with the entries made so far.
zusarnapi_RouteConstraints* zusarnapi_RouteAttributes_getConstraints(
    zusarnapi_RouteAttributes* attributes) {
  if (attributes == nullptr) return nullptr;
  RouteAttributes* record = attributesOf(attributes);
  // Asking for the map already marks it as set, so a caller who adds no entry still has a present
  // but empty map in the record.
  record->__isset.constraints = true;
  return reinterpret_cast<zusarnapi_RouteConstraints*>(&record->constraints);
}

zusarnapi_RouteConstraints* zusarnapi_RouteAttributes_getSourceConstraints(
    zusarnapi_RouteAttributes* attributes) {
  if (attributes == nullptr) return nullptr;
  RouteAttributes* record = attributesOf(attributes);
  // Each of the record's maps has its own mark; without it the entries made through the handle
  // could be left out when the record is written.
  record->__isset.source_constraints = true;
  return reinterpret_cast<zusarnapi_RouteConstraints*>(&record->source_constraints);
}

zusarnapi_RouteConstraints* zusarnapi_RouteAttributes_getDestinationConstraints(
    zusarnapi_RouteAttributes* attributes) {
  if (attributes == nullptr) return nullptr;
  RouteAttributes* record = attributesOf(attributes);
  // Set before the handle goes out, because the setters see only the map and cannot reach the
  // record's marks.
  record->__isset.destination_constraints = true;
  return reinterpret_cast<zusarnapi_RouteConstraints*>(&record->destination_constraints);
}

zusarnapi_RouteModifiers* zusarnapi_RouteAttributes_getOptionalModifiers(
    zusarnapi_RouteAttributes* attributes) {
  if (attributes == nullptr) return nullptr;
  RouteAttributes* record = attributesOf(attributes);
  // Optional and required modifiers are separate maps, so the same name can stand in both with
  // different values.
  record->__isset.optional_modifiers = true;
  return reinterpret_cast<zusarnapi_RouteModifiers*>(&record->optional_modifiers);
}

zusarnapi_RouteModifiers* zusarnapi_RouteAttributes_getRequiredModifiers(
    zusarnapi_RouteAttributes* attributes) {
  if (attributes == nullptr) return nullptr;
  RouteAttributes* record = attributesOf(attributes);
  // Marked on request like the others, even if no modifier follows.
  record->__isset.required_modifiers = true;
  return reinterpret_cast<zusarnapi_RouteModifiers*>(&record->required_modifiers);
}

void zusarnapi_RouteConstraints_setBoolConstraint(zusarnapi_RouteConstraints* constraints,
                                                  const char* name, bool value,
                                                  zuerr_Status* status) {
  // The address of the parameter is never null, so it selects the boolean variant even when the
  // value is false; it stays valid until setMapEntry returns, which copies the value.
  setMapEntry(mapOf(constraints), name, &value, nullptr, status, kUnit.at(__LINE__));
}

void zusarnapi_RouteConstraints_setStringConstraint(zusarnapi_RouteConstraints* constraints,
                                                    const char* name, const char* value,
                                                    zuerr_Status* status) {
  // The null in the boolean's place selects the string variant; value is then converted by
  // textArgument before the map is touched.
  setMapEntry(mapOf(constraints), name, nullptr, value, status, kUnit.at(__LINE__));
}

void zusarnapi_RouteModifiers_setBoolModifier(zusarnapi_RouteModifiers* modifiers, const char* name,
                                              bool value, zuerr_Status* status) {
  // Goes through the modifier overload of mapOf to the same helper, so duplicates and failures
  // behave as they do for constraints.
  setMapEntry(mapOf(modifiers), name, &value, nullptr, status, kUnit.at(__LINE__));
}

void zusarnapi_RouteModifiers_setStringModifier(zusarnapi_RouteModifiers* modifiers,
                                                const char* name, const char* value,
                                                zuerr_Status* status) {
  setMapEntry(mapOf(modifiers), name, nullptr, value, status, kUnit.at(__LINE__));
}

// Containers

zusarnapi_DeviceIterator zusarnapi_DeviceContainer_begin(
    const zusarnapi_DeviceContainer* /*devices*/) {
  // An iterator is an index and holds no reference to its container, so every walk starts at 0,
  // even over a null or empty container; the isEnd test decides whether there is anything there.
  return 0;
}

void zusarnapi_DeviceIterator_next(zusarnapi_DeviceIterator* iterator) {
  // Does not know the container and so cannot stop at its end. Stepping too far does no harm to
  // the isEnd test, which accepts every index from the size upwards.
  if (iterator != nullptr) ++*iterator;
}

bool zusarnapi_DeviceIterator_isEnd(const zusarnapi_DeviceContainer* devices,
                                    zusarnapi_DeviceIterator iterator) {
  // A null container is at its end from the start, and the test order keeps its size from being
  // read. A loop over a failed result thus runs zero times.
  return devices == nullptr || iterator >= devicesOf(devices)->size();
}

const char* zusarnapi_DeviceIterator_getDeviceName(const zusarnapi_DeviceContainer* devices,
                                                   zusarnapi_DeviceIterator iterator) {
  if (zusarnapi_DeviceIterator_isEnd(devices, iterator)) return nullptr;
  // The text belongs to the container and is valid until that is destroyed; a caller who needs it
  // longer has to copy it.
  return (*devicesOf(devices))[iterator].deviceName.c_str();
}

const zusarnapi_TerminalContainer* zusarnapi_DeviceIterator_getTerminalContainer(
    const zusarnapi_DeviceContainer* devices, zusarnapi_DeviceIterator iterator) {
  if (zusarnapi_DeviceIterator_isEnd(devices, iterator)) return nullptr;
  // Borrowed from the device's record: it dies with the device container and must not be given to
  // zusarnapi_TerminalContainer_destroy, which would delete memory that was never allocated by
  // itself. The cast relies on the record's terminals having exactly the type TerminalList.
  return reinterpret_cast<const zusarnapi_TerminalContainer*>(
      &(*devicesOf(devices))[iterator].terminals);
}

void zusarnapi_DeviceContainer_destroy(zusarnapi_DeviceContainer* devices) {
  // The cast back to the real type makes the destructors run, which also ends the terminals and
  // names handed out from it.
  delete reinterpret_cast<DeviceList*>(devices);
}

zusarnapi_TerminalIterator zusarnapi_TerminalContainer_begin(
    const zusarnapi_TerminalContainer* /*terminals*/) {
  // The same index scheme as for devices, so the start does not depend on the container.
  return 0;
}

void zusarnapi_TerminalIterator_next(zusarnapi_TerminalIterator* iterator) {
  if (iterator != nullptr) ++*iterator;
}

bool zusarnapi_TerminalIterator_isEnd(const zusarnapi_TerminalContainer* terminals,
                                      zusarnapi_TerminalIterator iterator) {
  // As for devices, null counts as the end and is tested before the size.
  return terminals == nullptr || iterator >= terminalsOf(terminals)->size();
}

const char* zusarnapi_TerminalIterator_getStringAttribute(
    const zusarnapi_TerminalContainer* terminals, zusarnapi_TerminalIterator iterator,
    const char* name, zuerr_Status* status) {
  // The wanted type is passed along, so asking for a boolean attribute as a string is refused with
  // the text for an invalid name.
  const Attribute* attribute =
      findTerminalAttribute(terminals, iterator, name, AttributeType::STRING,
                            kInvalidStringAttribute, status, kUnit.at(__LINE__));
  // Null marks a refusal, while an attribute that holds an empty text gives a pointer to an empty
  // string. The text lives as long as the container.
  return attribute != nullptr ? attribute->str_attr.c_str() : nullptr;
}

bool zusarnapi_TerminalIterator_getBoolAttribute(const zusarnapi_TerminalContainer* terminals,
                                                 zusarnapi_TerminalIterator iterator,
                                                 const char* name, zuerr_Status* status) {
  const Attribute* attribute =
      findTerminalAttribute(terminals, iterator, name, AttributeType::BOOL, kInvalidBoolAttribute,
                            status, kUnit.at(__LINE__));
  // False stands both for a stored false and for a refusal, so the status is needed to tell them
  // apart.
  return attribute != nullptr && attribute->bool_attr;
}

void zusarnapi_TerminalContainer_destroy(zusarnapi_TerminalContainer* terminals) {
  // Only for containers that the terminal query returned, since those were allocated on their own.
  delete reinterpret_cast<TerminalList*>(terminals);
}

}  // extern "C"
