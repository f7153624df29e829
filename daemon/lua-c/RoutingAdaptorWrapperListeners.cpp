// Telling a device's listeners that it is being reset or went away, and the
// reset count that keeps new users out meanwhile.
#include <algorithm>
#include <exception>
#include <iterator>

#include "AdaptorRegistry.h"
#include "DemotionContext.h"
#include "DeviceDirectory.h"
#include "RoutingAdaptorWrapper.h"
#include "status/throwError.h"

namespace zusarn {
namespace routingAdaptorWrapper {

namespace {

constexpr zuerr::Unit kUnit{"lua-c/RoutingAdaptorWrapper", ZU_COMPONENT};

constexpr int kBeingResetLine = 862;
constexpr const char* kBeingResetText = "Device being reset";
constexpr int kRemovedDuringOpenLine = 870;
constexpr const char* kRemovedDuringOpenText = "Device removed during open";
constexpr int kNotPresentForResetLine = 1133;
constexpr const char* kNotPresentForResetText = "Device not present for reset";

constexpr int kCompleteWithoutInitiateLine = 1076;
constexpr const char* kCompleteWithoutInitiateText =
    "Can not complete device reset without initiating device reset first.";

// "zusarn_debug" of the refusals that name a device.
zuerr::ErrorDetails deviceDetails(const char* message, const std::string& deviceId) {
  // The message says what went wrong and the id says for which device, so every refusal here can
  // be traced to one device.
  zuerr::ErrorDetails details = zuerr::ErrorDetails::debug(zuerr::members::kZusarnDebug, message);
  details.text("requestedDeviceId", deviceId);
  return details;
}

}  // namespace

// A listener must already be owned by a shared_ptr, or shared_from_this fails. The same listener
// added twice is listed, and later told, twice.
void RoutingAdaptorWrapper::addListener(DemotionListener* listener) {
  std::shared_ptr<DemotionListener> shared = listener->shared_from_this();
  zuorsa::MutexGuard lock(mutex_);
  // Checked under the same lock in which beginReset copies the list and raises the count, so a
  // listener is either in that copy or refused here; none slips in between untold.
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

// Drops every entry of this listener and keeps the others in order; an unknown listener changes
// nothing.
void RoutingAdaptorWrapper::removeListener(DemotionListener* listener) {
  // Declared outside the locked block so that the last reference to a listener, and with it its
  // destructor, goes only after mutex_ is released.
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

// The caller must hold mutex_. The copied shared pointers keep the listeners alive while they are
// told without the lock, even if one is removed meanwhile.
std::vector<std::shared_ptr<DemotionListener>> RoutingAdaptorWrapper::copyListeners() {
  std::vector<std::shared_ptr<DemotionListener>> copy;
  copy.reserve(listeners_.size());
  for (const auto& entry : listeners_) copy.push_back(entry.second);
  return copy;
}

// Called without mutex_, because a listener may take long or come back to this wrapper. If the
// second of three listeners throws, the third is still told, and the first failure is rethrown at
// the end while later ones are dropped.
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
          // The worker's thread may wait for the session lock, so this thread does not have to.
          worker->postNotification(listener, deviceId_);
        } else {
          // With no worker left to hand over to, waiting here is the only way the listener still
          // hears of it.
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
    // A count rather than a flag, so overlapping resets keep new listeners out until the last one
    // is completed.
    ++resetCount_;
  }
  try {
    tellListeners(listeners);
  } catch (...) {
    // The initiator sees the failure and will not complete this reset.
    zuorsa::MutexGuard lock(mutex_);
    // Without this the count would never return to 0 and addListener would refuse everyone.
    --resetCount_;
    throw;
  }
}

// Leaves the reset count alone, so telling listeners this way does not by itself claim that a
// reset is running.
void RoutingAdaptorWrapper::notifyListeners() {
  std::vector<std::shared_ptr<DemotionListener>> listeners;
  {
    zuorsa::MutexGuard lock(mutex_);
    listeners = copyListeners();
  }
  tellListeners(listeners);
}

// Must pair with a beginReset that succeeded: after two of them the count goes 2, 1, 0, and a
// third call is refused instead of going negative.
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

// On success the wrapper is not released here, since completeDeviceReset has to find it again by
// device id.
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
  // Comes first because it may throw; a reset that was never begun then neither releases the
  // wrapper nor refreshes the device.
  wrapper->completeReset();
  sysapi::releaseAdaptor(wrapper);
  // Runs last, when the wrapper used during the reset has been given up.
  sysapi::deviceDirectory()->refreshDevice(deviceId);
}

}  // namespace routingAdaptorWrapper
}  // namespace zusarn
