// The framework, the enumerator and the item: the objects the library hands out.
#ifndef ZUSARN_PLATFORM_SYSAPI_SYSAPIOBJECTS_H
#define ZUSARN_PLATFORM_SYSAPI_SYSAPIOBJECTS_H

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fileWatcher.h"
#include "include/zusysapi.h"
#include "notificationHub.h"
#include "refCounted.h"
#include "systemDescription.h"

namespace zusysapi {

using DeviceList = std::vector<DescribedDevice>;

// One device, held as an index into the shared list. Its members do not change after construction,
// so several threads can read properties without a lock.
class Item final : public RefCounted<IqoSysItem, &IID_IqoSysItem> {
 public:
  // The item shares the enumeration's device list, so it outlives the enumerator.
  Item(std::shared_ptr<const DeviceList> devices, size_t index);

  // The slot order comes from IqoSysItem, not from the order of these overrides, but each one must
  // be present or the class stays abstract.
  zusys::Result reserved3() override { return zusys::kNotImplemented; }
  zusys::Result hasProperty(uint32_t id) override;
  zusys::Result reserved5() override { return zusys::kNotImplemented; }
  zusys::Result reserved6() override { return zusys::kNotImplemented; }
  zusys::Result reserved7() override { return zusys::kNotImplemented; }
  zusys::Result reserved8() override { return zusys::kNotImplemented; }
  zusys::Result reserved9() override { return zusys::kNotImplemented; }
  zusys::Result reserved10() override { return zusys::kNotImplemented; }
  zusys::Result reserved11() override { return zusys::kNotImplemented; }
  zusys::Result reserved12() override { return zusys::kNotImplemented; }
  zusys::Result reserved13() override { return zusys::kNotImplemented; }
  zusys::Result reserved14() override { return zusys::kNotImplemented; }
  zusys::Result getBoolProperty(uint32_t id, int32_t* out) override;
  zusys::Result reserved16() override { return zusys::kNotImplemented; }
  zusys::Result getU32Property(uint32_t id, uint32_t* out) override;
  zusys::Result reserved18() override { return zusys::kNotImplemented; }
  zusys::Result reserved19() override { return zusys::kNotImplemented; }
  zusys::Result getStringProperty(uint32_t id, char32_t** out) override;

 private:
  // Valid as long as the item, because devices_ keeps the list alive. The index is not checked
  // here; Enumerator::next creates items only for positions below the list's size.
  const DescribedDevice& device() const { return (*devices_)[index_]; }

  std::shared_ptr<const DeviceList> devices_;
  size_t index_;
};

// A cursor over one loaded list. It moves back only to undo a failed call, so starting over takes
// a new enumeration.
class Enumerator final : public RefCounted<IqoSysEnumerator, &IID_IqoSysEnumerator> {
 public:
  explicit Enumerator(std::shared_ptr<const DeviceList> devices);

  zusys::Result next(uint32_t count, IqoSysItem** items, uint32_t* fetched) override;

 private:
  // Guards position_; devices_ is set by the constructor and only read afterwards.
  std::mutex mutex_;
  std::shared_ptr<const DeviceList> devices_;
  // Index of the next device to hand out; equals the list's size once the enumeration has ended.
  size_t position_ = 0;
};

// Each framework has its own path, hub and watcher, so a handler registered with one does not
// replace that of another.
class Framework final : public RefCounted<IqoSysFramework, &IID_IqoSysFramework> {
 public:
  // descriptionPath: the file read at every enumeration and watched for changes.
  explicit Framework(std::string descriptionPath);
  ~Framework() override;

  zusys::Result enumerate(const char32_t* host, IqoSysEnumerator** out) override;
  zusys::Result reserved4() override { return zusys::kNotImplemented; }
  zusys::Result reserved5() override { return zusys::kNotImplemented; }
  zusys::Result reserved6() override { return zusys::kNotImplemented; }
  zusys::Result reserved7() override { return zusys::kNotImplemented; }
  zusys::Result setNotificationHandler(const char32_t* host, IqoSysNotificationHandler* handler,
                                       uint32_t flags) override;

 private:
  std::string descriptionPath_;
  std::shared_ptr<NotificationHub> hub_;
  // Null when the directory cannot be watched. Being declared last, it would be destroyed before
  // hub_ even without the explicit reset in the destructor.
  std::unique_ptr<FileWatcher> watcher_;
};

// The environment's ZUSYSAPI_SYSTEM_FILE, else its ZUSARN_SIMPXI_SYSTEM, else
// the installed example system, else
// <share directory>/zusarn/systems/pxi-chassis.json.
std::string descriptionPath();

}  // namespace zusysapi

#endif  // ZUSARN_PLATFORM_SYSAPI_SYSAPIOBJECTS_H
