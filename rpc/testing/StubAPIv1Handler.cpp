/*
 * Stands in for the routing service behind a processor: each API call is recorded, then does what
 * was scripted for its name, then gives back a preset result. The API methods all funnel into
 * enter, which counts the call, stores its arguments and returns, throws or blocks as told.
 * Methods that return a number or flag look it up after enter, while those that fill a container
 * do so before it. One mutex guards the shared state, and one condition variable serves both the
 * blocked calls and whoever waits for them, so a test can script, observe and release calls from
 * another thread.
 */
#include "testing/StubAPIv1Handler.h"

#include <stdexcept>
#include <utility>

namespace zusarn_test {

using zusarn::Attribute;
using zusarn::DeviceInfo;
using zusarn::RouteAttributes;

// The key must equal the literal that the API method passes to enter; a name that matches none is
// stored but has no effect. A new script replaces the old one from the next call on, and a call
// already blocked stays blocked until release.
void StubAPIv1Handler::script(const std::string& method, StubBehaviour behaviour) {
  std::lock_guard<std::mutex> lock(mutex_);
  behaviours_[method] = std::move(behaviour);
}

void StubAPIv1Handler::setI32Result(const std::string& method, int32_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  i32Results_[method] = value;
}

void StubAPIv1Handler::setBoolResult(const std::string& method, bool value) {
  std::lock_guard<std::mutex> lock(mutex_);
  boolResults_[method] = value;
}

void StubAPIv1Handler::setRouteInfo(std::vector<DeviceInfo> value) {
  std::lock_guard<std::mutex> lock(mutex_);
  routeInfo_ = std::move(value);
}

void StubAPIv1Handler::setRoutableDevices(std::vector<std::string> value) {
  std::lock_guard<std::mutex> lock(mutex_);
  routableDevices_ = std::move(value);
}

void StubAPIv1Handler::setTerminals(std::vector<std::map<std::string, Attribute>> value) {
  std::lock_guard<std::mutex> lock(mutex_);
  terminals_ = std::move(value);
}

int StubAPIv1Handler::calls(const std::string& method) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = calls_.find(method);
  return found == calls_.end() ? 0 : found->second;
}

int StubAPIv1Handler::totalCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return totalCalls_;
}

std::string StubAPIv1Handler::lastMethod() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastMethod_;
}

// A method not yet called gives a default StubArguments, which looks the same as a call without
// arguments; calls tells the two apart.
StubArguments StubAPIv1Handler::lastArguments(const std::string& method) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = lastArguments_.find(method);
  return found == lastArguments_.end() ? StubArguments() : found->second;
}

// True as soon as at least count calls are blocked together, false if the timeout passes first.
// Blocked calls have already been recorded, so their counts and arguments can be read once this
// returns true.
bool StubAPIv1Handler::waitForBlocked(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return blocked_ >= count; });
}

// Frees all the calls blocked at this moment, whatever their method. It is not saved up: a call
// that blocks later waits for another release.
void StubAPIv1Handler::release() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++releases_;
  changed_.notify_all();
}

// Arguments are grouped as strings, integers, route attributes and a string list. Recording comes
// before the script, so calls that throw or block count too. A throw unwinds the lock, leaving the
// mutex free for the next call.
void StubAPIv1Handler::enter(const std::string& method, StubArguments arguments) {
  std::unique_lock<std::mutex> lock(mutex_);
  ++calls_[method];
  ++totalCalls_;
  lastMethod_ = method;
  lastArguments_[method] = std::move(arguments);
  auto found = behaviours_.find(method);
  if (found == behaviours_.end()) {
    return;
  }
  const StubBehaviour behaviour = found->second;
  switch (behaviour.action) {
    case StubAction::kReturn:
      return;
    case StubAction::kThrowStatus: {
      zusarn::ThriftStatus status;
      status.__set_code(behaviour.code);
      status.__set_description(behaviour.description);
      throw status;
    }
    case StubAction::kThrowRuntimeError:
      throw std::runtime_error(behaviour.description);
    case StubAction::kThrowNonStd:
      throw StubNonStdError{behaviour.code};
    case StubAction::kBlock: {
      // Waiting for a change of number, not for a flag, ties each call to the releases after its
      // arrival. If releases_ is 3 here, the release that makes it 4 ends the wait, while a call
      // arriving afterwards reads 4 and waits for 5. The mutex is held from this read until the
      // wait gives it up, so no release can slip in between.
      const uint64_t generation = releases_;
      ++blocked_;
      // Wakes waitForBlocked to look at the new count. Blocked calls share the condition variable
      // and wake as well, but find their number unchanged and sleep on.
      changed_.notify_all();
      changed_.wait(lock, [&] { return releases_ != generation; });
      --blocked_;
      return;
    }
  }
}

// Must be called without the mutex held, hence after enter has returned. A value set while the
// call was blocked is therefore the one returned; without a preset it is 0.
int32_t StubAPIv1Handler::i32Result(const std::string& method) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = i32Results_.find(method);
  return found == i32Results_.end() ? 0 : found->second;
}

bool StubAPIv1Handler::boolResult(const std::string& method) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = boolResults_.find(method);
  return found != boolResults_.end() && found->second;
}

