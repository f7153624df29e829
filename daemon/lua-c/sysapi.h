// Device discovery: the daemon's snapshot of the devices the
// system-configuration library reports, the names users type for them, the
// bus database and the terminal information cache, and the device and
// terminal queries that read it.
//
// The snapshot is rebuilt as a whole outside the discovery lock whenever the
// change counter moved past the counter value it was built from, and is
// published in one step under the lock; each publication raises the system
// change number.
//
// Lock order: daemon/lockOrder.h (the discovery lock). The discovery lock is
// never held while calling into a routing adaptor, nor while the batching
// thread is stopped.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "APIv1_types.h"
#include "AdaptorRegistry.h"
#include "BusDatabase.h"
#include "DeviceDirectory.h"
#include "NotificationBatchingThread.h"
#include "SysapiDevice.h"
#include "SysapiNotifier.h"
#include "quarks/synchronization.h"
#include "terminalInfoCache.h"
#include "zusysapi.h"

namespace zusarn {
namespace sysapi {

using NameIndex = std::map<std::string, std::string>;

struct SystemApiState {
  SystemApiState() = default;
  SystemApiState(const SystemApiState&) = delete;
  SystemApiState& operator=(const SystemApiState&) = delete;
  // Stops a batching thread still there and releases what is still held, the
  // handler before the framework.
  ~SystemApiState();

  IqoSysFramework* framework = nullptr;
  CZUComObject<SysapiNotifier>* notifier = nullptr;
  std::atomic<uint32_t> changeCounter{0};
  uint32_t processedChangeNumber = 0;
  uint32_t systemChangeNumber = 0;
  std::unique_ptr<zuorsa::Mutex> stateMutex;
  SysapiDeviceMap devices;
  // Folded names that more than one device claims.
  std::set<std::string> ambiguousNames;
  // In enumeration order.
  std::vector<std::string> visibleNames;
  // Folded name → device id.
  NameIndex nameIndex;
  BusDatabase busDatabase;
  std::unique_ptr<NotificationBatchingThread> batchingThread;
};

// The process's state. Its pointers are written only during start-up and
// teardown; everything else but changeCounter is read under the lock.
SystemApiState& state();

// Start-up, once, before any query; failures are thrown.
void initialize();
// Teardown: unregisters, stops the batching thread, clears the caches.
void shutdown();
// Releases the handler object, then the framework.
void releaseInterfaces();

// Brings the published snapshot up to the change counter and returns with
// the discovery lock held; the caller unlocks. On a throw the lock is not
// held.
void acquireSnapshot(SystemApiState** out);
// acquireSnapshot for a scope.
class SnapshotLock {
 public:
  SnapshotLock();
  ~SnapshotLock();
  SnapshotLock(const SnapshotLock&) = delete;
  SnapshotLock& operator=(const SnapshotLock&) = delete;
  SystemApiState& operator*() const { return *state_; }
  SystemApiState* operator->() const { return state_; }

