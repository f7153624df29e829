// The daemon's own locks and wake-ups: a recursive priority-inheritance mutex,
// its scope guard, and an auto- or manual-reset event that waits on the
// monotonic clock. Owners embed them and construct them in place; a failed
// construction is reported into the platform status, never thrown.
//
// Header-only: the deliverable's name comes from ZU_COMPONENT, which every
// target that includes this header defines.
#pragma once

#include <pthread.h>
#include <time.h>

#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "status/errorTable.h"
#include "status/platformStatus.h"

namespace zuorsa {

namespace synchronizationLocation {
constexpr const char* kFile = "quarks/synchronization";
constexpr uint64_t kMutexSetUpLine = 655;
constexpr uint64_t kConditionSetUpLine = 1717;
constexpr uint64_t kWaitTimedOutLine = 2215;
constexpr uint64_t kWaitFailedLine = 2231;
constexpr uint64_t kNotSignalledLine = 2248;
constexpr uint64_t kInvalidEventLine = 2190;
}  // namespace synchronizationLocation

namespace synchronizationCode {
constexpr int64_t kSoftwareFault = zuerr::errors::kSoftwareFault.code;
constexpr int64_t kTimedOut = zuerr::errors::kTimedOut.code;
constexpr int64_t kOsFault = zuerr::errors::kZuorsaOsFault.code;
}  // namespace synchronizationCode

namespace detail {

inline void reportSynchronization(nZUORSAS100::tStatus* status, int64_t code, uint64_t line) {
  if (status) status->setCode(code, ZU_COMPONENT, synchronizationLocation::kFile, line);
}

inline bool holdsError(const nZUORSAS100::tStatus* status) { return status && status->code < 0; }

inline void addMilliseconds(timespec* time, uint32_t milliseconds) {
  // 64-bit throughout: 0xFFFFFFFE ms plus an almost full second of
  // nanoseconds must carry, not wrap.
  int64_t nanoseconds =
      static_cast<int64_t>(time->tv_nsec) + static_cast<int64_t>(milliseconds % 1000) * 1000000;
  time->tv_sec +=
      static_cast<time_t>(milliseconds / 1000) + static_cast<time_t>(nanoseconds / 1000000000);
  time->tv_nsec = static_cast<long>(nanoseconds % 1000000000);
}

// The deadline must be read on the clock the condition variable really
// measures, or a timed wait ends at once or decades late.
inline bool deadlineAfter(clockid_t clock, uint32_t milliseconds, timespec* deadline) {
  if (clock_gettime(clock, deadline) != 0) return false;
  addMilliseconds(deadline, milliseconds);
  return true;
}

// Initialises `condition` to measure on `wanted`; when the attributes refuse
// that clock it falls back to the default attributes. `*used` names the clock
// the condition variable measures on either way. Returns the pthread result.
inline int initConditionVariable(pthread_cond_t* condition, clockid_t wanted, clockid_t* used) {
  pthread_condattr_t attributes;
  if (pthread_condattr_init(&attributes) == 0) {
    if (pthread_condattr_setclock(&attributes, wanted) == 0) {
      int result = pthread_cond_init(condition, &attributes);
      pthread_condattr_destroy(&attributes);
      if (result == 0) *used = wanted;
      return result;
    }
    pthread_condattr_destroy(&attributes);
  }
  int result = pthread_cond_init(condition, nullptr);
  if (result == 0) *used = CLOCK_REALTIME;
  return result;
}

}  // namespace detail

class Event;

// Recursive, with priority inheritance. Lock it through MutexGuard.
class Mutex {
 public:
  explicit Mutex(nZUORSAS100::tStatus* status) {
    std::memset(&mutex_, 0, sizeof(mutex_));
    if (detail::holdsError(status)) return;
    pthread_mutexattr_t attributes;
    bool ok = prepareAttributes(&attributes) == 0;
    if (ok) {
      ok = pthread_mutex_init(&mutex_, &attributes) == 0;
      pthread_mutexattr_destroy(&attributes);
    }
    if (!ok) {
      std::memset(&mutex_, 0, sizeof(mutex_));
      detail::reportSynchronization(status, synchronizationCode::kSoftwareFault,
                                    synchronizationLocation::kMutexSetUpLine);
      return;
    }
    initialised_ = true;
  }

  ~Mutex() {
    if (!initialised_) return;
    pthread_mutex_destroy(&mutex_);
    std::memset(&mutex_, 0, sizeof(mutex_));
    initialised_ = false;
  }

  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() {
    assert(initialised_ && "lock of a mutex whose construction failed");
    int result = pthread_mutex_lock(&mutex_);
    assert(result == 0 && "pthread_mutex_lock failed");
    (void)result;
  }