void StubAPIv1Handler::version(const std::string& version_string) {
  enter("version", {{version_string}, {}, {}, {}});
}

int32_t StubAPIv1Handler::calculateRoute(const std::string& src_uri, const std::string& dest_uri,
                                         const RouteAttributes& attrs) {
  enter("calculateRoute", {{src_uri, dest_uri}, {}, attrs, {}});
  return i32Result("calculateRoute");
}

void StubAPIv1Handler::reserveRoute(int32_t ticket) {
  enter("reserveRoute", {{}, {ticket}, {}, {}});
}

void StubAPIv1Handler::programRoute(int32_t ticket) {
  enter("programRoute", {{}, {ticket}, {}, {}});
}

void StubAPIv1Handler::unprogramRoute(int32_t ticket) {
  enter("unprogramRoute", {{}, {ticket}, {}, {}});
}

void StubAPIv1Handler::unreserveRoute(int32_t ticket) {
  enter("unreserveRoute", {{}, {ticket}, {}, {}});
}

void StubAPIv1Handler::destroyRoute(int32_t ticket) {
  enter("destroyRoute", {{}, {ticket}, {}, {}});
}

void StubAPIv1Handler::destroyImmediateRoute(const std::string& src_uri,
                                             const std::string& dest_uri) {
  enter("destroyImmediateRoute", {{src_uri, dest_uri}, {}, {}, {}});
}

void StubAPIv1Handler::destroyAllImmediateRoutes() { enter("destroyAllImmediateRoutes", {}); }

void StubAPIv1Handler::destroyImmediateRoutesFromSource(const std::string& src_uri) {
  enter("destroyImmediateRoutesFromSource", {{src_uri}, {}, {}, {}});
}

void StubAPIv1Handler::destroyImmediateRoutesToDest(const std::string& dest_uri) {
  enter("destroyImmediateRoutesToDest", {{dest_uri}, {}, {}, {}});
}

void StubAPIv1Handler::getRouteInfo(std::vector<DeviceInfo>& result, int32_t ticket) {
  {
    // Filled before the script runs, so a throwing script shows that a
    // partly filled result is not sent.
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied before a possible block, so setRouteInfo during the block affects later calls only,
    // unlike the number and flag results.
    result = routeInfo_;
  }
  enter("getRouteInfo", {{}, {ticket}, {}, {}});
}

int32_t StubAPIv1Handler::getSystemChangeNumber() {
  enter("getSystemChangeNumber", {});
  return i32Result("getSystemChangeNumber");
}

bool StubAPIv1Handler::hasTerminalInformationChanged(int32_t change_number) {
  enter("hasTerminalInformationChanged", {{}, {change_number}, {}, {}});
  return boolResult("hasTerminalInformationChanged");
}

void StubAPIv1Handler::getRoutableDevices(std::vector<std::string>& result) {
  {
    // The inner scope frees the mutex before enter locks it again; std::mutex is not recursive, so
    // holding it across that call would deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    result = routableDevices_;
  }
  enter("getRoutableDevices", {});
}

void StubAPIv1Handler::getTerminalNamesAndAttributesForDevice(
    std::vector<std::map<std::string, Attribute>>& result, const std::string& dev_name,
    const std::vector<std::string>& attribute_names) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    result = terminals_;
  }
  // The device name goes with the strings and the requested attribute names into the separate
  // list. Neither filters the result, which is the preset list as a whole.
  enter("getTerminalNamesAndAttributesForDevice", {{dev_name}, {}, {}, attribute_names});
}

void StubAPIv1Handler::resetTerminal(const std::string& terminal_uri,
                                     const std::string& type_of_reset) {
  enter("resetTerminal", {{terminal_uri, type_of_reset}, {}, {}, {}});
}

int32_t StubAPIv1Handler::calculateResetTerminal(const std::string& terminal_uri,
                                                 const std::string& type_of_reset) {
  enter("calculateResetTerminal", {{terminal_uri, type_of_reset}, {}, {}, {}});
  return i32Result("calculateResetTerminal");
}

void StubAPIv1Handler::initiateDeviceReset(const std::string& dev_name) {
  enter("initiateDeviceReset", {{dev_name}, {}, {}, {}});
}

void StubAPIv1Handler::completeDeviceReset(const std::string& dev_name) {
  enter("completeDeviceReset", {{dev_name}, {}, {}, {}});
}

bool StubAPIv1Handler::isDebug() {
  enter("isDebug", {});
  return boolResult("isDebug");
}

// The URI is only recorded, not examined: the answer is the preset flag, or false when none was
// set.
bool StubAPIv1Handler::validateTerminalURI(const std::string& uri) {
  enter("validateTerminalURI", {{uri}, {}, {}, {}});
  return boolResult("validateTerminalURI");
}

bool StubAPIv1Handler::areTerminalURIsEqual(const std::string& uri1, const std::string& uri2) {
  enter("areTerminalURIsEqual", {{uri1, uri2}, {}, {}, {}});
  return boolResult("areTerminalURIsEqual");
}

}  // namespace zusarn_test
