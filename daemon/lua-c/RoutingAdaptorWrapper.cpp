// The wrapper's calls into its adaptor: each keeps the wrapper alive, marks
// the thread as inside an adaptor call and throws the adaptor's failure with
// its code and payload.
#include "RoutingAdaptorWrapper.h"

#include "DemotionContext.h"
#include "ReservationRegistry.h"
#include "dynlib/dynload.h"
#include "status/exception.h"
#include "status/ownedStatus.h"

namespace zusarn {
namespace routingAdaptorWrapper {

namespace {

// A depth instead of a flag, so that AdaptorCall objects can nest on one thread: when the inner of
// two ends, the depth goes from 2 to 1 and active() is still true.
thread_local int t_adaptorCallDepth = 0;

// Calls visit with the characters between the quotes of every string
// element of a JSON array, in order; anything else is stepped over.
template <class Visit>
void forEachString(const char* reply, Visit&& visit) {
  // A null reply counts as an empty list.
  if (!reply) return;
  for (const char* element = jsonz_firstElement(reply); element;) {
    JsonzToken value;
    const char* after = jsonz_parseValue(element, &value);
    // Malformed text ends the walk without an error; the strings before it have been visited
    // already.
    if (!after) break;
    if (value.type == jsonz_typeString) visit(value.start, static_cast<size_t>(value.length));
    element = jsonz_nextElement(after);
  }
}

}  // namespace

// The count belongs to the thread, so an AdaptorCall must be destroyed on the thread that made it.
AdaptorCall::AdaptorCall() { ++t_adaptorCallDepth; }
AdaptorCall::~AdaptorCall() { --t_adaptorCallDepth; }
bool AdaptorCall::active() { return t_adaptorCallDepth > 0; }

std::shared_ptr<RoutingAdaptorWrapper> RoutingAdaptorWrapper::create(
    const std::string& libraryPath, const std::string& deviceName) {
  // The shared pointer has to own the object before createSession runs, because weak_from_this
  // gives an empty pointer until then.
  std::shared_ptr<RoutingAdaptorWrapper> wrapper(
      new RoutingAdaptorWrapper(libraryPath, deviceName));
  // When this throws, the wrapper's destructor runs and unloads the library.
  wrapper->createSession();
  return wrapper;
}

// Picks the entry point by version. The comparison is unsigned, so a version of -1 counts as
// 4294967295 and takes the path with the demotion function.
void RoutingAdaptorWrapper::createSession() {
  zuerr::OwnedStatus status;
  if (!isVersion2OrLater(apiVersion_)) {
    AdaptorCall call;
    session_ = entryPoints_.createSession(deviceName_.c_str(), &adaptorAllocator, &status);
  } else {
    // The context gets a weak reference: the wrapper owns the context through demotionContext_,
    // and a strong one back would keep both alive for good.
    auto* body = new GenericDemotionContextBody(weak_from_this());
    // Owned before the adaptor is called, so the context is released also when opening the session
    // fails.
    demotionContext_.reset(&body->header, &releaseDemotionContext);
    AdaptorCall call;
    session_ = entryPoints_.createSessionWithDemotionFunc(deviceName_.c_str(), &adaptorAllocator,
                                                          &demotionFunc, &body->header, &status);
  }
  // Thrown after session_ is stored, so a handle that came back together with an error is still
  // closed by the destructor.
  status.throwIfFailed();
}

// The order matters: the session closes while its demotion context and the library's code still
// exist, and the library goes last because the entry points lead into it. No reference is taken
// here, as shared_from_this no longer works once the last owner is gone.
RoutingAdaptorWrapper::~RoutingAdaptorWrapper() {
  if (session_ != 0) {
    AdaptorCall call;
    entryPoints_.destroySession(session_);
  }
  listeners_.clear();
  demotionContext_.reset();
  if (library_) zudynlib_unload(library_);
}

// fetch_add returns the count before the addition, so of several threads marking at once exactly
// one sees 0.
bool RoutingAdaptorWrapper::markRemoved() { return removalCount_.fetch_add(1) == 0; }

int32_t RoutingAdaptorWrapper::queryAPIVersion() const {
  // Declared before the AdaptorCall and therefore released after it. If this is the last
  // reference, the wrapper is destroyed and the library unloaded once the call has returned.
  auto keepAlive = shared_from_this();
  AdaptorCall call;
  return entryPoints_.getAPIVersion();
}

std::set<std::string> RoutingAdaptorWrapper::getHandledConstraints() {
  auto keepAlive = shared_from_this();
  AdaptorReply reply;
  zuerr::OwnedStatus status;
  {
    // The block ends the mark before the status is thrown or the reply is read, so just the
    // adaptor's own work counts as inside the call.
    AdaptorCall call;
    entryPoints_.getHandledConstraints(session_, &reply.text, &status);
  }
  status.throwIfFailed();
  // Repeated names collapse: ["a","b","a"] gives two entries.
  std::set<std::string> names;
  forEachString(reply.text,
                [&](const char* start, size_t length) { names.emplace(start, length); });
  return names;
}

int32_t RoutingAdaptorWrapper::calculateRoute(const char* seeds, const char* destinations,
                                              const char* resources, AdaptorReply& reply) {
  auto keepAlive = shared_from_this();
  zuerr::OwnedStatus status;
  int32_t result;
  {
    AdaptorCall call;
    result =
        entryPoints_.calculateRoute(session_, seeds, destinations, resources, &reply.text, &status);
  }
  // The caller's AdaptorReply already owns the text at this point, so it is freed when this
  // throws.
  status.throwIfFailed();
  return result;
}

int32_t RoutingAdaptorWrapper::calculateRoute(const std::string& seeds,
                                              const std::string& destinations,
                                              const std::string& resources,
                                              std::string* possibilities) {
  AdaptorReply reply;
  const int32_t result =
      calculateRoute(seeds.c_str(), destinations.c_str(), resources.c_str(), reply);
  if (possibilities) *possibilities = reply.text ? reply.text : "[]";
  return result;
}

void RoutingAdaptorWrapper::destroyReplyRoutes(const char* possibilities) {
  if (!possibilities) return;
  auto keepAlive = shared_from_this();
  // Elements without a numeric ticket are stepped over: the caller is already
  // reporting the failure that brought it here.
  for (const char* element = jsonz_firstElement(possibilities); element;) {
    JsonzToken value;
    const char* after = jsonz_parseValue(element, &value);
    // Tickets found before the malformed part have already been handed back.
    if (!after) break;
    if (value.type == jsonz_typeObject) {
      const char* ticketValue = jsonz_findMember(element, "ticket");
      JsonzToken ticketToken;
      uint32_t ticket = 0;
      // From [{"ticket":7},{"ticket":"8"},5] just ticket 7 is destroyed: the second ticket is a
      // string and the third element is no object.
      if (ticketValue && jsonz_parseValue(ticketValue, &ticketToken) &&
          ticketToken.type == jsonz_typeNumber && jsonz_tokenToUInt32(ticketToken, &ticket)) {
        AdaptorCall call;
        entryPoints_.destroyRoute(session_, ticket);
      }
    }
    element = jsonz_nextElement(after);
  }
}

// The registry is shared by the whole process, so the ticket is joined with the adaptor's name and
// session to tell routes of different wrappers apart.
RouteRef RoutingAdaptorWrapper::routeRef(uint32_t ticket) const {
  return RouteRef{adaptorName_, session_, ticket};
}

void RoutingAdaptorWrapper::reserveRoute(uint32_t ticket, const std::string& sourceDevice,
                                         const std::string& sourceTerminal,
                                         const std::string& destinationDevice,
                                         const std::string& destinationTerminal,
                                         const std::string& ownerName) {
  auto keepAlive = shared_from_this();
  const RouteRef key = routeRef(ticket);
  // May throw when there is no registry; that happens before the adaptor is asked, so nothing is
  // left reserved.
  ReservationRegistry& registry = ReservationRegistry::process();
  // A record that was there already belongs to another reservation of this
  // key and must outlive this call's refusal.
  const bool inserted =
      registry.insert(key, ReservationTexts{sourceDevice, sourceTerminal, destinationDevice,
                                            destinationTerminal, ownerName});
  AdaptorReply conflicts;
  zuerr::OwnedStatus status;
  {
    AdaptorCall call;
    entryPoints_.reserveRoute(session_, ticket, &conflicts.text, &status);
  }
  // Warnings are successes here too, and the record stays until unreserveRoute erases it.
  if (status.code >= 0) return;
  // Erased before the report is built, so the record is gone even if building it throws.
  if (inserted) registry.erase(key);
  zuerr::Exception error;
  mergeReserveFailure(adaptorName_, conflicts.text, &status, error.status());
  throw error;
}

void RoutingAdaptorWrapper::programRoute(uint32_t ticket) {
  auto keepAlive = shared_from_this();
  zuerr::OwnedStatus status;
  {
    AdaptorCall call;
    entryPoints_.programRoute(session_, ticket, &status);
  }
  status.throwIfFailed();
}

// The entry point takes no status, so the caller learns nothing about a failure.
void RoutingAdaptorWrapper::unprogramRoute(uint32_t ticket) {
  auto keepAlive = shared_from_this();
  AdaptorCall call;
  entryPoints_.unprogramRoute(session_, ticket);
}

void RoutingAdaptorWrapper::unreserveRoute(uint32_t ticket) {
  auto keepAlive = shared_from_this();
  {
    AdaptorCall call;
    entryPoints_.unreserveRoute(session_, ticket);
  }
  try {
    // Erased after the adaptor has let the route go: until then another request refused because of
    // this route can still look up its texts.
    ReservationRegistry::process().erase(routeRef(ticket));
  } catch (const zuerr::ExceptionBase&) {
    // Without a registry no record was ever made.
  }
}

void RoutingAdaptorWrapper::beginExceptionalRouteDestruction(uint32_t ticket) {
  auto keepAlive = shared_from_this();
  AdaptorCall call;
  entryPoints_.beginExceptionalRouteDestruction(session_, ticket);
}

// Leaves the registry alone; the record of a reserved route goes away through unreserveRoute.
void RoutingAdaptorWrapper::destroyRoute(uint32_t ticket) {
  auto keepAlive = shared_from_this();
  AdaptorCall call;
  entryPoints_.destroyRoute(session_, ticket);
}

std::vector<std::string> RoutingAdaptorWrapper::getRouteTerminalPath(uint32_t ticket) {
  auto keepAlive = shared_from_this();
  AdaptorReply reply;
  zuerr::OwnedStatus status;
  {
    AdaptorCall call;
    entryPoints_.getRouteTerminalPath(session_, ticket, &reply.text, &status);
  }
  status.throwIfFailed();
  return readStringArray(reply.text);
}

// Keeps order and repetitions, unlike the set in getHandledConstraints: ["a","b","a"] gives three
// strings.
std::vector<std::string> readStringArray(const char* reply) {
  std::vector<std::string> strings;
  forEachString(reply,
                [&](const char* start, size_t length) { strings.emplace_back(start, length); });
  return strings;
}

}  // namespace routingAdaptorWrapper
}  // namespace zusarn
