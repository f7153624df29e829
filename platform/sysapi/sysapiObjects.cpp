#include "sysapiObjects.h"

#include <cstdlib>
#include <new>
#include <utility>

#include "paths/stdpath_util.h"
#include "simsystem/defaultSystem.h"
#include "status/status.h"
#include "sysapiString.h"

namespace zusysapi {

namespace {

constexpr char kSystemFileVariable[] = "ZUSYSAPI_SYSTEM_FILE";
// The simulated adaptor's own variable and default, so that by default both
// serve one file.
constexpr char kSimulatedSystemVariable[] = "ZUSARN_SIMPXI_SYSTEM";

// The outcome of a lookup; kind tells which of text, flag and number holds the value. text points
// into the device's own string, so it is valid only while the device list lives.
struct Property {
  enum class Kind { String, Bool, U32 };
  Kind kind = Kind::String;
  const std::string* text = nullptr;
  bool flag = false;
  uint32_t number = 0;
};

Property textProperty(const std::string& text) {
  Property property;
  property.text = &text;
  return property;
}

Property countProperty(size_t count) {
  Property property;
  property.kind = Property::Kind::U32;
  property.number = static_cast<uint32_t>(count);
  return property;
}

// A per-bus id: base + index for an index below the list's size.
bool busProperty(uint32_t id, uint32_t base, const std::vector<DescribedBus>& buses, bool wantName,
                 Property& out) {
  // Testing the range first keeps the subtraction from wrapping. With base 0x16005000, id
  // 0x16005002 gives index 2 and needs at least three buses, while 0x16006000 is already outside
  // and left to the type range.
  if (id < base || id >= base + zusys::kMaximumBusCount) return false;
  const uint32_t index = id - base;
  if (index >= buses.size()) return false;
  out = textProperty(wantName ? buses[index].name : buses[index].type);
  return true;
}

// Returns false when the device lacks the property. An unset optional name counts as absent, not
// as an empty string, whereas a bus count is present even when it is 0.
bool findProperty(const DescribedDevice& device, uint32_t id, Property& out) {
  switch (id) {
    case zusys::kPropertyAdaptorLibraryPath:
      out = textProperty(device.adaptorLibraryPath);
      return true;
    case zusys::kPropertyDeviceName:
      out = textProperty(device.deviceName);
      return true;
    case zusys::kPropertyIsPrivate:
      out.kind = Property::Kind::Bool;
      out.flag = device.isPrivate;
      return true;
    case zusys::kPropertyUserVisibleName:
      if (!device.hasUserVisibleName) return false;
      out = textProperty(device.userVisibleName);
      return true;
    case zusys::kPropertySecondName:
      if (!device.hasSecondName) return false;
      out = textProperty(device.secondName);
      return true;
    case zusys::kPropertyConnectedBusCount:
      out = countProperty(device.connectedBuses.size());
      return true;
    case zusys::kPropertyProvidedBusCount:
      out = countProperty(device.providedBuses.size());
      return true;
    default:
      // The bases lie at least kMaximumBusCount apart, so no id fits two of these ranges and the
      // order of the tests is free.
      return busProperty(id, zusys::kPropertyConnectedBusName, device.connectedBuses, true, out) ||
             busProperty(id, zusys::kPropertyConnectedBusType, device.connectedBuses, false, out) ||
             busProperty(id, zusys::kPropertyProvidedBusName, device.providedBuses, true, out) ||
             busProperty(id, zusys::kPropertyProvidedBusType, device.providedBuses, false, out);
  }
}

// 0 and the property, or the failure the read answers.
zusys::Result lookUp(const DescribedDevice& device, uint32_t id, Property::Kind kind,
                     Property& out) {
  // The failure rule is asked first, so it wins even over a missing property or a wrong type.
  // hasProperty bypasses this function and still finds the property.
  if (const zusys::Result failure = propertyReadFailure(device.deviceName, id)) return failure;
  if (!findProperty(device, id, out)) return zusys::kPropertyNotFound;
  if (out.kind != kind) return zusys::kPropertyTypeMismatch;
  return zusys::kOk;
}

// Ignores ASCII case. A shorter host already differs at its terminator, so nothing behind it is
// read; "localhost2" passes the loop and fails the final test.
bool isLocalhost(const char32_t* host) {
  static constexpr char32_t kLocalhost[] = U"localhost";
  size_t i = 0;
  for (; kLocalhost[i] != U'\0'; ++i) {
    char32_t c = host[i];
    if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
    if (c != kLocalhost[i]) return false;
  }
  return host[i] == U'\0';
}

}  // namespace

Item::Item(std::shared_ptr<const DeviceList> devices, size_t index)
    : devices_(std::move(devices)), index_(index) {}

zusys::Result Item::hasProperty(uint32_t id) {
  Property ignored;
  return findProperty(device(), id, ignored) ? zusys::kOk : zusys::kFalse;
}

zusys::Result Item::getBoolProperty(uint32_t id, int32_t* out) {
  if (out == nullptr) return zusys::kPointer;
  Property property;
  const zusys::Result result = lookUp(device(), id, Property::Kind::Bool, property);
  if (result == zusys::kOk) *out = property.flag ? 1 : 0;
  return result;
}

zusys::Result Item::getU32Property(uint32_t id, uint32_t* out) {
  if (out == nullptr) return zusys::kPointer;
  Property property;
  const zusys::Result result = lookUp(device(), id, Property::Kind::U32, property);
  if (result == zusys::kOk) *out = property.number;
  return result;
}

// Copies the text into a new string that belongs to the caller, who may keep it after releasing
// the item.
zusys::Result Item::getStringProperty(uint32_t id, char32_t** out) {
  if (out == nullptr) return zusys::kPointer;
  *out = nullptr;
  Property property;
  const zusys::Result result = lookUp(device(), id, Property::Kind::String, property);
  if (result != zusys::kOk) return result;
  *out = newSysapiString(*property.text);
  return *out != nullptr ? zusys::kOk : zusys::kOutOfMemory;
}

Enumerator::Enumerator(std::shared_ptr<const DeviceList> devices) : devices_(std::move(devices)) {}

// With three devices and a count of 2, the first call answers kOk with two items, the second
// kFalse with one item and a null, and further calls kFalse with nulls only.
zusys::Result Enumerator::next(uint32_t count, IqoSysItem** items, uint32_t* fetched) {
  if (fetched != nullptr) *fetched = 0;
  if (count == 0) return zusys::kOk;
  if (items == nullptr) return zusys::kPointer;
  if (fetched == nullptr && count != 1) return zusys::kInvalidArgument;
  // Held for the whole call, so that threads sharing the enumerator get no position twice and each
  // call's items are consecutive.
  std::lock_guard<std::mutex> lock(mutex_);
  uint32_t handed = 0;
  zusys::Result result = zusys::kOk;
  while (handed < count) {
    if (position_ >= devices_->size()) {
      result = zusys::kFalse;
      break;
    }
    Item* item = new (std::nothrow) Item(devices_, position_);
    if (item == nullptr) {
      result = zusys::kOutOfMemory;
      break;
    }
    item->AddRef();
    items[handed++] = item;
    ++position_;
  }
  if (result == zusys::kOutOfMemory) {
    // All or nothing, so that a failed call leaves no references behind.
    position_ -= handed;
    while (handed > 0) items[--handed]->Release();
  }
  // After a rollback handed is 0, so this also clears the pointers to items just released.
  for (uint32_t i = handed; i < count; ++i) items[i] = nullptr;
  if (fetched != nullptr) *fetched = handed;
  return result;
}

Framework::Framework(std::string descriptionPath)
    : descriptionPath_(std::move(descriptionPath)), hub_(std::make_shared<NotificationHub>()) {
  registerHub(hub_);
  // A constructor that throws does not run ~Framework, so the hub has to be unregistered here. A
  // null watcher is no error; the file is then merely not followed.
  try {
    watcher_ = FileWatcher::start(descriptionPath_, hub_);
  } catch (...) {
    unregisterHub(hub_.get());
    throw;
  }
}

Framework::~Framework() {
  // The watcher first, so that nothing delivers while the handler goes.
  watcher_.reset();
  unregisterHub(hub_.get());
  // exchange waits for calls still running on other threads, unless this thread is itself inside
  // one, and gives back the hub's reference.
  if (IqoSysNotificationHandler* previous = hub_->exchange(nullptr)) previous->Release();
}

zusys::Result Framework::enumerate(const char32_t* host, IqoSysEnumerator** out) {
  if (out == nullptr) return zusys::kPointer;
  *out = nullptr;
  if (host == nullptr) return zusys::kPointer;
  if (!isLocalhost(host)) return zusys::kUnknownHost;
  if (const zusys::Result failure = enumerationFailure()) return failure;
  try {
    auto devices = std::make_shared<DeviceList>(loadDescription(descriptionPath_).devices);
    // Done while the list still belongs to this call alone; from the Enumerator on it is shared
    // and constant.
    applyItemRepeats(*devices);
    if (devices->empty()) return zusys::kFalse;
    auto* enumerator = new Enumerator(std::move(devices));
    enumerator->AddRef();
    *out = enumerator;
    return zusys::kOk;
  } catch (const std::bad_alloc&) {
    return zusys::kOutOfMemory;
  }
}

zusys::Result Framework::setNotificationHandler(const char32_t* host,
                                                IqoSysNotificationHandler* handler,
                                                uint32_t flags) {
  if (host == nullptr) return zusys::kPointer;
  if (!isLocalhost(host)) return zusys::kUnknownHost;
  if (flags != 0) return zusys::kInvalidArgument;
  // Taken before the exchange, since another thread may notify the handler as soon as the hub has
  // it. Registering the same handler again therefore never drops its count to 0 in between.
  if (handler != nullptr) handler->AddRef();
  if (IqoSysNotificationHandler* previous = hub_->exchange(handler)) previous->Release();
  return zusys::kOk;
}

std::string descriptionPath() {
  for (const char* variable : {kSystemFileVariable, kSimulatedSystemVariable}) {
    const char* configured = std::getenv(variable);
    if (configured != nullptr && configured[0] != '\0') return configured;
  }
  std::string share;
  zuerr::Status status{0, 0, zuerr_defaultReallocate, nullptr};
  zudorn_sharedDir(share, &status);
  const bool failed = status.code < 0;
  status.reallocate(&status, 0);
  if (failed) share = zudorn::kDefaultSharedDir;
  return zusarn::simsystem::defaultSystemPath(share);
}

}  // namespace zusysapi

using zusysapi::Framework;

extern "C" {

zusys::Result zusysInstantiateFramework(IqoSysFramework** framework) {
  if (framework == nullptr) return zusys::kPointer;
  *framework = nullptr;
  const zusys::Result failure = zusysapi::instantiationFailure();
  if (failure < 0) return failure;
  // Keeps exceptions from crossing the C interface. The caller's pointer is set only after AddRef,
  // so it stays null on every failure here.
  try {
    auto* created = new Framework(zusysapi::descriptionPath());
    created->AddRef();
    *framework = created;
    return zusys::kOk;
  } catch (const std::bad_alloc&) {
    return zusys::kOutOfMemory;
  } catch (...) {
    return zusys::kFail;
  }
}
}
