// Device discovery: start-up and teardown, enumeration, the snapshot and its
// publication rule, name resolution and the refresh of one device.
#include "sysapi.h"

#include <exception>
#include <mutex>
#include <utility>

#include "comRuntime.h"
#include "status/exception.h"
#include "status/throwError.h"
#include "text/utf8Text.h"

namespace zusarn {
namespace sysapi {

namespace {

// Keeps one process-wide picture of the devices and rebuilds it when a change counter differs from
// the number last published. A notification advances the counter and wakes the batching thread,
// whose callback merely takes a SnapshotLock. Each SnapshotLock goes through acquireSnapshot,
// which builds without the mutex, swaps the result in under it and returns with it held. The name
// and id lookups do no locking themselves, so their callers must hold a SnapshotLock. initialize
// has to succeed before a snapshot can be taken, and shutdown ends notifications and the thread
// before it destroys the mutex.
constexpr zuerr::Unit kUnit{"lua-c/sysapi", ZU_COMPONENT};
constexpr char32_t kLocalhost[] = U"localhost";
constexpr uint32_t kBatchingDelayMilliseconds = 100;

// These fixed numbers go to kUnit.at in place of the real source line, so a reported position
// stays the same when the code around it moves.
constexpr int kInstantiateLine = 590;
constexpr const char* kInstantiateText = "Failed to instantiate sysapi";
constexpr int kComRuntimeLine = 268;
constexpr const char* kComRuntimeText = "the reference-count lock could not be set up";
constexpr int kEnumerateUninitialisedLine = 361;
constexpr int kSnapshotUninitialisedLine = 417;
constexpr const char* kNotInitialisedText = "device discovery is not initialised";

constexpr int kEnumerateLine = 397;
constexpr const char* kEnumerateText = "Failed to get sysapi items";

constexpr int kAmbiguousLine = 628;
constexpr int kNameNotFoundLine = 632;
constexpr int kIdNotFoundLine = 721;

// Interfaces the library hands out, released whatever path is taken.
template <class T>
class InterfaceRef {
 public:
  InterfaceRef() = default;
  ~InterfaceRef() {
    if (pointer_) pointer_->Release();
  }
  // A copy would release the same interface a second time.
  InterfaceRef(const InterfaceRef&) = delete;
  InterfaceRef& operator=(const InterfaceRef&) = delete;
  // For one call per object: filling the pointer again would overwrite the first interface without
  // releasing it.
  T** out() { return &pointer_; }
  T* get() const { return pointer_; }

