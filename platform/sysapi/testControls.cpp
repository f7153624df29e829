/*
 * Keeps one process-wide set of failure and repeat rules, a count of live objects and a list of
 * notification hubs. The exported functions let a test change the rules, and the functions in the
 * namespace let the library ask for them. Single values are atomics, while one mutex guards the
 * vectors. Hubs are held weakly, so the list does not keep them alive, and they are called only
 * after the mutex is given up.
 */
#include "testControls.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "include/zusysapiTestControls.h"
#include "notificationHub.h"

namespace zusysapi {

namespace {

// With anyDevice set, deviceName stays empty, so comparing both fields tells a rule for any device
// from one for a named device.
struct ReadFailure {
  bool anyDevice;
  std::string deviceName;
  uint32_t propertyId;
  zusys::Result result;
};

// Function-local statics: objects may be created while other libraries'
// constructors run.
struct Controls {
  std::atomic<int32_t> liveObjects{0};
  std::atomic<zusys::Result> instantiationFailure{0};
  std::atomic<zusys::Result> enumerationFailure{0};
  // True while readFailures has entries, so that reads skip the mutex when no rule is set. It is
  // changed under the mutex, together with the vector.
  std::atomic<bool> anyReadFailure{false};
  std::mutex mutex;
  std::vector<ReadFailure> readFailures;
  // device name -> extra copies handed out right after the device.
  std::vector<std::pair<std::string, uint32_t>> itemRepeats;
  std::vector<std::weak_ptr<NotificationHub>> hubs;
};

Controls& controls() {
  // Never destroyed: a framework may be released from a static destructor.
  static Controls* instance = new Controls;
  return *instance;
}

}  // namespace

void liveObjectCreated() noexcept { controls().liveObjects.fetch_add(1); }
void liveObjectDestroyed() noexcept { controls().liveObjects.fetch_sub(1); }

zusys::Result instantiationFailure() noexcept { return controls().instantiationFailure.load(); }
zusys::Result enumerationFailure() noexcept { return controls().enumerationFailure.load(); }

zusys::Result propertyReadFailure(const std::string& deviceName, uint32_t propertyId) noexcept {
  Controls& c = controls();
  if (!c.anyReadFailure.load()) return zusys::kOk;
  std::lock_guard<std::mutex> lock(c.mutex);
  // The first match in order of setting wins: a rule for any device set before one for "D1" also
  // decides D1's reads.
  for (const ReadFailure& failure : c.readFailures) {
    if (failure.propertyId == propertyId &&
        (failure.anyDevice || failure.deviceName == deviceName)) {
      return failure.result;
    }
  }
  return zusys::kOk;
}

void applyItemRepeats(std::vector<DescribedDevice>& devices) {
  Controls& c = controls();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (c.itemRepeats.empty()) return;
  std::vector<DescribedDevice> repeated;
  for (DescribedDevice& device : devices) {
    uint32_t copies = 0;
    for (const auto& repeat : c.itemRepeats) {
      if (repeat.first == device.deviceName) copies = repeat.second;
    }
    // The copies are made while the device is still whole, and the original is then moved in ahead
    // of them. With 2 copies it goes in at end() - 2, giving three equal entries in a row. Moving
    // it first would leave empty values to copy.
    for (uint32_t i = 0; i < copies; ++i) repeated.push_back(device);
    repeated.insert(repeated.end() - copies, std::move(device));
  }
  devices.swap(repeated);
}

void registerHub(const std::shared_ptr<NotificationHub>& hub) {
  Controls& c = controls();
  std::lock_guard<std::mutex> lock(c.mutex);
  // Expired entries are dropped at each registration, so the list does not grow with hubs that are
  // gone.
  c.hubs.erase(std::remove_if(c.hubs.begin(), c.hubs.end(),
                              [](const std::weak_ptr<NotificationHub>& h) { return h.expired(); }),
               c.hubs.end());
  c.hubs.push_back(hub);
}

void unregisterHub(const NotificationHub* hub) noexcept {
  Controls& c = controls();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.hubs.erase(std::remove_if(c.hubs.begin(), c.hubs.end(),
                              [hub](const std::weak_ptr<NotificationHub>& h) {
                                auto live = h.lock();
                                // An expired entry has no pointer left to compare, so it goes as
                                // well.
                                return !live || live.get() == hub;
                              }),
               c.hubs.end());
}

}  // namespace zusysapi

