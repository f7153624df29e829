/*
 * Records which device sits on which bus and answers who is at the other end. A connection or
 * provided bus goes into a map by device and a map by the key from joinKey, so an add has to serve
 * both or query and the per-device lookups disagree. Device records belong in before terminal
 * tables, because addTerminalBus adds only what the maps lack at that moment.
 */
#include "BusDatabase.h"

#include <algorithm>

namespace zusarn {

namespace {

constexpr const char* kBusKeySeparator = "!!";

// The two lists of a pair run in step; a record that breaks that rule gives
// only its complete pairs rather than a read past the shorter list.
size_t pairedCount(const std::vector<std::string>& names, const std::vector<std::string>& types) {
  return std::min(names.size(), types.size());
}

}  // namespace

std::string joinKey(const std::string& busType, const std::string& busName) {
  std::string key;
  // The 2 is the length of the separator: "PXI_Star" and "S1" need 8 + 2 + 2 = 12 characters.
  key.reserve(busType.size() + 2 + busName.size());
  key.append(busType).append(kBusKeySeparator).append(busName);
  return key;
}

void BusDatabase::clear() {
  connectedBuses_.clear();
  devicesOnBus_.clear();
  providedBuses_.clear();
  busProviders_.clear();
}

void BusDatabase::swap(BusDatabase& other) noexcept {
  connectedBuses_.swap(other.connectedBuses_);
  devicesOnBus_.swap(other.devicesOnBus_);
  providedBuses_.swap(other.providedBuses_);
  busProviders_.swap(other.busProviders_);
}

void BusDatabase::addSysapiDevices(const sysapi::SysapiDeviceMap& devices) {
  for (const auto& entry : devices) {
    addConnectedBuses(entry.second);
    addProvidedBuses(entry.second);
  }
}

void BusDatabase::addConnectedBuses(const sysapi::SysapiDevice& device) {
  size_t count = pairedCount(device.connectedBusNames, device.connectedBusTypes);
  for (size_t i = 0; i < count; ++i) {
    const std::string& type = device.connectedBusTypes[i];
    const std::string& name = device.connectedBusNames[i];
    // Both maps are multimaps, so a bus listed twice on a device is stored twice and query later
    // names that device twice.
    connectedBuses_.emplace(device.deviceId, Bus(type, name));
    devicesOnBus_.emplace(joinKey(type, name), device.deviceId);
  }
}

void BusDatabase::addProvidedBuses(const sysapi::SysapiDevice& device) {
  size_t count = pairedCount(device.providedBusNames, device.providedBusTypes);
  for (size_t i = 0; i < count; ++i) {
    const std::string& type = device.providedBusTypes[i];
    const std::string& name = device.providedBusNames[i];
    providedBuses_.emplace(device.deviceId, Bus(type, name));
    // A map's emplace leaves an existing entry alone, which keeps the first provider. A later
    // provider still has its entry in providedBuses_, so query treats it as a provider too.
    busProviders_.emplace(joinKey(type, name), device.deviceId);
  }
}

void BusDatabase::addTerminalBus(const std::string& deviceId, bool isOwned,
                                 const std::string& busType, const std::string& busName) {
  if (busName.empty()) return;
  std::string key = joinKey(busType, busName);
  if (isOwned) {
    // Tested before either map changes; otherwise this device would count as a provider of a bus
    // registered to another one.
    if (busProviders_.count(key) != 0) return;
    providedBuses_.emplace(deviceId, Bus(busType, busName));
    busProviders_.emplace(std::move(key), deviceId);
    return;
  }
  if (holds(connectedBuses_, deviceId, busType, busName)) return;
  connectedBuses_.emplace(deviceId, Bus(busType, busName));
  devicesOnBus_.emplace(std::move(key), deviceId);
}

std::vector<std::string> BusDatabase::getBusesOfTypeOnDevice(const std::string& deviceId,
                                                             const std::string& busType) const {
  std::vector<std::string> names;
  // An unknown device gives an empty range and so an empty result.
  auto range = connectedBuses_.equal_range(deviceId);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second.first == busType) names.push_back(it->second.second);
  }
  return names;
}

std::vector<std::string> BusDatabase::query(const std::string& deviceId, const std::string& busType,
                                            const std::string& busName) const {
  std::vector<std::string> devices;
  visitDevicesAcross(deviceId, busType, busName,
                     [&devices](const std::string& device) { devices.push_back(device); });
  return devices;
}

bool BusDatabase::holds(const std::multimap<std::string, Bus>& buses, const std::string& deviceId,
                        const std::string& busType, const std::string& busName) {
  // Scans only this device's entries, comparing type and name, so the cost grows with the buses of
  // one device.
  auto range = buses.equal_range(deviceId);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second.first == busType && it->second.second == busName) return true;
  }
  return false;
}

}  // namespace zusarn
