// The part of the simulated-system description file that the
// system-configuration library serves: each device's adaptor, names, private
// flag and buses. The file is read with the simulated system's own reader, so
// a file the routing adaptor refuses is an empty system here too.
#ifndef ZUSARN_PLATFORM_SYSAPI_SYSTEMDESCRIPTION_H
#define ZUSARN_PLATFORM_SYSAPI_SYSTEMDESCRIPTION_H

#include <string>
#include <vector>

namespace zusysapi {

struct DescribedBus {
  std::string type;
  std::string name;
};

struct DescribedDevice {
  std::string adaptorLibraryPath;
  std::string deviceName;
  bool hasUserVisibleName = false;
  std::string userVisibleName;
  bool hasSecondName = false;
  std::string secondName;
  bool isPrivate = false;
  std::vector<DescribedBus> connectedBuses;
  std::vector<DescribedBus> providedBuses;
};

struct DescriptionResult {
  bool ok = false;
  // Why the description was refused, naming the member; empty when ok.
  std::string error;
  std::vector<DescribedDevice> devices;
};

// Never throws except std::bad_alloc. A refused description has no devices.
DescriptionResult parseDescription(const std::string& text);

// A missing file reads as a valid, empty system; an unreadable one is refused.
DescriptionResult loadDescription(const std::string& path);

}  // namespace zusysapi

#endif  // ZUSARN_PLATFORM_SYSAPI_SYSTEMDESCRIPTION_H
