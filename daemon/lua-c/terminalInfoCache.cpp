/*
 * Reads every named terminal of a device from its routing adaptor into one DeviceTerminalInfo, and
 * answers later queries from a process-wide table without calling the adaptor again. The
 * constructor walks the adaptor's terminals once and fills several indexes, fillMissingBusNames
 * may then complete bus names, and replaceEntry stores a copy, so names filled in the original
 * afterwards do not reach the table. Queries that need adaptor version 2 look up the device, then
 * check the version, then look up the rest, and the first step that fails decides the error.
 * References and pointers they return point into the table and last until that entry is replaced
 * or cleared.
 */
#include "terminalInfoCache.h"

#include <functional>
#include <string>

#include "BusDatabase.h"
#include "TerminalCursor.h"
#include "status/exception.h"
#include "status/throwError.h"

namespace zusarn {

namespace {

constexpr zuerr::Unit kUnit{"lua-c/terminalInfoCache", ZU_COMPONENT};

// Reported as the line member of the error payload. It is a fixed value that callers can see and
// tests compare, so it must not follow the code when that moves.
constexpr int kDeviceNotFoundLine = 43;
constexpr const char* kDeviceNotFoundText = "Device not found";

constexpr int kTerminalNotFoundLine = 62;
constexpr const char* kTerminalNotFoundText = "Terminal not found";

constexpr int kVersionCheckLine = 275;

constexpr const char* kCanonicalNameUnsupported =
    "Terminal canonical name not supported in this version of the RA API";
constexpr const char* kBusInfoUnsupported = "Bus info not supported in this version of the RA API";
constexpr const char* kAllowBounceOffUnsupported =
    "allowBounceOff not supported in this version of the RA API";
constexpr const char* kOwnershipUnsupported =
    "Terminal ownership not supported in this version of the RA API";
constexpr const char* kExternalTerminalsUnsupported =
    "External terminals not supported in this version of the RA API";
constexpr const char* kTerminalBusInfoUnsupported =
    "Terminal bus info not supported in this version of the RA API";

// Codes for which the build's readers use their default.
constexpr int32_t kNotImplemented = zuerr::errors::kAttributeNotImplemented.code;
constexpr int32_t kUnsupported = zuerr::errors::kFeatureUnsupported.code;

// Adds 32 only inside A to Z, so 'A' (65) becomes 'a' (97). The locale plays no part, and the
// bytes of multibyte characters pass unchanged.
inline char foldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// A static object, because getExternalTerminalsForBusType returns a reference that has to outlive
// the call.
const std::vector<std::string>& emptyList() {
  static const std::vector<std::string> empty;
  return empty;
}

// Checks the version before the terminal, so an old adaptor gives the unsupported error even for a
// terminal that does not exist.
const TerminalInfo& versionedTerminal(const std::string& deviceId, const std::string& terminal,
                                      const char* message) {
  const DeviceTerminalInfo& entry = terminalInfoCache::getDeviceEntry(deviceId);
  terminalInfoCache::requireRaVersion2(deviceId, entry, message);
  return terminalInfoCache::getTerminalInfo(entry, terminal);
}

}  // namespace

// Has to fold exactly as asciiFoldedEqual does: equal names with different hashes would be missed
// by the table, so "PFI0" and "pfi0" must hash alike.
size_t AsciiFoldedHash::operator()(const std::string& name) const noexcept {
  // FNV-1a over the folded bytes.
  uint64_t hash = 14695981039346656037ull;
  for (char c : name) {
    // Without the cast, a byte above 127 would be negative where char is signed and would flip the
    // upper bits of the hash as well.
    hash ^= static_cast<unsigned char>(foldAscii(c));
    hash *= 1099511628211ull;
  }
  return static_cast<size_t>(hash);
}

bool asciiFoldedEqual(const std::string& a, const std::string& b) noexcept {
  // Folding maps one byte to one byte, so names of different length cannot match. This also keeps
  // b[i] in range below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (foldAscii(a[i]) != foldAscii(b[i])) return false;
  }
  return true;
}

bool AsciiFoldedEqual::operator()(const std::string& a, const std::string& b) const noexcept {
  return asciiFoldedEqual(a, b);
}

// Mixes the line into the hash of the type, so the lines of one bus type spread out. Unlike
// terminal names, bus types are hashed and compared with their case.
size_t BusLineKeyHash::operator()(const BusLineKey& key) const noexcept {
  size_t hash = std::hash<std::string>()(key.first);
  return hash ^
         (std::hash<uint32_t>()(key.second) + 0x9e3779b97f4a7c15ull + (hash << 6) + (hash >> 2));
}

