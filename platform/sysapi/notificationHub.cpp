#include "notificationHub.h"

#include <algorithm>
#include <new>

namespace zusysapi {

namespace {

constexpr char32_t kLocalhost[] = U"localhost";

// The notifications the current thread is inside, innermost first.
struct DeliveryFrame {
  const NotificationHub* hub;
  DeliveryFrame* outer;
};
thread_local DeliveryFrame* t_innermostDelivery = nullptr;

}  // namespace

bool NotificationHub::insideNotification() const noexcept {
  for (const DeliveryFrame* frame = t_innermostDelivery; frame; frame = frame->outer) {
    if (frame->hub == this) return true;
  }
  return false;
}

uint32_t& NotificationHub::runningCount(IqoSysNotificationHandler* handler) {
  for (auto& entry : running_) {
    if (entry.first == handler) return entry.second;
  }
  running_.emplace_back(handler, 0);
  return running_.back().second;
}

uint32_t NotificationHub::runningCalls(IqoSysNotificationHandler* handler) const noexcept {
  for (const auto& entry : running_) {
    if (entry.first == handler) return entry.second;
  }
  return 0;
}

bool NotificationHub::deliver() noexcept {
  IqoSysNotificationHandler* handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (handler_ == nullptr) return false;
    handler = handler_;
    try {
      ++runningCount(handler);
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  // Our own reference: the handler may be removed, and its last other
  // reference dropped, from inside its own notification.
  handler->AddRef();
  DeliveryFrame frame{this, t_innermostDelivery};
  t_innermostDelivery = &frame;
  try {
    handler->notify(kLocalhost, 0, nullptr);
  } catch (...) {
    // A handler has no business throwing into its caller; the delivery still
    // has to end, or removal would wait for it forever.
  }
  t_innermostDelivery = frame.outer;
  handler->Release();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto entry = std::find_if(running_.begin(), running_.end(),
                              [handler](const auto& e) { return e.first == handler; });
    if (--entry->second == 0) running_.erase(entry);
  }
  callEnded_.notify_all();
  return true;
}

IqoSysNotificationHandler* NotificationHub::exchange(IqoSysNotificationHandler* handler) noexcept {
  const bool mayWait = !insideNotification();
  std::unique_lock<std::mutex> lock(mutex_);
  IqoSysNotificationHandler* previous = handler_;
  handler_ = handler;
  if (previous != nullptr && previous != handler && mayWait) {
    callEnded_.wait(lock, [&] { return runningCalls(previous) == 0; });
  }
  return previous;
}

}  // namespace zusysapi
