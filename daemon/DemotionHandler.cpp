#include "DemotionHandler.h"

#include "CommandRunner.h"

namespace zusarn {

DemotionHandler::DemotionHandler(std::shared_ptr<CommandRunner> runner)
    : runner_(std::move(runner)) {}

DemotionHandler::~DemotionHandler() {
  // After releaseAll this finds nothing left; a destructor must not throw.
  try {
    if (runner_) runner_->releaseAllRoutes();
  } catch (...) {
  }
}

void DemotionHandler::releaseAll() { runner_->releaseAllRoutes(); }

void DemotionHandler::onDeviceDemoted(const std::string& deviceId) {
  runner_->dropDeviceRoutes(deviceId);
}

bool DemotionHandler::tryDeviceDemoted(const std::string& deviceId) {
  return runner_->tryDropDeviceRoutes(deviceId);
}

}  // namespace zusarn