DeviceTerminalInfo::DeviceTerminalInfo(
    const routingAdaptorWrapper::RoutingAdaptorWrapper& wrapper) {
  raVersion = wrapper.queryAPIVersion();
  // The bus, alias, external and ownership attributes are read only from version 2 on. For an
  // older adaptor they keep the defaults of TerminalInfo, and the external lists and the bus line
  // table stay empty.
  const bool version2 = routingAdaptorWrapper::isVersion2OrLater(raVersion);

  routingAdaptorWrapper::TerminalCursor cursor(wrapper);
  deviceId = wrapper.deviceId();

  while (!cursor.atEnd()) {
    TerminalInfo record;
    const char* nameText = cursor.stringAttribute("name").get();
    // A terminal without a name cannot be asked for; it is left out.
    if (nameText) {
      record.name = nameText;
      // Read for every adaptor version; a terminal without a canonical name gets its own name.
      terminalInfoCache::readStringAttribute(cursor, "canonicalName", &record.canonicalName,
                                             record.name);
      bool onBus = false;
      if (version2) {
        record.isAlias = terminalInfoCache::readBoolAttribute(cursor, "isAlias", false);
        // A plain get() has no default: one error here, or in the bus reads below, ends the build
        // of the whole device.
        record.isExternal = cursor.boolAttribute("isExternal").get();
        record.isOwned = cursor.boolAttribute("isOwned").get();
        record.allowBounceOff =
            terminalInfoCache::readBoolAttribute(cursor, "allowBounceOff", false);
        const char* busTypeText = cursor.stringAttribute("busType").get();
        if (busTypeText) {
          onBus = true;
          record.busType = busTypeText;
          record.busLine = cursor.u32Attribute("busLine").get();
          const char* busNameText = cursor.stringAttribute("busName").get();
          if (busNameText) {
            // Done for aliases too: a single named bus of this type stops fillMissingBusNames from
            // guessing for the type.
            busTypesWithBusName.insert(record.busType);
            record.busName = busNameText;
          }
          if (!record.isAlias) {
            // Stores a copy, so the record's bus fields must be complete by now.
            terminalsByBusLine[BusLineKey(record.busType, record.busLine)].push_back(record);
          }
        }
        if (record.isExternal && !record.isAlias && onBus) {
          externalTerminals.push_back(record.name);
          externalTerminalsByBusType[record.busType].push_back(record.name);
        }
      }
      // emplace keeps an existing key: after "PFI0", a later "pfi0" is dropped here, though the
      // lists above take it.
      terminals.emplace(record.name, record);
    }
    // Also reached for a terminal without a name; otherwise the loop would not move past it.
    cursor.next();
  }
}

// Fills a name only if the adaptor named no bus of that type, exactly one non-alias terminal is on
// the line, and the device has exactly one bus of the type. An alias can gain a name through the
// line it shares with its terminal.
void DeviceTerminalInfo::fillMissingBusNames(const BusDatabase& busDatabase) {
  auto fill = [&](TerminalInfo& record) {
    if (!record.busName.empty()) return;
    if (busTypesWithBusName.count(record.busType) != 0) return;
    auto line = terminalsByBusLine.find(BusLineKey(record.busType, record.busLine));
    if (line == terminalsByBusLine.end() || line->second.size() != 1) return;
    std::vector<std::string> buses = busDatabase.getBusesOfTypeOnDevice(deviceId, record.busType);
    if (buses.size() == 1) record.busName = buses.front();
  };
  for (auto& entry : terminals) fill(entry.second);
  // The copies need their own pass. Filling changes neither the line sizes nor
  // busTypesWithBusName, so both passes decide alike.
  for (auto& line : terminalsByBusLine) {
    for (TerminalInfo& record : line.second) fill(record);
  }
}

