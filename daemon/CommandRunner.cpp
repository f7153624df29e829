#include "CommandRunner.h"

#include <algorithm>
#include <new>

#include "CommandRunnerInternal.h"
#include "DemotionHandler.h"
#include "RoutingAdaptorWrapperAnnotations.h"
#include "quarks/synchronization.h"
#include "status/catchLadder.h"
#include "status/exception.h"
#include "status/ownedStatus.h"
#include "status/throwError.h"
#include "sysapi.h"
#include "sysapiTerminalDirectory.h"
#include "utils.h"

namespace zusarn {

namespace {

using runner::converted;
using runner::kUnit;

constexpr const char* kSupportedVersion = "1.0";
constexpr const char* kTerminalNotFoundText = "Terminal not found";
constexpr const char* kUsedForRoutesText =
    "SarnAPI session was used for routes before being used for device reset.  This is not "
    "allowed.";
constexpr const char* kSessionReleasedText = "The session's routes were already released";
constexpr const char* kRouteDemotedText = "A device of the route was demoted during the call";

constexpr int kVersionLine = 1689;
constexpr int kVersionAllocLine = 1697;
constexpr int kReserveAllocLine = 1019;
constexpr int kProgramAllocLine = 1052;
constexpr int kRouteInfoAllocLine = 1512;
constexpr int kRoutableDevicesAllocLine = 1607;
constexpr int kTerminalListAllocLine = 1627;
constexpr int kResetTerminalAllocLine = 1467;
constexpr int kInitiateResetAllocLine = 1662;
constexpr int kCompleteResetAllocLine = 1681;
constexpr int kTerminalNotFoundLine = 1391;
constexpr int kValidateAllocLine = 1401;
constexpr int kUrisEqualAllocLine = 1429;
constexpr int kUsedForRoutesLine = 1641;
constexpr int kSessionReleasedLine = 1010;
constexpr int kMutexLine = 80;
constexpr int kRouteDemotedLine = 1030;

// The ladder's rows for the exception being handled, as the client reads them.
CommandException fromCatchLadder(const zuerr::SourceLocation& where) {
  zuerr::OwnedStatus status;
  zuerr::applyCatchLadder(&status, where);
  return CommandException(status);
}

}  // namespace

// Call it only from a catch block: the bare throw inside needs an exception in flight and would
// otherwise end the program. Errors already in the client's form keep their type and content, and
// the clauses go from the known types to the rest.
void rethrowAsCommandException(const zuerr::SourceLocation* allocationSite,
                               const zuerr::SourceLocation* unexpectedSite) {
  try {
    throw;
  } catch (const ThriftStatus&) {
    throw;
  } catch (const zuerr::ExceptionBase&) {
    // The ladder merges a zuerr status as it stands, without a location.
    throw fromCatchLadder(zuerr::SourceLocation{});
  } catch (const std::bad_alloc&) {
    // A null site means the caller wants this kind of exception left untouched.
    if (!allocationSite) throw;
    throw fromCatchLadder(*allocationSite);
  } catch (...) {
    if (!unexpectedSite) throw;
    throw CommandException(zuerr::errors::kSoftwareFault.code, *unexpectedSite);
  }
}

CommandException::CommandException(const zuerr::Status& status) noexcept {
  try {
    // The text may be null, which leaves the description empty. Copying it can run out of memory,
    // and since a noexcept constructor may not let that escape, the failure is turned into the
    // out-of-memory code with no text.
    if (status.json) description = status.json;
    code = status.code;
  } catch (...) {
    description.clear();
    code = zuerr::errors::kOutOfMemory.code;
  }
  // Set on the failure path too, so the client receives both fields in either case.
  __isset.code = true;
  __isset.description = true;
}

CommandException::CommandException(int32_t errorCode, const zuerr::SourceLocation& where) noexcept {
  zuerr::OwnedStatus status;
  bool ok = true;
  zuerr_setCodeWithLocation(&status, errorCode, where, &ok);
  try {
    if (!ok) throw std::bad_alloc();
    if (status.json) description = status.json;
    code = status.code;
  } catch (...) {
    description.clear();
    code = zuerr::errors::kOutOfMemory.code;
  }
  __isset.code = true;
  __isset.description = true;
}

const char* CommandException::what() const noexcept { return description.c_str(); }

// A thread that already holds the mutex locks it again, as when reserveAndProgramById calls
// reserveById, so it needs attributes that permit this. The attributes are destroyed only if they
// were prepared, and an initialised mutex does not need them any more.
RunnerMutex::RunnerMutex() {
  pthread_mutexattr_t attributes;
  bool ok = zuorsa::Mutex::prepareAttributes(&attributes) == 0;
  if (ok) {
    ok = pthread_mutex_init(&mutex_, &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
  }
  if (!ok) zuerr::throwError(zuerr::errors::kSoftwareFault, kUnit.at(kMutexLine));
}

RunnerMutex::~RunnerMutex() { pthread_mutex_destroy(&mutex_); }

void RunnerMutex::lock() {
  pthread_mutex_lock(&mutex_);
  taken();
}

bool RunnerMutex::try_lock() {
  if (pthread_mutex_trylock(&mutex_) != 0) return false;
  taken();
  return true;
}

void RunnerMutex::taken() {
  if (depth_++ == 0) owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void RunnerMutex::unlock() {
  if (--depth_ == 0) owner_.store(std::thread::id(), std::memory_order_relaxed);
  pthread_mutex_unlock(&mutex_);
}

// Only the holder writes its own id, and it clears it before it lets go, so
// another thread never reads its own id here.
bool RunnerMutex::heldByCallingThread() const {
  return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

std::shared_ptr<CommandRunner> CommandRunner::create() {
  return std::shared_ptr<CommandRunner>(new CommandRunner());
}

CommandRunner::~CommandRunner() {
  try {
    // Finds nothing left to do when the session was already released: the set of resets is empty
    // and the database is gone.
    releaseAllRoutes();
  } catch (...) {
  }
}

void CommandRunner::init(DemotionHandler* handler, bool isImmediateSession) {
  Lock lock(*this);
  demotionHandler_ = handler;
  immediate_ = isImmediateSession;
  routeDatabase_ = std::make_unique<RouteDatabase>();
}

RouteDatabase& CommandRunner::liveDatabase() {
  // Turns a use of the session after releaseAllRoutes, or before init, into an error instead of a
  // null dereference.
  if (!routeDatabase_) {
    zuerr::throwError(zuerr::errors::kInternalRoutingSoftwareError, kUnit.at(kSessionReleasedLine),
                      runner::debug(kSessionReleasedText));
  }
  return *routeDatabase_;
}

std::vector<uint32_t> CommandRunner::routeTickets() {
  Lock lock(*this);
  return routeDatabase_ ? routeDatabase_->routeTickets() : std::vector<uint32_t>();
}

std::set<std::string> CommandRunner::resetsInitiated() {
  Lock lock(*this);
  return devicesBeingReset_;
}

void CommandRunner::version(const std::string& versionString) {
  converted(kVersionAllocLine, [&] {
    // The match is exact, so 1.0.0 is refused just as 2.0 is.
    if (versionString != kSupportedVersion) {
      zuerr::throwError(zuerr::errors::kErrorBadParam, kUnit.at(kVersionLine));
    }
  });
}

void CommandRunner::reserveById(uint32_t ticket) {
  Lock lock(*this);
  RouteDatabase& database = liveDatabase();
  database.reserveRoute(*database.getRoute(ticket));
  requireRouteKept(ticket);
}

void CommandRunner::programById(uint32_t ticket) {
  Lock lock(*this);
  RouteDatabase& database = liveDatabase();
  database.programRoute(*database.getRoute(ticket));
  requireRouteKept(ticket);
}

void CommandRunner::unreserveById(uint32_t ticket) {
  Lock lock(*this);
  RouteDatabase& database = liveDatabase();
  database.unreserveRoute(*database.getRoute(ticket));
  requireRouteKept(ticket);
}

void CommandRunner::destroyById(uint32_t ticket) {
  Lock lock(*this);
  RouteDatabase& database = liveDatabase();
  database.teardownRoute(*database.getRoute(ticket));
  database.removeRoute(ticket);
}

void CommandRunner::reserveAndProgramById(uint32_t ticket) {
  converted(0, [&] {
    Lock lock(*this);
    reserveById(ticket);
    programById(ticket);
  });
}

void CommandRunner::reserveRoute(int32_t ticket) {
  // A negative ticket is not refused here: -1 becomes 4294967295 and goes through the same lookup
  // as other numbers.
  converted(kReserveAllocLine, [&] { reserveById(static_cast<uint32_t>(ticket)); });
}

void CommandRunner::programRoute(int32_t ticket) {
  converted(kProgramAllocLine, [&] { programById(static_cast<uint32_t>(ticket)); });
}

void CommandRunner::unprogramRoute(int32_t ticket) {
  converted(0, [&] {
    Lock lock(*this);
    RouteDatabase& database = liveDatabase();
    database.unprogramRoute(*database.getRoute(static_cast<uint32_t>(ticket)));
    requireRouteKept(static_cast<uint32_t>(ticket));
  });
}

void CommandRunner::unreserveRoute(int32_t ticket) {
  converted(0, [&] { unreserveById(static_cast<uint32_t>(ticket)); });
}

void CommandRunner::destroyRoute(int32_t ticket) {
  converted(0, [&] { destroyById(static_cast<uint32_t>(ticket)); });
}

void CommandRunner::teardownByTickets(const std::vector<uint32_t>& tickets) {
  // Sorts a copy, so tickets 9, 4, 7 go down as 4, 7, 9. The first one that fails ends the loop,
  // and the later ones stay.
  std::vector<uint32_t> ascending = tickets;
  std::sort(ascending.begin(), ascending.end());
  for (uint32_t ticket : ascending) destroyById(ticket);
}

void CommandRunner::destroyImmediateRoute(const std::string& sourceUri,
                                          const std::string& destinationUri) {
  converted(0, [&] {
    Lock lock(*this);
    SysapiTerminalDirectory directory;
    std::vector<uint32_t> tickets;
    liveDatabase().findImmediateRoutes(directory, sourceUri, destinationUri, tickets);
    teardownByTickets(tickets);
  });
}

void CommandRunner::destroyAllImmediateRoutes() {
  converted(0, [&] {
    Lock lock(*this);
    std::vector<uint32_t> tickets;
    liveDatabase().getImmediateTickets(tickets);
    teardownByTickets(tickets);
  });
}

void CommandRunner::destroyImmediateRoutesFromSource(const std::string& sourceUri) {
  converted(0, [&] {
    Lock lock(*this);
    SysapiTerminalDirectory directory;
    std::vector<uint32_t> tickets;
    liveDatabase().findImmediateRoutesFromSource(directory, sourceUri, tickets);
    teardownByTickets(tickets);
  });
}

void CommandRunner::destroyImmediateRoutesToDest(const std::string& destinationUri) {
  converted(0, [&] {
    Lock lock(*this);
    SysapiTerminalDirectory directory;
    std::vector<uint32_t> tickets;
    liveDatabase().findImmediateRoutesToDest(directory, destinationUri, tickets);
    teardownByTickets(tickets);
  });
}

std::vector<RouteSegmentInfo> CommandRunner::getRouteInfo(int32_t ticket) {
  return converted(kRouteInfoAllocLine, [&] {
    Lock lock(*this);
    Route* route = liveDatabase().getRoute(static_cast<uint32_t>(ticket));
    std::vector<RouteSegmentInfo> info;
    for (const std::unique_ptr<RouteSegment>& segment : route->segments) {
      RouteSegmentInfo entry;
      entry.device = segment->deviceName;
      entry.terminals = segment->adaptor->getRouteTerminalPath(segment->ticket);
      info.push_back(std::move(entry));
    }
    // What a demoted adaptor session said of a route that is gone now.
    requireRouteKept(static_cast<uint32_t>(ticket));
    return info;
  });
}

std::vector<std::string> CommandRunner::getRoutableDevices() {
  return converted(kRoutableDevicesAllocLine, [&] {
    std::vector<std::string> devices;
    sysapi::getRoutableDevices(&devices);
    return devices;
  });
}

std::vector<std::map<std::string, Attribute>> CommandRunner::getTerminalNamesAndAttributesForDevice(
    const std::string& deviceName, const std::vector<std::string>& attributeNames) {
  return converted(kTerminalListAllocLine, [&] {
    const std::string deviceId = sysapi::resolveDeviceName(deviceName);
    std::vector<const char*> names;
    // These pointers borrow from the caller's strings, which outlive the call.
    for (const std::string& name : attributeNames) names.push_back(name.c_str());
    std::vector<sysapi::TerminalAttributes> terminals;
    sysapi::getTerminalNamesAndAttributesForDevice(&terminals, deviceId, names);
    return terminals;
  });
}

void CommandRunner::resetTerminal(const std::string& terminalUri, const std::string& typeOfReset) {
  converted(kResetTerminalAllocLine, [&] {
    runner::withTerminalUsage(terminalUri, [&] {
      SysapiTerminalDirectory directory;
      std::string terminal;
      std::string deviceId;
      resolveTerminalUri(directory, terminalUri, nullptr, &terminal, &deviceId, kInvalidTerminal);
      sysapi::resetTerminal(deviceId, terminal, typeOfReset.c_str());
    });
  });
}

void CommandRunner::initiateDeviceReset(const std::string& deviceName) {
  converted(kInitiateResetAllocLine, [&] {
    Lock lock(*this);
    // A session whose routes used adaptors could be told about its own reset.
    if (!liveDatabase().adaptors().empty()) {
      zuerr::throwError(zuerr::errors::kInternalRoutingSoftwareError, kUnit.at(kUsedForRoutesLine),
                        runner::debug(kUsedForRoutesText).text("devToReset", deviceName));
    }
    const std::string deviceId = sysapi::resolveDeviceName(deviceName);
    const bool inserted = devicesBeingReset_.insert(deviceId).second;
    try {
      routingAdaptorWrapper::initiateDeviceReset(deviceId);
    } catch (...) {
      if (inserted) devicesBeingReset_.erase(deviceId);
      throw;
    }
  });
}

void CommandRunner::completeDeviceReset(const std::string& deviceName) {
  converted(kCompleteResetAllocLine, [&] {
    Lock lock(*this);
    const std::string deviceId = sysapi::resolveDeviceName(deviceName);
    devicesBeingReset_.erase(deviceId);
    routingAdaptorWrapper::completeDeviceReset(deviceId);
  });
}

bool CommandRunner::validateTerminalURI(const std::string& uri) {
  return converted(kValidateAllocLine, [&] {
    std::string device;
    std::string terminal;
    splitTerminalUri(uri, &device, &terminal);
    const std::string deviceId = sysapi::resolveDeviceName(device);
    // The method returns true or throws; an unknown terminal is an error with the URI attached,
    // not a false result.
    if (!sysapi::hasTerminal(deviceId, terminal)) {
      zuerr::throwError(zuerr::errors::kErrorInvalidTerm, kUnit.at(kTerminalNotFoundLine),
                        runner::debug(kTerminalNotFoundText).text("uri", uri));
    }
    return true;
  });
}

bool CommandRunner::areTerminalURIsEqual(const std::string& uri1, const std::string& uri2) {
  return converted(kUrisEqualAllocLine, [&] {
    std::string device1, terminal1, device2, terminal2;
    splitTerminalUri(uri1, &device1, &terminal1);
    splitTerminalUri(uri2, &device2, &terminal2);
    const std::string id1 = sysapi::resolveDeviceName(device1);
    const std::string id2 = sysapi::resolveDeviceName(device2);
    const std::string canonical1 = sysapi::getCanonicalTerminalName(id1, terminal1);
    const std::string canonical2 = sysapi::getCanonicalTerminalName(id2, terminal2);
    // Two spellings of one terminal match once both are canonical. The device ids are compared
    // too, since PFI0 on one device is not PFI0 on another.
    return id1 == id2 && canonical1 == canonical2;
  });
}

void CommandRunner::releaseAllRoutes() {
  Lock lock(*this);
  const std::set<std::string> resets = std::move(devicesBeingReset_);
  devicesBeingReset_.clear();
  for (const std::string& deviceId : resets) {
    try {
      routingAdaptorWrapper::completeDeviceReset(deviceId);
    } catch (const zuerr::ExceptionBase&) {
    }
  }
  if (!routeDatabase_) return;
  // Routes go down before their adaptors are let go: no segment may outlive
  // the wrapper it calls.
  routeDatabase_->releaseAll(demotionHandler_);
  routeDatabase_->destroyAllRoutes();
  routeDatabase_.reset();
}

void CommandRunner::dropDeviceRoutes(const std::string& deviceId) {
  if (deferDrop(deviceId)) return;
  Lock lock(*this);
  dropNow(deviceId);
}

bool CommandRunner::tryDropDeviceRoutes(const std::string& deviceId) {
  if (deferDrop(deviceId)) return true;
  if (!mutex_.try_lock()) return false;
  Lock lock(*this, std::adopt_lock);
  dropNow(deviceId);
  return true;
}

bool CommandRunner::deferDrop(const std::string& deviceId) {
  // Held by this thread, so the list is this thread's to touch.
  if (!mutex_.heldByCallingThread()) return false;
  if (!dropPending(deviceId)) pendingDrops_.push_back(deviceId);
  return true;
}

void CommandRunner::dropNow(const std::string& deviceId) {
  if (!routeDatabase_) return;
  routingAdaptorWrapper::releaseAdaptorForDevice(demotionHandler_, *routeDatabase_, deviceId);
}

bool CommandRunner::dropPending(const std::string& deviceId) const {
  return std::find(pendingDrops_.begin(), pendingDrops_.end(), deviceId) != pendingDrops_.end();
}

void CommandRunner::drainPendingDrops() noexcept {
  // A teardown here may be demoted again; that device joins the list.
  while (!pendingDrops_.empty()) {
    const std::string deviceId = std::move(pendingDrops_.front());
    pendingDrops_.erase(pendingDrops_.begin());
    try {
      dropNow(deviceId);
    } catch (...) {
      // Teardowns report nothing; what is left goes with the session.
    }
  }
}

void CommandRunner::requireRouteKept(uint32_t ticket) {
  std::string demoted;
  for (const std::string& deviceId : pendingDrops_) {
    if (liveDatabase().routeUsesDevice(ticket, deviceId)) {
      demoted = deviceId;
      break;
    }
  }
  if (mutex_.depth() == 1) {
    drainPendingDrops();
    if (routeDatabase_ && routeDatabase_->hasRoute(ticket)) return;
  } else if (demoted.empty()) {
    return;
  }
  zuerr::ErrorDetails details = runner::debug(kRouteDemotedText).unsignedNumber("ticket", ticket);
  if (!demoted.empty()) details.text("deviceId", demoted);
  zuerr::throwError(zuerr::errors::kErrorDevAbsentOrUnavailable, kUnit.at(kRouteDemotedLine),
                    details);
}

}  // namespace zusarn
