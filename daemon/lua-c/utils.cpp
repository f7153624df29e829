/*
 * Splits terminal URIs into device and terminal, and resolves them against a TerminalDirectory.
 * Resolving runs the form check first, then the device lookup, then the terminal check, and any of
 * them may throw.
 */
#include "utils.h"

#include "status/throwError.h"

namespace zusarn {

namespace {

// The line numbers below are fixed values reported in error payloads, not positions in this file,
// and the tests compare them.
constexpr zuerr::Unit kUnit{"utils", ZU_COMPONENT};
constexpr int kNoLeadingSlashLine = 55;
constexpr int kNoSecondSlashLine = 59;
constexpr int kEmptyTerminalLine = 67;

constexpr int kTerminalNotFoundLine = 86;
constexpr const char* kTerminalNotFoundText = "Terminal not found";

}  // namespace

void splitTerminalUri(const std::string& uri, std::string* device, std::string* terminal) {
  if (uri.empty() || uri[0] != '/') {
    zuerr::throwError(zuerr::errors::kErrorInvalidTerm, kUnit.at(kNoLeadingSlashLine));
  }
  const std::string::size_type second = uri.find('/', 1);
  if (second == std::string::npos) {
    zuerr::throwError(zuerr::errors::kErrorInvalidTerm, kUnit.at(kNoSecondSlashLine));
  }
  // For "/d/a/b" second is 2, so the device is the 1 character "d" and the terminal starts at 3:
  // "a/b".
  if (device) device->assign(uri, 1, second - 1);
  if (second + 1 == uri.size()) {
    zuerr::throwError(zuerr::errors::kErrorInvalidTerm, kUnit.at(kEmptyTerminalLine));
  }
  if (terminal) terminal->assign(uri, second + 1, std::string::npos);
}

void resolveTerminalUri(TerminalDirectory& directory, const std::string& uri, std::string* device,
                        std::string* terminal, std::string* deviceId, int32_t errorCode) {
  // Working in locals leaves the caller's outputs untouched when a later check throws.
  std::string deviceName;
  std::string terminalName;
  splitTerminalUri(uri, &deviceName, &terminalName);
  std::string id = directory.resolveDeviceName(deviceName);
  if (!directory.hasTerminal(id, terminalName)) {
    zuerr::throwError(
        errorCode, zuerr::errors::kErrorCodeToUse, kUnit.at(kTerminalNotFoundLine),
        zuerr::ErrorDetails::debug(zuerr::members::kZusarnDebug, kTerminalNotFoundText)
            .text("uri", uri));
  }
  if (device) *device = std::move(deviceName);
  if (terminal) *terminal = std::move(terminalName);
  if (deviceId) *deviceId = std::move(id);
}

}  // namespace zusarn
