/*
 * Turns RPC calls into calls on the handler's own command runner and converts the results back
 * into RPC types. Calls that change routes or resets hold sequence_ while the runner works,
 * whereas queries go to the runner without it. The wrapper named declared converts what a runner
 * call throws into the error type of the interface. An immediate calculateRoute does more than the
 * others: it also reserves and programs the route, and destroys it again if either step fails. The
 * session ends through the demotion handler, from releaseSession or from the destructor.
 */
#include "APIv1Handler.h"

#include <utility>

#include "CommandRunner.h"
#include "DemotionHandler.h"
#include "clientRouteAttributes.h"
#include "status/status.h"
#include "sysapi.h"

namespace zusarn {
namespace {

constexpr zuerr::Unit kUnit{"APIv1Handler", ZU_COMPONENT};

// Where each operation reports the failures that are not the runner's.
constexpr int kVersionLine = 69;
constexpr int kCalculateRouteLine = 74;
constexpr int kImmediateRouteLine = 89;
constexpr int kReserveRouteLine = 97;
constexpr int kProgramRouteLine = 104;
constexpr int kUnprogramRouteLine = 111;
constexpr int kUnreserveRouteLine = 118;
constexpr int kDestroyRouteLine = 125;
constexpr int kDestroyImmediateRouteLine = 132;
constexpr int kDestroyAllImmediateRoutesLine = 139;
constexpr int kDestroyFromSourceLine = 146;
constexpr int kDestroyToDestinationLine = 153;
constexpr int kRouteInfoLine = 160;
constexpr int kRoutableDevicesLine = 188;
constexpr int kTerminalListLine = 194;
constexpr int kResetTerminalLine = 201;
constexpr int kCalculateResetTerminalLine = 209;
constexpr int kInitiateResetLine = 216;
constexpr int kCompleteResetLine = 223;
constexpr int kValidateLine = 232;
constexpr int kUrisEqualLine = 236;

using Lock = std::lock_guard<std::mutex>;

// Every failure leaves as the method's declared error, so that the client
// reads a code and a payload rather than an application exception.
[[noreturn]] void rethrowDeclared(int line) {
  // Both sites are given, so neither an allocation failure nor an unknown exception is passed on
  // unconverted; each is reported at this line.
  const zuerr::SourceLocation where = kUnit.at(line);
  rethrowAsCommandException(&where, &where);
}

// Runs the call and hands back its result, void included, since the return type is deduced from
// the call. The conversion must happen inside the catch block, because it rethrows the exception
// being handled.
template <class Call>
auto declared(int line, Call call) -> decltype(call()) {
  try {
    return call();
  } catch (...) {
    rethrowDeclared(line);
  }
}

}  // namespace

// The demotion handler is built on the runner and the runner's init takes the demotion handler, so
// the runner is created first and initialised last.
APIv1Handler::APIv1Handler(bool immediate) {
  runner_ = CommandRunner::create();
  demotionHandler_ = std::make_shared<DemotionHandler>(runner_);
  runner_->init(demotionHandler_.get(), immediate);
}

APIv1Handler::~APIv1Handler() {
  try {
    demotionHandler_->releaseAll();
  } catch (...) {
    // A destructor has no one to tell; the runner gives up its routes anyway.
  }
}

std::shared_ptr<APIv1Handler> makeAPIv1Handler(bool immediate) {
  return std::make_shared<APIv1Handler>(immediate);
}

void APIv1Handler::releaseSession() { demotionHandler_->releaseAll(); }

void APIv1Handler::version(const std::string& version_string) {
  declared(kVersionLine, [&] { runner_->version(version_string); });
}

int32_t APIv1Handler::calculateRoute(const std::string& src_uri, const std::string& dest_uri,
                                     const RouteAttributes& attrs) {
  return declared(kCalculateRouteLine, [&]() -> int32_t {
    // The attributes are converted before the lock is taken, so a conversion that throws does not
    // hold up other calls, and inside the wrapper, so it still leaves as the declared error.
    std::unique_ptr<RouteAttributeSet> attributes = makeRouteAttributeSet(attrs);
    const bool immediate = attributes->lifetime == kLifetimeImmediate;
    // Held from calculation to programming. These are two separate calls on the runner, so without
    // this lock another client could destroy the route after the first and before the second.
    Lock lock(sequence_);
    const uint32_t ticket = runner_->calculateRoute(src_uri, dest_uri, attributes);
    if (immediate) {
      try {
        runner_->reserveAndProgramById(ticket);
      } catch (...) {
        // The client gets the reservation's or programming's own error; a
        // route it never learnt the ticket of must not stay behind.
        try {
          runner_->destroyById(ticket);
        } catch (...) {
        }
        // With the inner handler finished, the exception being handled is the reservation's or
        // programming's again, and that is what gets rethrown. The outer wrapper sees a declared
        // error by then and passes it on unchanged.
        rethrowDeclared(kImmediateRouteLine);
      }
    }
    return static_cast<int32_t>(ticket);
  });
}

void APIv1Handler::reserveRoute(int32_t ticket) {
  declared(kReserveRouteLine, [&] {
    Lock lock(sequence_);
    runner_->reserveRoute(ticket);
  });
}

void APIv1Handler::programRoute(int32_t ticket) {
  declared(kProgramRouteLine, [&] {
    Lock lock(sequence_);
    runner_->programRoute(ticket);
  });
}

void APIv1Handler::unprogramRoute(int32_t ticket) {
  declared(kUnprogramRouteLine, [&] {
    Lock lock(sequence_);
    runner_->unprogramRoute(ticket);
  });
}

void APIv1Handler::unreserveRoute(int32_t ticket) {
  declared(kUnreserveRouteLine, [&] {
    Lock lock(sequence_);
    runner_->unreserveRoute(ticket);
  });
}

void APIv1Handler::destroyRoute(int32_t ticket) {
  declared(kDestroyRouteLine, [&] {
    Lock lock(sequence_);
    runner_->destroyRoute(ticket);
  });
}

void APIv1Handler::destroyImmediateRoute(const std::string& src_uri, const std::string& dest_uri) {
  declared(kDestroyImmediateRouteLine, [&] {
    Lock lock(sequence_);
    runner_->destroyImmediateRoute(src_uri, dest_uri);
  });
}

void APIv1Handler::destroyAllImmediateRoutes() {
  declared(kDestroyAllImmediateRoutesLine, [&] {
    Lock lock(sequence_);
    runner_->destroyAllImmediateRoutes();
  });
}

void APIv1Handler::destroyImmediateRoutesFromSource(const std::string& src_uri) {
  declared(kDestroyFromSourceLine, [&] {
    Lock lock(sequence_);
    runner_->destroyImmediateRoutesFromSource(src_uri);
  });
}

void APIv1Handler::destroyImmediateRoutesToDest(const std::string& dest_uri) {
  declared(kDestroyToDestinationLine, [&] {
    Lock lock(sequence_);
    runner_->destroyImmediateRoutesToDest(dest_uri);
  });
}

void APIv1Handler::getRouteInfo(std::vector<DeviceInfo>& _return, int32_t ticket) {
  declared(kRouteInfoLine, [&] {
    const std::vector<RouteSegmentInfo> segments = runner_->getRouteInfo(ticket);
    // Filled locally and moved out at the end, so a failure halfway leaves the caller's vector as
    // it was. A segment with two terminals becomes one device with two maps, each holding the
    // single key "name".
    std::vector<DeviceInfo> devices;
    devices.reserve(segments.size());
    for (const RouteSegmentInfo& segment : segments) {
      DeviceInfo device;
      device.deviceName = segment.device;
      for (const std::string& terminal : segment.terminals) {
        Attribute name;
        name.attr_type = AttributeType::STRING;
        // The generated setter also marks the optional field as set, which a plain assignment
        // would not do.
        name.__set_str_attr(terminal);
        device.terminals.push_back({{"name", std::move(name)}});
      }
      devices.push_back(std::move(device));
    }
    _return = std::move(devices);
  });
}

int32_t APIv1Handler::getSystemChangeNumber() {
  return static_cast<int32_t>(sysapi::getSystemChangeNumber());
}

bool APIv1Handler::hasTerminalInformationChanged(int32_t change_number) {
  // A newer number counts as a change and an equal or older one does not: with 8 current, 7 gives
  // true, while 8 and 9 give false.
  return getSystemChangeNumber() > change_number;
}

void APIv1Handler::getRoutableDevices(std::vector<std::string>& _return) {
  declared(kRoutableDevicesLine, [&] { _return = runner_->getRoutableDevices(); });
}

void APIv1Handler::getTerminalNamesAndAttributesForDevice(
    std::vector<std::map<std::string, Attribute>>& _return, const std::string& dev_name,
    const std::vector<std::string>& attribute_names) {
  declared(kTerminalListLine, [&] {
    _return = runner_->getTerminalNamesAndAttributesForDevice(dev_name, attribute_names);
  });
}

void APIv1Handler::resetTerminal(const std::string& terminal_uri,
                                 const std::string& type_of_reset) {
  declared(kResetTerminalLine, [&] {
    Lock lock(sequence_);
    runner_->resetTerminal(terminal_uri, type_of_reset);
  });
}

int32_t APIv1Handler::calculateResetTerminal(const std::string& terminal_uri,
                                             const std::string& type_of_reset) {
  return declared(kCalculateResetTerminalLine, [&] {
    Lock lock(sequence_);
    return static_cast<int32_t>(runner_->calculateResetTerminal(terminal_uri, type_of_reset));
  });
}

void APIv1Handler::initiateDeviceReset(const std::string& dev_name) {
  declared(kInitiateResetLine, [&] {
    Lock lock(sequence_);
    runner_->initiateDeviceReset(dev_name);
  });
}

void APIv1Handler::completeDeviceReset(const std::string& dev_name) {
  declared(kCompleteResetLine, [&] {
    Lock lock(sequence_);
    runner_->completeDeviceReset(dev_name);
  });
}

bool APIv1Handler::isDebug() { return false; }

bool APIv1Handler::validateTerminalURI(const std::string& uri) {
  // A URI that fails the check arrives as an exception; the runner's method has no path that
  // returns false.
  return declared(kValidateLine, [&] { return runner_->validateTerminalURI(uri); });
}

bool APIv1Handler::areTerminalURIsEqual(const std::string& uri1, const std::string& uri2) {
  return declared(kUrisEqualLine, [&] { return runner_->areTerminalURIsEqual(uri1, uri2); });
}

}  // namespace zusarn
