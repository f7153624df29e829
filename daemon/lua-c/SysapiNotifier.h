// The handler object that device discovery registers with the
// system-configuration library. Its work is a hook that discovery installs,
// so this layer never reaches up into discovery.
//
// Lock order: daemon/lockOrder.h; the notifier's own mutex is never held
// while the hook runs.
#pragma once

#include <condition_variable>
#include <functional>

#include "comRuntime.h"
#include "quarks/synchronization.h"
#include "status/platformStatus.h"

namespace zusarn {
namespace sysapi {

class SysapiNotifier : public virtual CZUComObjectRootEx<CZUComMultiThreadModelNoCS>,
                       public virtual IqoSysNotificationHandler {
 public:
  using Hook = std::function<void()>;

  static const ComInterfaceEntry* interfaceMap();

  // Slot 3, called on any of the library's threads. Runs the hook, if any,
  // and returns 0 whatever the hook does; the arguments carry nothing.
  zusys::Result notify(const char32_t* host, uint32_t changeKind, void* reserved) override;

  // Installs a hook, or with an empty one removes it. Returns once no call
  // of the previous hook is running; from then on no call of it begins.
  // Notifications that arrive meanwhile wait and then go to the new hook.
  // Must not be called from inside the hook. The hook may run on several
  // threads at once.
  void setNotifyHook(Hook hook);

 protected:
  // Throws the platform status as zuerr::Exception when the mutex cannot be
  // created.
  SysapiNotifier();
  virtual ~SysapiNotifier();

 private:
  nZUORSAS100::tStatus setUp_;
  zuorsa::Mutex mutex_;
  std::condition_variable_any stateChanged_;
  Hook hook_;
  int running_ = 0;
  bool changing_ = false;
};

}  // namespace sysapi
}  // namespace zusarn