namespace terminalInfoCache {

TerminalInfoTable& table() {
  static TerminalInfoTable processTable;
  return processTable;
}

void replaceEntry(const std::string& deviceId, const DeviceTerminalInfo& information) {
  // Copied before the erase, so information may refer to the stored entry, and a copy that throws
  // leaves the old entry in place.
  DeviceTerminalInfo copy(information);
  TerminalInfoTable& cache = table();
  // emplace would not overwrite an entry that is still there.
  cache.erase(deviceId);
  cache.emplace(deviceId, std::move(copy));
}

void clear() { table().clear(); }

void readStringAttribute(routingAdaptorWrapper::TerminalCursor& cursor, const char* attributeName,
                         std::string* out, const std::string& defaultValue) {
  const char* text =
      cursor.stringAttribute(attributeName).getOr(nullptr, {kNotImplemented, kUnsupported});
  *out = text ? std::string(text) : defaultValue;
}

bool readBoolAttribute(routingAdaptorWrapper::TerminalCursor& cursor, const char* attributeName,
                       bool defaultValue) {
  return cursor.boolAttribute(attributeName).getOr(defaultValue, {kNotImplemented, kUnsupported});
}

const DeviceTerminalInfo& getDeviceEntry(const std::string& deviceId) {
  const TerminalInfoTable& cache = table();
  auto found = cache.find(deviceId);
  if (found == cache.end()) {
    // The return below relies on throwError not returning.
    zuerr::throwError(zuerr::errors::kErrorDevAbsentOrUnavailable, kUnit.at(kDeviceNotFoundLine),
                      zuerr::ErrorDetails::debug(zuerr::members::kZusarnDebug, kDeviceNotFoundText)
                          .text("requestedDeviceId", deviceId));
  }
  return found->second;
}

const TerminalInfo& getTerminalInfo(const DeviceTerminalInfo& entry, const std::string& terminal) {
  auto found = entry.terminals.find(terminal);
  if (found == entry.terminals.end()) {
    zuerr::throwError(
        zuerr::errors::kErrorInvalidTerm, kUnit.at(kTerminalNotFoundLine),
        zuerr::ErrorDetails::debug(zuerr::members::kZusarnDebug, kTerminalNotFoundText)
            .text("deviceId", entry.deviceId)
            .text("requestedTerminal", terminal));
  }
  return found->second;
}

void requireRaVersion2(const std::string& deviceId, const DeviceTerminalInfo& entry,
                       const char* message) {
  if (routingAdaptorWrapper::isVersion2OrLater(entry.raVersion)) return;
  zuerr::throwError(zuerr::errors::kFeatureUnsupported, kUnit.at(kVersionCheckLine),
                    zuerr::ErrorDetails::debug(zuerr::members::kZusarnDebug, message)
                        .text("device", deviceId)
                        .number("minimumVersion", 2)
                        .unsignedNumber("raVersion", static_cast<uint32_t>(entry.raVersion)));
}

bool hasTerminal(const std::string& deviceId, const std::string& terminal) {
  // Searches the table itself, because getDeviceEntry would throw for an unknown device.
  const TerminalInfoTable& cache = table();
  auto found = cache.find(deviceId);
  if (found == cache.end()) return false;
  return found->second.terminals.count(terminal) != 0;
}

// Gives the adaptor's spelling: asking for "pfi0" returns "PFI0". Works for every adaptor version.
const std::string& getTerminalName(const std::string& deviceId, const std::string& terminal) {
  return getTerminalInfo(getDeviceEntry(deviceId), terminal).name;
}

const std::string& getCanonicalName(const std::string& deviceId, const std::string& terminal) {
  return versionedTerminal(deviceId, terminal, kCanonicalNameUnsupported).canonicalName;
}

BusInfo getBusInfo(const std::string& deviceId, const std::string& terminal) {
  const TerminalInfo& record = versionedTerminal(deviceId, terminal, kBusInfoUnsupported);
  // Copies the fields, so the result stays valid after the entry is replaced.
  return BusInfo{record.busType, record.busName, record.busLine};
}

bool getAllowBounceOff(const std::string& deviceId, const std::string& terminal) {
  return versionedTerminal(deviceId, terminal, kAllowBounceOffUnsupported).allowBounceOff;
}

bool isOwned(const std::string& deviceId, const std::string& terminal) {
  return versionedTerminal(deviceId, terminal, kOwnershipUnsupported).isOwned;
}

const std::vector<std::string>& getExternalTerminals(const std::string& deviceId) {
  const DeviceTerminalInfo& entry = getDeviceEntry(deviceId);
  requireRaVersion2(deviceId, entry, kExternalTerminalsUnsupported);
  return entry.externalTerminals;
}

const std::vector<std::string>& getExternalTerminalsForBusType(const std::string& deviceId,
                                                               const std::string& busType) {
  const DeviceTerminalInfo& entry = getDeviceEntry(deviceId);
  requireRaVersion2(deviceId, entry, kExternalTerminalsUnsupported);
  auto found = entry.externalTerminalsByBusType.find(busType);
  return found == entry.externalTerminalsByBusType.end() ? emptyList() : found->second;
}

void getTerminalsOnBusLine(const std::string& deviceId, const std::string& busType,
                           const std::string& busName, uint32_t busLine,
                           std::vector<std::string>* out) {
  // Throws before out is touched; names already in out are kept.
  const std::vector<TerminalInfo>* records = getBusLineRecords(deviceId, busType, busLine);
  if (!records) return;
  for (const TerminalInfo& record : *records) {
    // Compared with case; an empty busName selects the terminals whose bus has no name.
    if (record.busName == busName) out->push_back(record.name);
  }
}

const std::vector<TerminalInfo>* getBusLineRecords(const std::string& deviceId,
                                                   const std::string& busType, uint32_t busLine) {
  const DeviceTerminalInfo& entry = getDeviceEntry(deviceId);
  requireRaVersion2(deviceId, entry, kTerminalBusInfoUnsupported);
  auto line = entry.terminalsByBusLine.find(BusLineKey(busType, busLine));
  return line == entry.terminalsByBusLine.end() ? nullptr : &line->second;
}

}  // namespace terminalInfoCache
}  // namespace zusarn
