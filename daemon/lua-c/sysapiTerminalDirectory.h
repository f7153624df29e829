// The terminal directory of the published device snapshot: how terminal
// URIs resolve in the daemon.
#pragma once

#include <string>

#include "utils.h"

namespace zusarn {

class SysapiTerminalDirectory : public TerminalDirectory {
 public:
  std::string resolveDeviceName(const std::string& deviceName) override;
  bool hasTerminal(const std::string& deviceId, const std::string& terminal) override;
  std::string getCanonicalTerminalName(const std::string& deviceId,
                                       const std::string& terminal) override;
};

}  // namespace zusarn