 private:
  T* pointer_ = nullptr;
};

// A required property that could not be read: the item is left out.
struct ItemAbandoned {};

std::mutex g_rebuildHookMutex;
std::function<void()> g_rebuildHook;

// The hook is copied under the lock and run outside it, so a hook may block or call setRebuildHook
// without deadlock.
void runRebuildHook() {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(g_rebuildHookMutex);
    hook = g_rebuildHook;
  }
  if (hook) hook();
}

// Only a negative result is a failure, and only a required property turns it into ItemAbandoned.
// For an optional one the result is ignored and whatever text then holds is converted.
std::string readStringProperty(IqoSysItem* item, uint32_t id, bool required) {
  SysapiString text;
  const zusys::Result result = item->getStringProperty(id, text.outAddress());
  if (required && result < 0) throw ItemAbandoned();
  return zuwlk::toUtf8(text.get());
}

// The result is not checked: if the call writes nothing, the value stays 0, and a bus count read
// this way gives a device without buses.
uint32_t readU32Property(IqoSysItem* item, uint32_t id) {
  uint32_t value = 0;
  item->getU32Property(id, &value);
  return value;
}

bool readBoolProperty(IqoSysItem* item, uint32_t id) {
  int32_t value = 0;
  item->getBoolProperty(id, &value);
  return value != 0;
}

void countFoldedName(const std::string& folded, std::map<std::string, int32_t>* counts) {
  auto found = counts->find(folded);
  if (found == counts->end()) {
    counts->emplace(folded, 1);
  } else {
    ++found->second;
  }
}

// Names are counted as they are read: an item abandoned at a later required
// read has claimed them already.
SysapiDevice readItem(IqoSysItem* item, std::map<std::string, int32_t>* counts) {
  SysapiDevice device;
  device.libraryPath = readStringProperty(item, zusys::kPropertyAdaptorLibraryPath, true);
  device.deviceName = readStringProperty(item, zusys::kPropertyDeviceName, true);
  device.isPrivate = readBoolProperty(item, zusys::kPropertyIsPrivate);
  // Names of a private device are neither read nor counted, so they cannot make another device's
  // name ambiguous.
  if (!device.isPrivate) {
    device.userVisibleName = readStringProperty(item, zusys::kPropertyUserVisibleName, false);
    if (!device.userVisibleName.empty()) {
      device.foldedUserVisibleName = zuwlk::foldName(device.userVisibleName);
    }
    device.secondName = readStringProperty(item, zusys::kPropertySecondName, false);
    if (!device.secondName.empty()) device.foldedSecondName = zuwlk::foldName(device.secondName);
    if (!device.foldedUserVisibleName.empty()) {
      countFoldedName(device.foldedUserVisibleName, counts);
    }
    // A device whose two names fold to the same text counts once. Counting both would bring the
    // total to 2 and make the device ambiguous with itself.
    if (!device.foldedSecondName.empty() &&
        device.foldedSecondName != device.foldedUserVisibleName) {
      countFoldedName(device.foldedSecondName, counts);
    }
  }
  device.deviceId = routingAdaptorWrapper::composeDeviceId(device.libraryPath, device.deviceName);
  const uint32_t connected = readU32Property(item, zusys::kPropertyConnectedBusCount);
  // Bus properties have consecutive ids, so bus i is read at the base id plus i. Names and types
  // are filled in step and share an index. One failed read abandons the whole device.
  for (uint32_t i = 0; i < connected; ++i) {
    device.connectedBusNames.push_back(
        readStringProperty(item, zusys::kPropertyConnectedBusName + i, true));
    device.connectedBusTypes.push_back(
        readStringProperty(item, zusys::kPropertyConnectedBusType + i, true));
  }
  const uint32_t provided = readU32Property(item, zusys::kPropertyProvidedBusCount);
  for (uint32_t i = 0; i < provided; ++i) {
    device.providedBusNames.push_back(
        readStringProperty(item, zusys::kPropertyProvidedBusName + i, true));
    device.providedBusTypes.push_back(
        readStringProperty(item, zusys::kPropertyProvidedBusType + i, true));
  }
  return device;
}

// Lets the adaptor layer reach discovery without including it.
class DiscoveryDirectory : public DeviceDirectory {
 public:
  AdaptorLocation getAdaptorLocation(const std::string& deviceId) override {
    return sysapi::getAdaptorLocation(deviceId);
  }
  void refreshDevice(const std::string& deviceId) override { sysapi::refreshDevice(deviceId); }
};

void stopBatchingThread(SystemApiState& s) {
  // The thread's last refresh takes the discovery lock, so the lock must not
  // be held here.
  std::unique_ptr<NotificationBatchingThread> thread = std::move(s.batchingThread);
  thread.reset();
}

void notifyChange() {
  SystemApiState& s = state();
  // The counter moves before the thread is woken, so the refresh finds it different from the
  // published number and rebuilds.
  s.changeCounter.fetch_add(1);
  // The hook is removed before the thread goes, so the thread is there.
  if (s.batchingThread) s.batchingThread->notify();
}

}  // namespace

// Members are destroyed after this body, so the mutex that the thread's last refresh takes still
// exists while the thread ends. Each pointer is cleared before its Release, so nothing reached
// from that call finds a dying object in the state.
SystemApiState::~SystemApiState() {
  if (notifier) notifier->setNotifyHook(SysapiNotifier::Hook());
  batchingThread.reset();
  if (notifier) {
    CZUComObject<SysapiNotifier>* handler = notifier;
    notifier = nullptr;
    handler->Release();
  }
  if (framework) {
    IqoSysFramework* held = framework;
    framework = nullptr;
    held->Release();
  }
}

SystemApiState& state() {
  static SystemApiState processState;
  return processState;
}

void initialize() {
  SystemApiState& s = state();
  if (!comRuntimeReady()) {
    zuerr::throwError(zuerr::errors::kSoftwareFault, kUnit.at(kComRuntimeLine),
                      zuerr::ErrorDetails::debug(zuerr::members::kZusarnDebug, kComRuntimeText));
  }
  // A previous start's notifications and refreshes use the lock that is
  // replaced below, so they end first.
  if (s.notifier) s.notifier->setNotifyHook(SysapiNotifier::Hook());
  stopBatchingThread(s);

  // Starting at 1 against a processed number of 0 makes the first snapshot build instead of
  // returning the empty tables.
  s.changeCounter.store(1);
  s.processedChangeNumber = 0;
  s.systemChangeNumber = 0;
  s.devices.clear();
  s.ambiguousNames.clear();
  s.visibleNames.clear();
  s.nameIndex.clear();
  s.busDatabase.clear();

  // Cleared before the new mutex is made: if that fails, acquireSnapshot finds none and reports
  // that discovery is not initialised.
  s.stateMutex.reset();
  {
    nZUORSAS100::tStatus setUp = nZUORSAS100::makePlatformStatus();
    auto mutex = std::make_unique<zuorsa::Mutex>(&setUp);
    zuerr::throwIfFailed(setUp);
    s.stateMutex = std::move(mutex);
  }

  setAdaptorRegistry(std::make_shared<AdaptorRegistry>());
  setDeviceDirectory(std::make_shared<DiscoveryDirectory>());

  if (s.framework) {
    s.framework->Release();
    s.framework = nullptr;
  }
  const zusys::Result instantiated = zusysInstantiateFramework(&s.framework);
  if (instantiated < 0) {
    // A failed call may still have written a pointer; it is no framework.
    s.framework = nullptr;
    zuerr::throwError(
        zuerr::errors::kSoftwareFault, kUnit.at(kInstantiateLine),
        zuerr::ErrorDetails().text("sarn_debug", kInstantiateText).number("sarn_hr", instantiated));
  }

  // Created before the notify hook is installed, because notifyChange wakes this thread.
  s.batchingThread = std::make_unique<NotificationBatchingThread>([] { refreshCallback(); },
                                                                  kBatchingDelayMilliseconds);

  if (s.notifier) {
    s.notifier->setNotifyHook(SysapiNotifier::Hook());
    CZUComObject<SysapiNotifier>* previous = s.notifier;
    s.notifier = nullptr;
    previous->Release();
  }
  CZUComObject<SysapiNotifier>* notifier = nullptr;
  const zusys::Result created = CZUComObject<SysapiNotifier>::createInstance(&notifier);
  if (created < 0 || notifier == nullptr) {
    zuerr::throwError(zuerr::errors::kSoftwareFault, kUnit.at(kInstantiateLine),
                      zuerr::ErrorDetails()
                          .text("sarn_debug", kInstantiateText)
                          .number("sarn_hr", zusys::kOutOfMemory));
  }
  // This reference belongs to s.notifier and is given back by releaseInterfaces, the destructor or
  // the next initialize.
  notifier->AddRef();
  s.notifier = notifier;
  notifier->setNotifyHook(&notifyChange);

  // Registered last, when the hook and the thread are both in place for the first notification.
  s.framework->setNotificationHandler(kLocalhost, s.notifier, 0);
  // Requests the first build now, without waiting for a change or a caller.
  s.batchingThread->notify();
}

void shutdown() {
  SystemApiState& s = state();
  if (s.framework) s.framework->setNotificationHandler(kLocalhost, nullptr, 0);
  // Also waits for a notification still running on one of the library's
  // threads, so that none reaches the batching thread once it is gone.
  if (s.notifier) s.notifier->setNotifyHook(SysapiNotifier::Hook());
  stopBatchingThread(s);
  // There is no mutex if start-up never got that far. The inner scope ends the guard before the
  // mutex is destroyed below.
  if (s.stateMutex) {
    zuorsa::MutexGuard lock(*s.stateMutex);
    terminalInfoCache::clear();
  }
  deleteAdaptorRegistry();
  setDeviceDirectory(nullptr);
  s.stateMutex.reset();
}

// Separate from shutdown, which still needs the framework to unregister the handler. Once the
// framework is gone, enumerateDevices throws.
void releaseInterfaces() {
  SystemApiState& s = state();
  if (s.notifier) {
    CZUComObject<SysapiNotifier>* handler = s.notifier;
    s.notifier = nullptr;
    handler->Release();
  }
  if (s.framework) {
    IqoSysFramework* framework = s.framework;
    s.framework = nullptr;
    framework->Release();
  }
}

// Only adds to its outputs, so callers pass empty containers. It takes no lock and works in two
// passes, since a name is known to be unique only after all items have been counted.
void enumerateDevices(SysapiDeviceMap* devices, std::set<std::string>* ambiguousNames,
                      std::vector<std::string>* visibleNames, NameIndex* nameIndex) {
  IqoSysFramework* framework = state().framework;
  if (!framework) {
    zuerr::throwError(
        zuerr::errors::kSoftwareFault, kUnit.at(kEnumerateUninitialisedLine),
        zuerr::ErrorDetails::debug(zuerr::members::kZusarnDebug, kNotInitialisedText));
  }

  InterfaceRef<IqoSysEnumerator> enumerator;
  const zusys::Result result = framework->enumerate(kLocalhost, enumerator.out());
  // This result is no error: the outputs stay as they were.
  if (result == zusys::kFalse) return;
  if (result != zusys::kOk || !enumerator.get()) {
    zuerr::throwError(zuerr::errors::kInternalRoutingSoftwareError, kUnit.at(kEnumerateLine),
                      zuerr::ErrorDetails::debug(zuerr::members::kZusarnDebug, kEnumerateText)
                          .number("hresultCode", result));
  }

  std::vector<SysapiDevice> records;
  std::map<std::string, int32_t> counts;
  for (;;) {
    InterfaceRef<IqoSysItem> item;
    // Anything but kOk ends the loop, and the items read so far are kept. Each item is released at
    // the end of its own pass.
    if (enumerator.get()->next(1, item.out(), nullptr) != zusys::kOk || !item.get()) break;
    if (item.get()->hasProperty(zusys::kPropertyAdaptorLibraryPath) != zusys::kOk ||
        item.get()->hasProperty(zusys::kPropertyDeviceName) != zusys::kOk) {
      continue;
    }
    try {
      records.push_back(readItem(item.get(), &counts));
    } catch (const ItemAbandoned&) {
    }
  }

  // With folded names a, b and a, the counts are a 2 and b 1, so a becomes ambiguous and only b is
  // indexed.
  for (const auto& count : counts) {
    if (count.second >= 2) ambiguousNames->insert(count.first);
  }

  // A second item of an id already seen leaves the first record in the map,
  // but its names are indexed like any other's.
  for (const SysapiDevice& record : records) {
    devices->try_emplace(record.deviceId, record);
    if (record.isPrivate) continue;
    if (ambiguousNames->count(record.foldedUserVisibleName) == 0) {
      nameIndex->emplace(record.foldedUserVisibleName, record.deviceId);
      visibleNames->push_back(record.userVisibleName);
    }
    if (!record.secondName.empty() && ambiguousNames->count(record.foldedSecondName) == 0) {
      // If both names fold alike, the key is already present and emplace changes nothing.
      nameIndex->emplace(record.foldedSecondName, record.deviceId);
    }
  }
}

// Returns with the mutex held, and the caller must unlock it. When it throws, from the missing
// mutex or from enumeration, the mutex is not held.
void acquireSnapshot(SystemApiState** out) {
  SystemApiState& s = state();
  zuorsa::Mutex* mutex = s.stateMutex.get();
  if (!mutex) {
    zuerr::throwError(
        zuerr::errors::kSoftwareFault, kUnit.at(kSnapshotUninitialisedLine),
        zuerr::ErrorDetails::debug(zuerr::members::kZusarnDebug, kNotInitialisedText));
  }

  mutex->lock();
  const uint32_t published = s.processedChangeNumber;
  if (s.changeCounter.load() == published) {
    *out = &s;
    return;
  }
  // Building unlocked means several threads can build at once; the comparison at publication
  // decides whose result stays.
  mutex->unlock();

  SysapiDeviceMap devices;
  std::set<std::string> ambiguousNames;
  std::vector<std::string> visibleNames;
  NameIndex nameIndex;
  BusDatabase busDatabase;
  TerminalInfoTable cache;

  // Read before enumeration, so that a change during the build is not lost. If from is 5 and a
  // notification makes the counter 6, 5 is published and the next caller rebuilds.
  const uint32_t from = s.changeCounter.load();
  runRebuildHook();
  enumerateDevices(&devices, &ambiguousNames, &visibleNames, &nameIndex);
  busDatabase.addSysapiDevices(devices);
  for (const auto& device : devices) {
    // A device whose adaptor fails stays known, without terminals.
    try {
      routingAdaptorWrapper::WrapperPtr wrapper =
          getAdaptor(device.second.libraryPath, device.second.deviceName);
      DeviceTerminalInfo information(*wrapper);
      // The database must already hold the buses and this device's terminals before the missing
      // bus names are filled from it, and information is moved away last.
      busDatabase.addDeviceTerminals(information);
      information.fillMissingBusNames(busDatabase);
      cache.emplace(device.first, std::move(information));
    } catch (const std::exception&) {
    } catch (const zuerr::ExceptionBase&) {
    }
  }

  mutex->lock();
  // With published 4 and from 6, a rival build that published 5 gives 1 < 2 and is replaced, while
  // one that published 7 gives 3 < 2 and stays. Across the wrap, published 4294967295 and from 1
  // give a distance of 2, so a current value of 0, at distance 1, is still replaced.
  const uint32_t current = s.processedChangeNumber;
  // Publish unless a build from a later counter value was published
  // meanwhile; the differences are taken modulo 2^32.
  if (from == published ||
      static_cast<uint32_t>(current - published) < static_cast<uint32_t>(from - published)) {
    ++s.systemChangeNumber;
    s.processedChangeNumber = from;
    s.devices.swap(devices);
    s.ambiguousNames.swap(ambiguousNames);
    s.visibleNames.swap(visibleNames);
    s.nameIndex.swap(nameIndex);
    s.busDatabase.swap(busDatabase);
    terminalInfoCache::table().swap(cache);
  }
  // The former contents (or the discarded build) go while the lock is held.
  *out = &s;
}

// If acquireSnapshot throws, the object never exists, so the destructor does not unlock a mutex
// that was not taken.
SnapshotLock::SnapshotLock() { acquireSnapshot(&state_); }

SnapshotLock::~SnapshotLock() { state_->stateMutex->unlock(); }

// Taking the lock is the whole refresh: it rebuilds if the counter has moved and otherwise does
// nothing.
void refreshCallback() { SnapshotLock lock; }

// Ambiguous names are kept out of the index, so a miss is looked up among them to tell an
// ambiguous name from an unknown one.
std::string resolveDeviceKey(const std::string& name) {
  const SystemApiState& s = state();
  const std::string folded = zuwlk::foldName(name);
  auto found = s.nameIndex.find(folded);
  if (found != s.nameIndex.end()) return found->second;
  if (s.ambiguousNames.count(folded) != 0) {
    zuerr::throwError(zuerr::errors::kErrorAmbiguous, kUnit.at(kAmbiguousLine));
  }
  zuerr::throwError(zuerr::errors::kStatusDeviceNameNotFound, kUnit.at(kNameNotFoundLine));
}

// The outputs are written only when the id is known.
void splitDeviceKey(const std::string& deviceId, std::string* libraryPath,
                    std::string* deviceName) {
  const SystemApiState& s = state();
  auto found = s.devices.find(deviceId);
  if (found == s.devices.end()) {
    zuerr::throwError(zuerr::errors::kStatusDeviceNameNotFound, kUnit.at(kIdNotFoundLine));
  }
  *libraryPath = found->second.libraryPath;
  *deviceName = found->second.deviceName;
}

// The adaptor is questioned between two separate locks, so other threads can use the snapshot in
// the meantime. An unknown id throws before an adaptor is requested.
void refreshDevice(const std::string& deviceId) {
  std::string libraryPath;
  std::string deviceName;
  uint32_t builtFrom;
  {
    SnapshotLock lock;
    splitDeviceKey(deviceId, &libraryPath, &deviceName);
    builtFrom = lock->processedChangeNumber;
  }
  routingAdaptorWrapper::WrapperPtr wrapper = getAdaptor(libraryPath, deviceName);
  DeviceTerminalInfo information(*wrapper);
  // Taking this lock may itself publish a new snapshot if a change has arrived.
  SnapshotLock lock;
  // A snapshot published meanwhile holds the device already.
  if (lock->processedChangeNumber != builtFrom) return;
  lock->busDatabase.addDeviceTerminals(information);
  information.fillMissingBusNames(lock->busDatabase);
  terminalInfoCache::replaceEntry(deviceId, information);
  // Marks the contents as changed for readers that compare this number. processedChangeNumber
  // stays put, because no notification has been consumed.
  ++lock->systemChangeNumber;
}

namespace testing {

void setRebuildHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(g_rebuildHookMutex);
  g_rebuildHook = std::move(hook);
}

// Needs the mutex that initialize creates. Equal values make the next snapshot return the present
// contents, and different ones force a build.
void setCounters(uint32_t changeCounter, uint32_t processedChangeNumber) {
  SystemApiState& s = state();
  zuorsa::MutexGuard lock(*s.stateMutex);
  s.changeCounter.store(changeCounter);
  s.processedChangeNumber = processedChangeNumber;
}

}  // namespace testing

}  // namespace sysapi
}  // namespace zusarn
