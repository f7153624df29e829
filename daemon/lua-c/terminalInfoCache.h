// What the daemon knows about each device's terminals without asking the
// adaptor again: one DeviceTerminalInfo per device, read once from its
// routing adaptor, in a process-wide table keyed by device id.
//
// The table has no lock of its own: device discovery's lock (sysapi.h)
// guards every read and every replacement of it. Building an entry calls the
// adaptor and takes no lock at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "RoutingAdaptorWrapper.h"
#include "TerminalCursor.h"

namespace zusarn {

class BusDatabase;

// Terminal names match with A to Z folded to a to z, every other byte as it is.
struct AsciiFoldedHash {
  size_t operator()(const std::string& name) const noexcept;
};
struct AsciiFoldedEqual {
  bool operator()(const std::string& a, const std::string& b) const noexcept;
};
bool asciiFoldedEqual(const std::string& a, const std::string& b) noexcept;

// One terminal as its routing adaptor describes it.
struct TerminalInfo {
  std::string name;
  std::string canonicalName;
  bool isAlias = false;
  bool isExternal = false;
  bool isOwned = false;
  // Empty: the terminal is on no bus.
  std::string busType;
  std::string busName;
  uint32_t busLine = 0;
  bool allowBounceOff = false;
};

struct BusInfo {
  std::string busType;
  std::string busName;
  uint32_t busLine = 0;
};

// (bus type, bus line)
using BusLineKey = std::pair<std::string, uint32_t>;
struct BusLineKeyHash {
  size_t operator()(const BusLineKey& key) const noexcept;
};

class DeviceTerminalInfo {
 public:
  using TerminalTable =
      std::unordered_map<std::string, TerminalInfo, AsciiFoldedHash, AsciiFoldedEqual>;
  // The entries of one key in insertion order.
  using BusLineTable = std::unordered_map<BusLineKey, std::vector<TerminalInfo>, BusLineKeyHash>;

  DeviceTerminalInfo() = default;
  // Reads every terminal from the wrapper's adaptor. An adaptor failure is
  // thrown with the adaptor's code and payload; the iterator is destroyed
  // on every path.
  explicit DeviceTerminalInfo(const routingAdaptorWrapper::RoutingAdaptorWrapper& wrapper);

  // Names the bus of terminals the adaptor left without one, where the bus
  // database leaves no doubt which bus that is.
  void fillMissingBusNames(const BusDatabase& busDatabase);

  std::string deviceId;
  int32_t raVersion = 0;
  // External, not aliases, on a bus; in adaptor order.
  std::vector<std::string> externalTerminals;
  // Bus types the adaptor named the bus of for at least one terminal.
  std::set<std::string> busTypesWithBusName;
  std::unordered_map<std::string, std::vector<std::string>> externalTerminalsByBusType;
  // The first terminal of a name wins.
  TerminalTable terminals;
  // Copies of the non-alias terminals on a bus.
  BusLineTable terminalsByBusLine;
};

// Device id → terminal information.
using TerminalInfoTable = std::unordered_map<std::string, DeviceTerminalInfo>;

namespace terminalInfoCache {

// The process-wide table. Callers hold the discovery lock.
TerminalInfoTable& table();

// Removes every entry of the device id and enters a copy.
void replaceEntry(const std::string& deviceId, const DeviceTerminalInfo& information);
void clear();

// Attribute readers of the build: -50003 and -52002 give the default, as
// does a null string; any other error is thrown with the adaptor's payload.
void readStringAttribute(routingAdaptorWrapper::TerminalCursor& cursor, const char* attributeName,
                         std::string* out, const std::string& defaultValue);
bool readBoolAttribute(routingAdaptorWrapper::TerminalCursor& cursor, const char* attributeName,
                       bool defaultValue);

// Queries. An unknown device id throws -89130, an unknown terminal -89129;
// those that need adaptor version 2 throw -52002 for an older adaptor before
// looking the terminal up.
const DeviceTerminalInfo& getDeviceEntry(const std::string& deviceId);
const TerminalInfo& getTerminalInfo(const DeviceTerminalInfo& entry, const std::string& terminal);
void requireRaVersion2(const std::string& deviceId, const DeviceTerminalInfo& entry,
                       const char* message);

// Never throws: false for an unknown device or terminal.
bool hasTerminal(const std::string& deviceId, const std::string& terminal);
const std::string& getTerminalName(const std::string& deviceId, const std::string& terminal);
const std::string& getCanonicalName(const std::string& deviceId, const std::string& terminal);
BusInfo getBusInfo(const std::string& deviceId, const std::string& terminal);
bool getAllowBounceOff(const std::string& deviceId, const std::string& terminal);
bool isOwned(const std::string& deviceId, const std::string& terminal);
const std::vector<std::string>& getExternalTerminals(const std::string& deviceId);
// The shared empty list for a bus type without external terminals.
const std::vector<std::string>& getExternalTerminalsForBusType(const std::string& deviceId,
                                                               const std::string& busType);
// Appends the names of the terminals under (bus type, bus line) whose bus
// name is busName, in their table's order.
void getTerminalsOnBusLine(const std::string& deviceId, const std::string& busType,
                           const std::string& busName, uint32_t busLine,
                           std::vector<std::string>* out);
// The records under (bus type, bus line), of every bus name, in their
// table's order; null for none. Fails as getTerminalsOnBusLine.
const std::vector<TerminalInfo>* getBusLineRecords(const std::string& deviceId,
                                                   const std::string& busType, uint32_t busLine);

}  // namespace terminalInfoCache
}  // namespace zusarn
