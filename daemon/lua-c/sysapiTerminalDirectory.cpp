/*
 * Forwards each lookup of the terminal directory unchanged to the sysapi function of the same
 * name, so the class holds no state and the answers, failures included, are those of sysapi.
 */
#include "sysapiTerminalDirectory.h"

#include "sysapi.h"

namespace zusarn {

std::string SysapiTerminalDirectory::resolveDeviceName(const std::string& deviceName) {
  return sysapi::resolveDeviceName(deviceName);
}

bool SysapiTerminalDirectory::hasTerminal(const std::string& deviceId,
                                          const std::string& terminal) {
  return sysapi::hasTerminal(deviceId, terminal);
}

std::string SysapiTerminalDirectory::getCanonicalTerminalName(const std::string& deviceId,
                                                              const std::string& terminal) {
  return sysapi::getCanonicalTerminalName(deviceId, terminal);
}

}  // namespace zusarn
