// Terminal URIs: "/" device "/" terminal. The device part may be empty; the
// terminal part is everything after the second slash, slashes included, and
// must not be empty.
#pragma once

#include <cstdint>
#include <string>

#include "status/errorTable.h"

namespace zusarn {

// What resolving a URI needs to know about devices and terminals. Device
// discovery provides the implementation; every call may throw its own
// failure, which passes to the caller unchanged.
class TerminalDirectory {
 public:
  virtual ~TerminalDirectory() = default;
  // The device id of a user-visible device name.
  virtual std::string resolveDeviceName(const std::string& deviceName) = 0;
  // False also for an unknown device id.
  virtual bool hasTerminal(const std::string& deviceId, const std::string& terminal) = 0;
  virtual std::string getCanonicalTerminalName(const std::string& deviceId,
                                               const std::string& terminal) = 0;
};

// Source, destination and any other terminal of a request.
constexpr int32_t kSourceTerminalNotFound = zuerr::errors::kSourceTerminalNotFound.code;
constexpr int32_t kDestinationTerminalNotFound = zuerr::errors::kDestinationTerminalNotFound.code;
constexpr int32_t kInvalidTerminal = zuerr::errors::kTerminalNotFound.code;

// Checks the form and hands out the parts (either output may be null); a
// malformed URI throws -89129. The device part is written before the
// terminal part is checked.
void splitTerminalUri(const std::string& uri, std::string* device, std::string* terminal);

// Splits the URI, resolves its device and checks that the device has the
// terminal; an unknown terminal throws errorCode with the URI in the details.
void resolveTerminalUri(TerminalDirectory& directory, const std::string& uri, std::string* device,
                        std::string* terminal, std::string* deviceId, int32_t errorCode);

}  // namespace zusarn