using namespace zusysapi;

extern "C" {

int32_t zusysapi_test_fireNotifications(uint32_t count) try {
  // Strong references are collected under the mutex and used without it. They keep each hub alive
  // through the loop, and a handler that removes itself or ends its framework cannot block on a
  // mutex its own thread holds.
  std::vector<std::shared_ptr<NotificationHub>> hubs;
  {
    Controls& c = controls();
    std::lock_guard<std::mutex> lock(c.mutex);
    for (const auto& weak : c.hubs) {
      if (auto hub = weak.lock()) hubs.push_back(std::move(hub));
    }
  }
  int32_t delivered = 0;
  for (uint32_t i = 0; i < count; ++i) {
    for (const auto& hub : hubs) {
      // Only deliveries that report true count: 3 rounds over two hubs with a handler and one
      // without give 6.
      if (hub->deliver()) ++delivered;
    }
  }
  return delivered;
} catch (const std::bad_alloc&) {
  return 0;
}

void zusysapi_test_failPropertyRead(const char* deviceName, uint32_t propertyId,
                                    int32_t result) try {
  Controls& c = controls();
  std::lock_guard<std::mutex> lock(c.mutex);
  const bool anyDevice = deviceName == nullptr;
  const std::string name = anyDevice ? std::string() : std::string(deviceName);
  auto& rules = c.readFailures;
  // A new rule replaces the one with the same property and target. Rules for any device and for a
  // named one are separate, so clearing one leaves the other.
  rules.erase(std::remove_if(rules.begin(), rules.end(),
                             [&](const ReadFailure& r) {
                               return r.propertyId == propertyId && r.anyDevice == anyDevice &&
                                      r.deviceName == name;
                             }),
              rules.end());
  // A result of 0 or more adds nothing, which makes the call a removal.
  if (result < 0) rules.push_back({anyDevice, name, propertyId, result});
  c.anyReadFailure.store(!rules.empty());
} catch (const std::bad_alloc&) {
  // The rule is not set; the test sees its reads succeed.
}

void zusysapi_test_repeatItem(const char* deviceName, uint32_t extraCopies) try {
  if (deviceName == nullptr) return;
  Controls& c = controls();
  std::lock_guard<std::mutex> lock(c.mutex);
  auto& repeats = c.itemRepeats;
  repeats.erase(std::remove_if(repeats.begin(), repeats.end(),
                               [&](const auto& r) { return r.first == deviceName; }),
                repeats.end());
  // Zero copies only removes the earlier rule; any other number replaces it.
  if (extraCopies > 0) repeats.emplace_back(deviceName, extraCopies);
} catch (const std::bad_alloc&) {
  // The rule is not set; the test sees each item once.
}

void zusysapi_test_failInstantiation(int32_t result) {
  // Anything that is not negative clears the failure.
  controls().instantiationFailure.store(result < 0 ? result : 0);
}

void zusysapi_test_failEnumeration(int32_t result) { controls().enumerationFailure.store(result); }

int32_t zusysapi_test_liveObjects(void) { return controls().liveObjects.load(); }

// The live count and the hubs stay as they are, because objects made earlier may still exist;
// zeroing the count would send it negative when they end.
void zusysapi_test_reset(void) {
  Controls& c = controls();
  c.instantiationFailure.store(0);
  c.enumerationFailure.store(0);
  std::lock_guard<std::mutex> lock(c.mutex);
  c.readFailures.clear();
  c.anyReadFailure.store(false);
  c.itemRepeats.clear();
}
}
