#include "NotificationBatchingThread.h"

#include <time.h>

#include "status/exception.h"

namespace zusarn {

uint32_t millisecondClock() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t milliseconds =
      static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(milliseconds);
}

NotificationBatchingThread::NotificationBatchingThread(Callback callback,
                                                       uint32_t delayMilliseconds, Clock clock)
    : setUp_(nZUORSAS100::makePlatformStatus()),
      stateMutex_(&setUp_),
      wakeEvent_(&setUp_, true, false),
      callback_(std::move(callback)),
      clock_(clock),
      delay_(delayMilliseconds) {
  deadline_ = clock_() + delay_;
  zuerr::throwIfFailed(setUp_);
  thread_.start(&setUp_, &NotificationBatchingThread::threadEntry, this, kThreadName);
  zuerr::throwIfFailed(setUp_);
}

NotificationBatchingThread::~NotificationBatchingThread() {
  {
    zuorsa::MutexGuard lock(stateMutex_);
    state_ = kStopped;
  }
  wakeEvent_.set();
  thread_.join();
}

void NotificationBatchingThread::notify() {
  {
    zuorsa::MutexGuard lock(stateMutex_);
    if (state_ == kStopped) return;
    state_ = kArmed;
    deadline_ = clock_() + delay_;
  }
  wakeEvent_.set();
}

void NotificationBatchingThread::threadEntry(void* self) {
  static_cast<NotificationBatchingThread*>(self)->run();
}

uint32_t NotificationBatchingThread::remainingTime() const {
  // Signed difference: a plain comparison would take a deadline just past
  // the clock's wrap for one 49 days away.
  int32_t remaining = static_cast<int32_t>(deadline_ - clock_());
  return remaining > 0 ? static_cast<uint32_t>(remaining) : 0;
}

void NotificationBatchingThread::runCallback() noexcept {
  try {
    callback_();
  } catch (...) {
  }
}

void NotificationBatchingThread::run() {
  uint32_t timeout;
  {
    zuorsa::MutexGuard lock(stateMutex_);
    timeout = remainingTime();
  }
  for (;;) {
    // An elapsed time-out is the normal way out of the wait.
    nZUORSAS100::tStatus waitStatus = nZUORSAS100::makePlatformStatus();
    wakeEvent_.wait(timeout, &waitStatus);

    bool runNow = false;
    {
      zuorsa::MutexGuard lock(stateMutex_);
      switch (state_) {
        case kStopped:
          return;
        case kArmed:
          state_ = kWaiting;
          timeout = remainingTime();
          break;
        case kWaiting:
          // notify() sets the event after releasing the state mutex, so a
          // wake-up can be the stale signal of a notification already seen
          // as armed: only a deadline that really passed ends the burst.
          timeout = remainingTime();
          if (timeout == 0) {
            state_ = kIdle;
            runNow = true;
          }
          break;
        case kIdle:
          timeout = zuorsa::Event::kInfinite;
          break;
        default:
          break;
      }
    }
    if (runNow) {
      runCallback();
      timeout = zuorsa::Event::kInfinite;
    }
  }
}

}  // namespace zusarn
