// The process's device directory, installed by discovery at start-up.
#include "DeviceDirectory.h"

#include <atomic>
#include <utility>

#include "status/throwError.h"

namespace zusarn {
namespace sysapi {

namespace {

constexpr zuerr::Unit kUnit{"lua-c/sysapi", ZU_COMPONENT};

constexpr int kNoDirectoryLine = 676;
constexpr const char* kNoDirectoryText = "no device directory";

// Reached through atomic_load and atomic_store alone, so it can be replaced while other threads
// look it up.
std::shared_ptr<DeviceDirectory> g_directory;

}  // namespace

void setDeviceDirectory(std::shared_ptr<DeviceDirectory> directory) {
  std::atomic_store(&g_directory, std::move(directory));
}

// The check and the return use one loaded copy, so a removal in between cannot yield null, and the
// directory stays alive for as long as the caller keeps the pointer.
std::shared_ptr<DeviceDirectory> deviceDirectory() {
  std::shared_ptr<DeviceDirectory> directory = std::atomic_load(&g_directory);
  if (!directory) {
    zuerr::throwError(zuerr::errors::kSoftwareFault, kUnit.at(kNoDirectoryLine),
                      zuerr::ErrorDetails::debug(zuerr::members::kZusarnDebug, kNoDirectoryText));
  }
  return directory;
}

}  // namespace sysapi
}  // namespace zusarn