  void unlock() {
    int result = pthread_mutex_unlock(&mutex_);
    assert(result == 0 && "pthread_mutex_unlock failed");
    (void)result;
  }

  bool isInitialised() const { return initialised_; }

  // Initialises `attributes` as every Mutex uses them; on success the caller
  // destroys them. Whether the kernel grants priority inheritance is not
  // checked: the mutex is still correct without it.
  static int prepareAttributes(pthread_mutexattr_t* attributes) {
    int result = pthread_mutexattr_init(attributes);
    if (result != 0) return result;
    result = pthread_mutexattr_settype(attributes, PTHREAD_MUTEX_RECURSIVE);
    if (result != 0) {
      pthread_mutexattr_destroy(attributes);
      return result;
    }
    pthread_mutexattr_setprotocol(attributes, PTHREAD_PRIO_INHERIT);
    return 0;
  }

 private:
  friend class Event;

  pthread_mutex_t mutex_;
  bool initialised_ = false;
};

class MutexGuard {
 public:
  explicit MutexGuard(Mutex& mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexGuard() { mutex_.unlock(); }

  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;

 private:
  Mutex& mutex_;
};

class Event {
 public:
  static constexpr uint32_t kInfinite = 0xFFFFFFFF;

  Event(nZUORSAS100::tStatus* status, bool autoReset, bool initiallySignalled) : guard_(status) {
    std::memset(&condition_, 0, sizeof(condition_));
    if (detail::holdsError(status)) return;
    if (detail::initConditionVariable(&condition_, CLOCK_MONOTONIC, &clock_) != 0) {
      std::memset(&condition_, 0, sizeof(condition_));
      detail::reportSynchronization(status, synchronizationCode::kOsFault,
                                    synchronizationLocation::kConditionSetUpLine);
      return;
    }
    autoReset_ = autoReset;
    signalled_ = initiallySignalled;
    valid_ = true;
  }

  ~Event() {
    if (!valid_) return;
    pthread_cond_destroy(&condition_);
    valid_ = false;
  }

  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  bool isValid() const { return valid_; }

  // An event whose construction failed has no waiters to wake.
  void set() {
    if (!valid_) return;
    MutexGuard lock(guard_);
    signalled_ = true;
    if (autoReset_) {
      pthread_cond_signal(&condition_);
    } else {
      pthread_cond_broadcast(&condition_);
    }
  }

  // Waits up to `milliseconds` (0 only tests, kInfinite has no limit) and
  // consumes the signal of an auto-reset event. True when it was signalled;
  // otherwise the reason is recorded in `status`.
  bool wait(uint32_t milliseconds, nZUORSAS100::tStatus* status) {
    if (!valid_) {
      detail::reportSynchronization(status, synchronizationCode::kSoftwareFault,
                                    synchronizationLocation::kInvalidEventLine);
      return false;
    }
    MutexGuard lock(guard_);
    if (signalled_) return consume();
    if (milliseconds == 0) {
      detail::reportSynchronization(status, synchronizationCode::kTimedOut,
                                    synchronizationLocation::kNotSignalledLine);
      return false;
    }
    if (milliseconds == kInfinite) {
      while (!signalled_) {
        int result = pthread_cond_wait(&condition_, &guard_.mutex_);
        if (result != 0) return waitFailed(status);
      }
      return consume();
    }
    timespec deadline;
    if (!detail::deadlineAfter(clock_, milliseconds, &deadline)) return waitFailed(status);
    while (!signalled_) {
      int result = pthread_cond_timedwait(&condition_, &guard_.mutex_, &deadline);
      if (result == ETIMEDOUT) {
        if (signalled_) break;
        detail::reportSynchronization(status, synchronizationCode::kTimedOut,
                                      synchronizationLocation::kWaitTimedOutLine);
        return false;
      }
      if (result != 0) return waitFailed(status);
    }
    return consume();
  }

 private:
  bool consume() {
    if (autoReset_) signalled_ = false;
    return true;
  }

  static bool waitFailed(nZUORSAS100::tStatus* status) {
    detail::reportSynchronization(status, synchronizationCode::kOsFault,
                                  synchronizationLocation::kWaitFailedLine);
    return false;
  }

  pthread_cond_t condition_;
  Mutex guard_;
  clockid_t clock_ = CLOCK_MONOTONIC;
  bool autoReset_ = false;
  bool signalled_ = false;
  bool valid_ = false;
};

}  // namespace zuorsa
