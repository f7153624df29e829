// One device as the system-configuration library describes it. Device
// discovery fills it; the bus database reads its bus lists.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace zusarn {
namespace sysapi {

struct SysapiDevice {
  std::string libraryPath;
  // The device's name as its routing adaptor knows it.
  std::string deviceName;
  // Empty for a private device.
  std::string userVisibleName;
  // Empty when userVisibleName is.
  std::string foldedUserVisibleName;
  // Empty for a private device.
  std::string secondName;
  // Empty when secondName is.
  std::string foldedSecondName;
  bool isPrivate = false;
  // "/" + libraryPath + "(" + deviceName + ")": the key of every per-device
  // table.
  std::string deviceId;
  // Entry i of the names and entry i of the types describe one bus.
  std::vector<std::string> connectedBusNames;
  std::vector<std::string> connectedBusTypes;
  std::vector<std::string> providedBusNames;
  std::vector<std::string> providedBusTypes;
};

// Device id → device, in byte order of the id.
using SysapiDeviceMap = std::map<std::string, SysapiDevice>;

}  // namespace sysapi
}  // namespace zusarn
