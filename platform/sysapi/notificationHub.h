// The registered notification handler of one framework and the calls into it.
//
// Replacing or removing the handler waits until no notification of the
// previous handler is running, so that the caller may destroy what the
// handler uses once the call returns. A thread that is inside one of the
// hub's notifications does not wait: it would wait for itself, or for another
// thread doing the same.
#ifndef ZUSARN_PLATFORM_SYSAPI_NOTIFICATIONHUB_H
#define ZUSARN_PLATFORM_SYSAPI_NOTIFICATIONHUB_H

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "include/zusysapi.h"

namespace zusysapi {

class NotificationHub {
 public:
  NotificationHub() = default;
  NotificationHub(const NotificationHub&) = delete;
  NotificationHub& operator=(const NotificationHub&) = delete;

  // Calls the handler once on the calling thread; false when none is registered.
  bool deliver() noexcept;

  // handler arrives with the reference the hub keeps. Returns the previous
  // handler with the reference the caller now releases, outside any lock.
  IqoSysNotificationHandler* exchange(IqoSysNotificationHandler* handler) noexcept;

 private:
  bool insideNotification() const noexcept;
  uint32_t& runningCount(IqoSysNotificationHandler* handler);
  uint32_t runningCalls(IqoSysNotificationHandler* handler) const noexcept;

  std::mutex mutex_;
  std::condition_variable callEnded_;
  IqoSysNotificationHandler* handler_ = nullptr;
  // Notifications in progress per handler; a replaced handler can still be in here.
  std::vector<std::pair<IqoSysNotificationHandler*, uint32_t>> running_;
};

}  // namespace zusysapi

#endif  // ZUSARN_PLATFORM_SYSAPI_NOTIFICATIONHUB_H
