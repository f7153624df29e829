// Turns a burst of change notifications into one run of a callback: every
// notification pushes the deadline out by a fixed delay, and the thread runs
// the callback once the deadline passes without a further notification.
// Between bursts it sleeps without a time-out. Even without any notification
// the callback runs once, `delay` after construction.
//
// Lock order: daemon/lockOrder.h; the state mutex is never held while the
// callback runs.
#pragma once

#include <cstdint>
#include <functional>

#include "quarks/synchronization.h"
#include "quarks/thread.h"
#include "status/platformStatus.h"

namespace zusarn {

// The monotonic clock in milliseconds, cut to 32 bits: it wraps every 49.7
// days, so deadlines are only ever compared by signed difference.
uint32_t millisecondClock();

class NotificationBatchingThread {
 public:
  using Callback = std::function<void()>;
  using Clock = uint32_t (*)();

  static constexpr const char* kThreadName = "zusarn NotificationBatchingThread";

  enum State : int32_t { kStopped = 0, kArmed = 1, kWaiting = 2, kIdle = 3 };

  // Starts the thread. The failure of the mutex, the event or the thread is
  // thrown as zuerr::Exception with its platform status. `clock` exists so
  // that tests can put the clock near its wrap.
  NotificationBatchingThread(Callback callback, uint32_t delayMilliseconds,
                             Clock clock = &millisecondClock);
  // Stops the thread and waits for it; a callback in progress finishes
  // first. Must not run on the batching thread itself (from the callback).
  ~NotificationBatchingThread();

  NotificationBatchingThread(const NotificationBatchingThread&) = delete;
  NotificationBatchingThread& operator=(const NotificationBatchingThread&) = delete;

  // Any thread. Ignored once destruction has begun.
  void notify();

 private:
  static void threadEntry(void* self);
  void run();
  // Locked.
  uint32_t remainingTime() const;
  // A callback that throws must not end the thread: the next query rebuilds
  // on its own, so the failure is dropped.
  void runCallback() noexcept;

  nZUORSAS100::tStatus setUp_;
  zuorsa::Mutex stateMutex_;
  zuorsa::Event wakeEvent_;
  Callback callback_;
  Clock clock_;
  int32_t state_ = kWaiting;
  uint32_t delay_;
  uint32_t deadline_ = 0;
  zuorsa::Thread thread_;
};

}  // namespace zusarn
