// Which devices connect to which buses and which device provides each bus,
// for one snapshot of the devices. It has no lock of its own: the published
// database is guarded by the discovery lock, one under construction belongs
// to the thread that builds it.
#pragma once

#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "SysapiDevice.h"

namespace zusarn {

// The key of a bus: its type, "!!", its name.
std::string joinKey(const std::string& busType, const std::string& busName);

class BusDatabase {
 public:
  // (bus type, bus name)
  using Bus = std::pair<std::string, std::string>;

  BusDatabase() = default;

  void clear();
  void swap(BusDatabase& other) noexcept;

  // For each device in id order, its connected then its provided buses.
  void addSysapiDevices(const sysapi::SysapiDeviceMap& devices);
  // Every connected bus, duplicates included.
  void addConnectedBuses(const sysapi::SysapiDevice& device);
  // Every provided bus; a bus keeps the first provider registered.
  void addProvidedBuses(const sysapi::SysapiDevice& device);

  // One terminal of a device's terminal table. An owned terminal provides its
  // bus when nobody does yet; any other terminal connects its device to the
  // bus unless the device connects to it already. An empty bus name adds
  // nothing.
  void addTerminalBus(const std::string& deviceId, bool isOwned, const std::string& busType,
                      const std::string& busName);

  // Every terminal of a device's terminal information, in its table's order.
  // DeviceTerminals has `deviceId` and a table `terminals` of terminals, or of
  // (name, terminal) pairs, each with `isOwned`, `busType` and `busName`.
  template <class DeviceTerminals>
  void addDeviceTerminals(const DeviceTerminals& information) {
    for (const auto& entry : information.terminals) {
      const auto& terminal = terminalOf(entry);
      addTerminalBus(information.deviceId, terminal.isOwned, terminal.busType, terminal.busName);
    }
  }

  // Names of the device's connected buses of that type, in the order added.
  std::vector<std::string> getBusesOfTypeOnDevice(const std::string& deviceId,
                                                  const std::string& busType) const;

  // The devices at the other end of the bus: for a device that provides it,
  // every device connected to it; otherwise its provider, if any.
  std::vector<std::string> query(const std::string& deviceId, const std::string& busType,
                                 const std::string& busName) const;
  // The answer of query as visit(device) for each device in its order,
  // read in place.
  template <class Visit>
  void visitDevicesAcross(const std::string& deviceId, const std::string& busType,
                          const std::string& busName, Visit&& visit) const {
    const std::string key = joinKey(busType, busName);
    if (holds(providedBuses_, deviceId, busType, busName)) {
      auto range = devicesOnBus_.equal_range(key);
      for (auto it = range.first; it != range.second; ++it) visit(it->second);
      return;
    }
    auto provider = busProviders_.find(key);
    if (provider != busProviders_.end()) visit(provider->second);
  }

  // Read access for the queries and for tests.
  const std::multimap<std::string, Bus>& connectedBuses() const { return connectedBuses_; }
  const std::multimap<std::string, std::string>& devicesOnBus() const { return devicesOnBus_; }
  const std::multimap<std::string, Bus>& providedBuses() const { return providedBuses_; }
  const std::map<std::string, std::string>& busProviders() const { return busProviders_; }

 private:
  template <class Terminal>
  static const Terminal& terminalOf(const Terminal& terminal) {
    return terminal;
  }
  template <class Name, class Terminal>
  static const Terminal& terminalOf(const std::pair<Name, Terminal>& entry) {
    return entry.second;
  }

  static bool holds(const std::multimap<std::string, Bus>& buses, const std::string& deviceId,
                    const std::string& busType, const std::string& busName);

  // Entries of one key keep the order in which they were added.
  std::multimap<std::string, Bus> connectedBuses_;
  std::multimap<std::string, std::string> devicesOnBus_;
  std::multimap<std::string, Bus> providedBuses_;
  // One provider per bus key: the first registered.
  std::map<std::string, std::string> busProviders_;
};

}  // namespace zusarn
