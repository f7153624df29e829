// What the adaptor layer needs to know about devices that device discovery
// owns: where a device's adaptor lives and how to rebuild a device's terminal
// information. Discovery installs its implementation at start-up.
#pragma once

#include <memory>
#include <string>

namespace zusarn {
namespace sysapi {

struct AdaptorLocation {
  std::string libraryPath;
  std::string deviceName;
};

class DeviceDirectory {
 public:
  virtual ~DeviceDirectory() = default;
  // Throws for an unknown device id.
  virtual AdaptorLocation getAdaptorLocation(const std::string& deviceId) = 0;
  // Rebuilds the device's terminal information with a fresh wrapper.
  virtual void refreshDevice(const std::string& deviceId) = 0;
};

// Installs (or, with null, removes) the process's directory.
void setDeviceDirectory(std::shared_ptr<DeviceDirectory> directory);
// The installed directory; throws -52003 when there is none.
std::shared_ptr<DeviceDirectory> deviceDirectory();

}  // namespace sysapi
}  // namespace zusarn
