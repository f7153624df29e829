#include "SysapiNotifier.h"

#include <mutex>

#include "status/exception.h"

namespace zusarn {
namespace sysapi {

namespace {

const ComInterfaceEntry kInterfaceMap[] = {
    {&IID_IqoSysNotificationHandler, 0, ComInterfaceEntry::Kind::Simple, nullptr},
    {nullptr, 0, ComInterfaceEntry::Kind::End, nullptr},
};

}  // namespace

const ComInterfaceEntry* SysapiNotifier::interfaceMap() { return kInterfaceMap; }

SysapiNotifier::SysapiNotifier() : setUp_(nZUORSAS100::makePlatformStatus()), mutex_(&setUp_) {
  zuerr::throwIfFailed(setUp_);
}

SysapiNotifier::~SysapiNotifier() = default;

zusys::Result SysapiNotifier::notify(const char32_t*, uint32_t, void*) {
  {
    std::unique_lock<zuorsa::Mutex> lock(mutex_);
    // A notification that arrives while the hook changes goes to the new one.
    stateChanged_.wait(lock, [this] { return !changing_; });
    if (!hook_) return zusys::kOk;
    ++running_;
  }
  // No exception may reach the library's thread.
  try {
    hook_();
  } catch (...) {
  }
  std::lock_guard<zuorsa::Mutex> lock(mutex_);
  if (--running_ == 0) stateChanged_.notify_all();
  return zusys::kOk;
}

void SysapiNotifier::setNotifyHook(Hook hook) {
  Hook previous;
  {
    std::unique_lock<zuorsa::Mutex> lock(mutex_);
    stateChanged_.wait(lock, [this] { return !changing_; });
    // Held back from here on, new calls cannot keep the count up forever.
    changing_ = true;
    stateChanged_.wait(lock, [this] { return running_ == 0; });
    // hook_ is read without the lock while a call runs, so it changes only
    // while none does.
    previous.swap(hook_);
    hook_ = std::move(hook);
    changing_ = false;
    stateChanged_.notify_all();
  }
  // The old hook's captures are destroyed without the lock.
}

}  // namespace sysapi
}  // namespace zusarn
