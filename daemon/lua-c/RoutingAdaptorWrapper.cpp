#include "RoutingAdaptorWrapper.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>

#include "AdaptorRegistry.h"
#include "DemotionContext.h"
#include "DeviceDirectory.h"
#include "RoutingAdaptorDummies.h"
#include "dynlib/dynload.h"
#include "status/exception.h"
#include "status/ownedStatus.h"
#include "status/throwError.h"

namespace zusarn {
namespace routingAdaptorWrapper {

namespace {

constexpr zuerr::Unit kUnit{"lua-c/RoutingAdaptorWrapper", ZU_COMPONENT};
constexpr zuerr::Unit kSysapiUnit{"lua-c/sysapi", ZU_COMPONENT};

constexpr int kSymbolTooLongLine = 94;
constexpr const char* kSymbolTooLongText = "adaptorName + baseFnName is too long";

constexpr int kReserveFailureLine = 297;
constexpr const char* kReserveDebugMember = "zusarn_internal_reserve_debug";

constexpr int kBeingResetLine = 862;
constexpr const char* kBeingResetText = "Device being reset";
constexpr int kRemovedDuringOpenLine = 870;
constexpr const char* kRemovedDuringOpenText = "Device removed during open";
constexpr int kNotPresentForResetLine = 1133;
constexpr const char* kNotPresentForResetText = "Device not present for reset";

constexpr int kCompleteWithoutInitiateLine = 1076;
constexpr const char* kCompleteWithoutInitiateText =
    "Can not complete device reset without initiating device reset first.";

constexpr int kNoDirectoryLine = 676;
constexpr const char* kNoDirectoryText = "no device directory";

thread_local int t_adaptorCallDepth = 0;

std::shared_ptr<sysapi::DeviceDirectory> g_directory;

// "zusarn_debug" of the refusals that name a device.
zuerr::ErrorDetails deviceDetails(const char* message, const std::string& deviceId) {
  zuerr::ErrorDetails details = zuerr::ErrorDetails::debug(zuerr::members::kZusarnDebug, message);
  details.text("requestedDeviceId", deviceId);
  return details;
}

template <class Function>
Function symbolAs(void* library, const std::string& adaptorName, const char* entryPoint) {
  return reinterpret_cast<Function>(resolveSymbol(library, adaptorName, entryPoint));
}

// Calls visit with the characters between the quotes of every string
// element of a JSON array, in order; anything else is stepped over.
template <class Visit>
void forEachString(const char* reply, Visit&& visit) {
  if (!reply) return;
  for (const char* element = jsonz_firstElement(reply); element;) {
    JsonzToken value;
    const char* after = jsonz_parseValue(element, &value);
    if (!after) break;
    if (value.type == jsonz_typeString) visit(value.start, static_cast<size_t>(value.length));
    element = jsonz_nextElement(after);
  }
}

}  // namespace

AdaptorCall::AdaptorCall() { ++t_adaptorCallDepth; }
AdaptorCall::~AdaptorCall() { --t_adaptorCallDepth; }
bool AdaptorCall::active() { return t_adaptorCallDepth > 0; }

std::string adaptorNameFromPath(const std::string& libraryPath) {
  size_t slash = libraryPath.find_last_of("/\\");
  std::string name = slash == std::string::npos ? libraryPath : libraryPath.substr(slash + 1);
  if (name.size() > 2 && name.compare(0, 3, "lib") == 0) name.erase(0, 3);
  size_t dot = name.find('.');
  if (dot != std::string::npos) name.erase(dot);
  return name;
}

std::string composeDeviceId(const std::string& libraryPath, const std::string& deviceName) {
  return "/" + libraryPath + "(" + deviceName + ")";
}

void* adaptorAllocator(void* pointer, size_t size) {
  if (size == 0) {
    std::free(pointer);
    return nullptr;
  }
  return std::realloc(pointer, size);
}

void* resolveSymbol(void* libraryHandle, const std::string& adaptorName, const char* entryPoint) {
  char symbol[ZUSARN_RA_SYMBOL_BUFFER_SIZE];
  int length = std::snprintf(symbol, sizeof symbol, ZUSARN_RA_SYMBOL_FORMAT, adaptorName.c_str(),
                             entryPoint);
  if (length < 0 || static_cast<size_t>(length) >= sizeof symbol) {
    zuerr::throwError(zuerr::errors::kInvalidParameter, kUnit.at(kSymbolTooLongLine),
                      zuerr::ErrorDetails::debug(zuerr::members::kZusarnDebug, kSymbolTooLongText)
                          .text("adaptorName", adaptorName)
                          .text("baseFnName", entryPoint));
  }
  zuerr::OwnedStatus status;
  void* function = zudynlib_symbol(libraryHandle, symbol, &status);
  status.throwIfFailed();
  return function;
}

std::shared_ptr<RoutingAdaptorWrapper> RoutingAdaptorWrapper::create(
    const std::string& libraryPath, const std::string& deviceName) {
  std::shared_ptr<RoutingAdaptorWrapper> wrapper(
      new RoutingAdaptorWrapper(libraryPath, deviceName));
  wrapper->createSession();
  return wrapper;
}

RoutingAdaptorWrapper::RoutingAdaptorWrapper(const std::string& libraryPath,
                                             const std::string& deviceName)
    : adaptorName_(adaptorNameFromPath(libraryPath)),
      deviceName_(deviceName),
      deviceId_(composeDeviceId(libraryPath, deviceName)) {
  dummies::fillWithDummies(&entryPoints_);
  zuerr::OwnedStatus loadStatus;
  library_ = zudynlib_load(libraryPath.c_str(), RTLD_NOW, &loadStatus);
  loadStatus.throwIfFailed();
  try {
    zuerr::throwIfFailed(mutexSetUp_);
    bindEntryPoints();
  } catch (...) {
    zudynlib_unload(library_);
    library_ = nullptr;
    throw;
  }
}

void RoutingAdaptorWrapper::bindEntryPoints() {
  dummies::fillWithDummies(&entryPoints_);
  auto getAPIVersion =
      symbolAs<zusarn_ra_getAPIVersion_fn>(library_, adaptorName_, "getAPIVersion");
  {
    AdaptorCall call;
    apiVersion_ = getAPIVersion();
  }
#define ZUSARN_RA_BIND(name) \
  entryPoints_.name = symbolAs<zusarn_ra_##name##_fn>(library_, adaptorName_, #name)
  if (apiVersion_ != ZUSARN_RA_API_VERSION_1) {
    if (apiVersion_ != ZUSARN_RA_API_VERSION_2)
      ZUSARN_RA_BIND(TerminalIterator_calculateResetTerminal);
    ZUSARN_RA_BIND(getHandledConstraints);
    ZUSARN_RA_BIND(calculateRoute);
    ZUSARN_RA_BIND(reserveRoute);
    ZUSARN_RA_BIND(programRoute);
    ZUSARN_RA_BIND(unprogramRoute);
    ZUSARN_RA_BIND(unreserveRoute);
    ZUSARN_RA_BIND(beginExceptionalRouteDestruction);
    ZUSARN_RA_BIND(destroyRoute);
    ZUSARN_RA_BIND(getRouteTerminalPath);
    ZUSARN_RA_BIND(TerminalIterator_getBoolAttribute);
    ZUSARN_RA_BIND(TerminalIterator_getU32Attribute);
    ZUSARN_RA_BIND(TerminalIterator_resetTerminal);
    ZUSARN_RA_BIND(createSessionWithDemotionFunc);
  }
  ZUSARN_RA_BIND(getAPIVersion);
  ZUSARN_RA_BIND(createSession);
  ZUSARN_RA_BIND(destroySession);
  ZUSARN_RA_BIND(getAllTerminals);
  ZUSARN_RA_BIND(TerminalIterator_next);
  ZUSARN_RA_BIND(TerminalIterator_isEnd);
  ZUSARN_RA_BIND(TerminalIterator_getStringAttribute);
  ZUSARN_RA_BIND(TerminalIterator_destroy);
#undef ZUSARN_RA_BIND
}

void RoutingAdaptorWrapper::createSession() {
  zuerr::OwnedStatus status;
  if (!isVersion2OrLater(apiVersion_)) {
    AdaptorCall call;
    session_ = entryPoints_.createSession(deviceName_.c_str(), &adaptorAllocator, &status);
  } else {
    auto* body = new GenericDemotionContextBody(weak_from_this());
    demotionContext_.reset(&body->header, &releaseDemotionContext);
    AdaptorCall call;
    session_ = entryPoints_.createSessionWithDemotionFunc(deviceName_.c_str(), &adaptorAllocator,
                                                          &demotionFunc, &body->header, &status);
  }
  status.throwIfFailed();
}

RoutingAdaptorWrapper::~RoutingAdaptorWrapper() {
  if (session_ != 0) {
    AdaptorCall call;
    entryPoints_.destroySession(session_);
  }
  listeners_.clear();
  demotionContext_.reset();
  if (library_) zudynlib_unload(library_);
}

bool RoutingAdaptorWrapper::markRemoved() { return removalCount_.fetch_add(1) == 0; }

int32_t RoutingAdaptorWrapper::queryAPIVersion() const {
  auto keepAlive = shared_from_this();
  AdaptorCall call;
  return entryPoints_.getAPIVersion();
}

std::set<std::string> RoutingAdaptorWrapper::getHandledConstraints() {
  auto keepAlive = shared_from_this();
  AdaptorReply reply;
  zuerr::OwnedStatus status;
  {
    AdaptorCall call;
    entryPoints_.getHandledConstraints(session_, &reply.text, &status);
  }
  status.throwIfFailed();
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
    if (!after) break;
    if (value.type == jsonz_typeObject) {
      const char* ticketValue = jsonz_findMember(element, "ticket");
      JsonzToken ticketToken;
      uint32_t ticket = 0;
      if (ticketValue && jsonz_parseValue(ticketValue, &ticketToken) &&
          ticketToken.type == jsonz_typeNumber && jsonz_tokenToUInt32(ticketToken, &ticket)) {
        AdaptorCall call;
        entryPoints_.destroyRoute(session_, ticket);
      }
    }
    element = jsonz_nextElement(after);
  }
}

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
  if (status.code >= 0) return;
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

void RoutingAdaptorWrapper::addListener(DemotionListener* listener) {
  std::shared_ptr<DemotionListener> shared = listener->shared_from_this();
  zuorsa::MutexGuard lock(mutex_);
  if (resetCount_ != 0) {
    zuerr::throwError(zuerr::errors::kErrorDevAbsentOrUnavailable, kUnit.at(kBeingResetLine),
                      deviceDetails(kBeingResetText, deviceId_));
  }
  if (removalCount_.load() != 0) {
    zuerr::throwError(zuerr::errors::kErrorDevAbsentOrUnavailable, kUnit.at(kRemovedDuringOpenLine),
                      deviceDetails(kRemovedDuringOpenText, deviceId_));
  }
  listeners_.emplace_back(listener, std::move(shared));
}

void RoutingAdaptorWrapper::removeListener(DemotionListener* listener) {
  std::vector<std::pair<DemotionListener*, std::shared_ptr<DemotionListener>>> removed;
  {
    zuorsa::MutexGuard lock(mutex_);
    auto split = std::stable_partition(listeners_.begin(), listeners_.end(),
                                       [&](const auto& entry) { return entry.first != listener; });
    std::move(split, listeners_.end(), std::back_inserter(removed));
    listeners_.erase(split, listeners_.end());
  }
}

size_t RoutingAdaptorWrapper::listenerCount() {
  zuorsa::MutexGuard lock(mutex_);
  return listeners_.size();
}

std::vector<std::shared_ptr<DemotionListener>> RoutingAdaptorWrapper::copyListeners() {
  std::vector<std::shared_ptr<DemotionListener>> copy;
  copy.reserve(listeners_.size());
  for (const auto& entry : listeners_) copy.push_back(entry.second);
  return copy;
}

void RoutingAdaptorWrapper::tellListeners(
    const std::vector<std::shared_ptr<DemotionListener>>& listeners) {
  // On a thread inside an adaptor call the caller may hold its own session's
  // lock; waiting there for another session's lock can close a cycle with a
  // session doing the same the other way round.
  const bool mayWait = DemotionWorker::onWorkerThread() || !AdaptorCall::active();
  std::exception_ptr firstFailure;
  for (const std::shared_ptr<DemotionListener>& listener : listeners) {
    try {
      if (mayWait) {
        listener->onDeviceDemoted(deviceId_);
      } else if (!listener->tryDeviceDemoted(deviceId_)) {
        std::shared_ptr<DemotionWorker> worker = processDemotionWorker();
        if (worker) {
          worker->postNotification(listener, deviceId_);
        } else {
          listener->onDeviceDemoted(deviceId_);
        }
      }
    } catch (...) {
      if (!firstFailure) firstFailure = std::current_exception();
    }
  }
  if (firstFailure) std::rethrow_exception(firstFailure);
}

void RoutingAdaptorWrapper::beginReset() {
  std::vector<std::shared_ptr<DemotionListener>> listeners;
  {
    zuorsa::MutexGuard lock(mutex_);
    listeners = copyListeners();
    ++resetCount_;
  }
  try {
    tellListeners(listeners);
  } catch (...) {
    // The initiator sees the failure and will not complete this reset.
    zuorsa::MutexGuard lock(mutex_);
    --resetCount_;
    throw;
  }
}

void RoutingAdaptorWrapper::notifyListeners() {
  std::vector<std::shared_ptr<DemotionListener>> listeners;
  {
    zuorsa::MutexGuard lock(mutex_);
    listeners = copyListeners();
  }
  tellListeners(listeners);
}

void RoutingAdaptorWrapper::completeReset() {
  zuorsa::MutexGuard lock(mutex_);
  if (resetCount_ == 0) {
    zuerr::throwError(zuerr::errors::kInternalRoutingSoftwareError,
                      kUnit.at(kCompleteWithoutInitiateLine),
                      deviceDetails(kCompleteWithoutInitiateText, deviceId_));
  }
  --resetCount_;
}

int32_t RoutingAdaptorWrapper::resetCount() {
  zuorsa::MutexGuard lock(mutex_);
  return resetCount_;
}

WrapperPtr acquireAdaptorForDevice(AdaptorMap& adaptors, DemotionListener* listener,
                                   const std::string& deviceId) {
  auto found = adaptors.find(deviceId);
  if (found != adaptors.end()) return found->second;
  sysapi::AdaptorLocation location = sysapi::deviceDirectory()->getAdaptorLocation(deviceId);
  WrapperPtr wrapper = sysapi::getAdaptor(location.libraryPath, location.deviceName);
  // Listed first: a session that kept a wrapper it is not listed with would
  // never hear that the device went away.
  wrapper->addListener(listener);
  try {
    adaptors.emplace(deviceId, wrapper);
  } catch (...) {
    wrapper->removeListener(listener);
    throw;
  }
  return wrapper;
}

void releaseAdaptorEntry(DemotionListener* listener, SessionRoutes& routes,
                         const std::string& deviceId) {
  AdaptorMap& adaptors = routes.adaptors();
  auto entry = adaptors.find(deviceId);
  if (entry == adaptors.end()) return;
  // Every version can hold routes, so the walk never depends on it: no
  // segment may outlive its wrapper.
  //
  // One pass over the tickets as they stood at the start. Routes only leave
  // meanwhile (a group takes its members along, and a teardown may demote a
  // device of this session on this thread), and a route that did not use the
  // device still does not, so the pass sees what a walk restarted after
  // every teardown would see, at a cost linear in the session's routes.
  const std::vector<uint32_t> tickets = routes.routeTickets();
  std::map<std::string, std::vector<uint32_t>> groups;
  bool groupsRead = false;
  for (const uint32_t ticket : tickets) {
    if (!routes.routeUsesDevice(ticket, deviceId)) continue;
    const std::string group = routes.routeGroupId(ticket);
    if (group.empty()) {
      routes.teardownRouteExceptionally(ticket);
      routes.removeRoute(ticket);
      continue;
    }
    if (!groupsRead) {
      for (const uint32_t candidate : tickets) {
        std::string candidateGroup = routes.routeGroupId(candidate);
        if (!candidateGroup.empty()) groups[std::move(candidateGroup)].push_back(candidate);
      }
      groupsRead = true;
    }
    std::vector<uint32_t> members;
    auto found = groups.find(group);
    if (found != groups.end()) {
      for (const uint32_t member : found->second) {
        if (routes.routeGroupId(member) == group) members.push_back(member);
      }
      groups.erase(found);
    }
    if (members.empty()) members.push_back(ticket);
    routes.teardownRoutes(members);
    for (const uint32_t member : members) routes.removeRoute(member);
  }
  entry = adaptors.find(deviceId);
  if (entry == adaptors.end()) return;
  WrapperPtr wrapper = std::move(entry->second);
  adaptors.erase(entry);
  wrapper->removeListener(listener);
}

void releaseAllAdaptors(DemotionListener* listener, SessionRoutes& routes) {
  AdaptorMap& adaptors = routes.adaptors();
  while (!adaptors.empty()) releaseAdaptorEntry(listener, routes, adaptors.begin()->first);
}

void releaseAdaptorForDevice(DemotionListener* listener, SessionRoutes& routes,
                             const std::string& deviceId) {
  releaseAdaptorEntry(listener, routes, deviceId);
}

void initiateDeviceReset(const std::string& deviceId) {
  sysapi::AdaptorLocation location = sysapi::deviceDirectory()->getAdaptorLocation(deviceId);
  WrapperPtr wrapper = sysapi::getAdaptor(location.libraryPath, location.deviceName);
  wrapper->markRemoved();
  try {
    wrapper->beginReset();
  } catch (...) {
    // The reset was taken back; a marked wrapper left registered would refuse
    // every later user of the device.
    sysapi::releaseAdaptor(wrapper);
    throw;
  }
}

void completeDeviceReset(const std::string& deviceId) {
  WrapperPtr wrapper = sysapi::findAdaptor(deviceId);
  if (!wrapper) {
    zuerr::throwError(zuerr::errors::kErrorDevAbsentOrUnavailable,
                      kUnit.at(kNotPresentForResetLine),
                      deviceDetails(kNotPresentForResetText, deviceId));
  }
  wrapper->completeReset();
  sysapi::releaseAdaptor(wrapper);
  sysapi::deviceDirectory()->refreshDevice(deviceId);
}

void ensureCodeField(zuerr::Status* status) {
  if (status->json && jsonz_findMember(status->json, "code")) return;
  zuerr::StatusJsonBuilder builder(status);
  builder.position = jsonz_addInt32Grow(builder.position, "code", status->code, builder.grow);
}

// Adaptor texts are inserted into the payload as they stand, so one that is
// not a single complete array or object would corrupt the whole payload.
static bool isCompleteCompound(const char* text, char opening) {
  if (!text) return false;
  while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r') ++text;
  if (*text != opening) return false;
  const char* last = jsonz_findEndOfCompound(text);
  if (!last) return false;
  for (++last; *last; ++last) {
    if (*last != ' ' && *last != '\t' && *last != '\n' && *last != '\r') return false;
  }
  return true;
}

void mergeReserveFailure(const std::string& adaptorName, const char* conflicts,
                         zuerr::Status* adaptorStatus, zuerr::Status* out) {
  ensureCodeField(adaptorStatus);
  const std::string conflict = isCompleteCompound(conflicts, '[') ? conflicts : "[]";
  const std::string status =
      isCompleteCompound(adaptorStatus->json, '{') ? adaptorStatus->json : "{}";
  zuerr::setError(out, adaptorStatus->code, zuerr::errors::kRaStatusCode,
                  kUnit.at(kReserveFailureLine),
                  zuerr::ErrorDetails()
                      .open(kReserveDebugMember)
                      .text("adaptor", adaptorName)
                      .raw("conflict", conflict)
                      .raw("status", status));
}

std::vector<std::string> readStringArray(const char* reply) {
  std::vector<std::string> strings;
  forEachString(reply,
                [&](const char* start, size_t length) { strings.emplace_back(start, length); });
  return strings;
}

}  // namespace routingAdaptorWrapper

namespace sysapi {

void setDeviceDirectory(std::shared_ptr<DeviceDirectory> directory) {
  std::atomic_store(&routingAdaptorWrapper::g_directory, std::move(directory));
}

std::shared_ptr<DeviceDirectory> deviceDirectory() {
  std::shared_ptr<DeviceDirectory> directory =
      std::atomic_load(&routingAdaptorWrapper::g_directory);
  if (!directory) {
    zuerr::throwError(
        zuerr::errors::kSoftwareFault,
        routingAdaptorWrapper::kSysapiUnit.at(routingAdaptorWrapper::kNoDirectoryLine),
        zuerr::ErrorDetails::debug(zuerr::members::kZusarnDebug,
                                   routingAdaptorWrapper::kNoDirectoryText));
  }
  return directory;
}

}  // namespace sysapi
}  // namespace zusarn