 private:
  SystemApiState* state_ = nullptr;
};

// The batching thread's callback.
void refreshCallback();

// Fills four empty containers from the library, without the lock.
void enumerateDevices(SysapiDeviceMap* devices, std::set<std::string>* ambiguousNames,
                      std::vector<std::string>* visibleNames, NameIndex* nameIndex);
// Lock held. -89110 for an ambiguous name, -88717 for an unknown one.
std::string resolveDeviceKey(const std::string& name);
// Lock held. -88717 for an unknown id.
void splitDeviceKey(const std::string& deviceId, std::string* libraryPath, std::string* deviceName);
// Rebuilds one device's terminal information after a completed reset.
void refreshDevice(const std::string& deviceId);

// Queries. Each brings the snapshot up to date first and reads under the
// lock; failures of the cache and the bus database pass unchanged.
std::vector<std::string> getExternalTerminals(const std::string& deviceId);
std::vector<std::string> getExternalTerminalsForBusType(const std::string& deviceId,
                                                        const std::string& busType);
BusInfo getTerminalBusInfo(const std::string& deviceId, const std::string& terminal);
bool terminalHasBusName(const std::string& deviceId, const std::string& terminal);
bool isTerminalOwned(const std::string& deviceId, const std::string& terminal);
bool getAllowBounceOff(const std::string& deviceId, const std::string& terminal);
std::vector<std::string> getTerminalsOnBusLine(const std::string& deviceId,
                                               const std::string& busType, uint32_t busLine,
                                               const std::string& busName);
std::string getCanonicalTerminalName(const std::string& deviceId, const std::string& terminal);
std::string getTerminalName(const std::string& deviceId, const std::string& terminal);
bool hasTerminal(const std::string& deviceId, const std::string& terminal);
std::vector<std::string> queryBusDatabase(const std::string& deviceId, const std::string& busType,
                                          const std::string& busName);
std::vector<std::string> getBusesOfTypeOnDevice(const std::string& deviceId,
                                                const std::string& busType);
// What getTerminalsOnBusLine answers for each device queryBusDatabase
// answers, as visit(device, terminal) in the same order, read in place from
// the snapshot the caller holds. visit must neither call into an adaptor nor
// run a query, which may rebuild the snapshot under the caller's feet.
template <class Visit>
void visitTerminalsAcrossBus(const SnapshotLock& snapshot, const std::string& deviceId,
                             const std::string& busType, const std::string& busName,
                             uint32_t busLine, Visit&& visit) {
  snapshot->busDatabase.visitDevicesAcross(
      deviceId, busType, busName, [&](const std::string& device) {
        const std::vector<TerminalInfo>* records =
            terminalInfoCache::getBusLineRecords(device, busType, busLine);
        if (!records) return;
        for (const TerminalInfo& record : *records) {
          if (record.busName == busName) visit(device, record.name);
        }
      });
}
AdaptorLocation getAdaptorLocation(const std::string& deviceId);
// Never fails: when the rebuild fails it answers the last published number.
uint32_t getSystemChangeNumber() noexcept;

// A name that fails to resolve forces one rebuild and is tried once more.
std::string resolveDeviceName(const std::string& name);
std::string getDisplayName(const std::string& deviceId);
// The user-visible names of the public devices whose names resolve and whose
// adaptors load, in enumeration order.
void getRoutableDevices(std::vector<std::string>* out);

// One attribute map per terminal, in the adaptor's order; every map holds
// "name" and each requested attribute.
using TerminalAttributes = std::map<std::string, Attribute>;
void getTerminalNamesAndAttributesForDevice(std::vector<TerminalAttributes>* out,
                                            const std::string& deviceId,
                                            const std::vector<const char*>& requestedNames);

enum class AttributeKind { Boolean, String, Unsigned32 };
struct TerminalAttributeRow {
  const char* name;
  AttributeKind kind;
  bool booleanDefault;
  // Empty text for a string row without a default.
  const char* stringDefault;
  uint32_t unsignedDefault;
};
// The table of attributes a client may request, in its fixed order.
const std::vector<TerminalAttributeRow>& terminalAttributeTable();
// Fills one attribute of the cursor's current terminal by its row.
void fillTerminalAttribute(Attribute* entry,
                           const routingAdaptorWrapper::RoutingAdaptorWrapper& wrapper,
                           routingAdaptorWrapper::TerminalCursor& cursor,
                           const TerminalAttributeRow& row);

void resetTerminal(const std::string& deviceId, const std::string& terminal,
                   const char* typeOfReset);

// Seams for tests of the publication rule; the daemon never sets them.
namespace testing {
// Runs on the rebuilding thread after it read the change counter it builds
// from, without any lock.
void setRebuildHook(std::function<void()> hook);
// Under the lock: places both counters, e.g. near the wrap.
void setCounters(uint32_t changeCounter, uint32_t processedChangeNumber);
}  // namespace testing

}  // namespace sysapi
}  // namespace zusarn
