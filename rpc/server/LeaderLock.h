#pragma once

// The leader mutex of a worker. A thread that finds the lead taken while the
// leader is serving a task (not waiting for readiness) spins for a bounded
// time, so that the hand-off at the end of a call's read goes to a thread
// that is already awake instead of one that must be woken and scheduled.
// The other followers sleep; a release wakes one of them only when nobody
// spins and no woken one is still on its way (as a plain mutex does), so no
// follower is woken just to find another awake follower ahead of it. Lock
// order: see TConcurrentServer.h.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace apache {
namespace thrift {
namespace concurrency {

class LeaderLock {
 public:
  // spinLimit: the longest a follower spins before it sleeps; zero: never.
  explicit LeaderLock(std::chrono::nanoseconds spinLimit = std::chrono::nanoseconds::zero());
  LeaderLock(const LeaderLock&) = delete;
  LeaderLock& operator=(const LeaderLock&) = delete;

  void lock();
  bool trylock();
  void unlock();

  // The holder is about to wait for readiness, which may last: followers
  // stop spinning and sleep. endWait once the wait has returned.
  void beginWait();
  void endWait();

  struct Counts {
    // Acquired by a spinning follower, without sleeping.
    uint64_t spun = 0;
    // Followers that went to sleep, and releases that woke one.
    uint64_t sleeps = 0;
    uint64_t wakes = 0;
  };
  Counts counts() const;
  // For tests: followers spinning or asleep right now.
  int spinners() const { return static_cast<int>(spinners_.load()); }
  int sleepers() const { return sleepers_.load(); }
  // For tests: runs in unlock between seeing a spinner and letting the lock
  // go, the moment at which the spinner may give up. Set while no other
  // thread uses the lock.
  void setHandOffHook(std::function<void()> hook) { handOffHook_ = std::move(hook); }

 private:
  bool holderWaits() const { return holderWaits_.load(std::memory_order_relaxed); }
  // marked: the caller has slept, so the lock it takes keeps the sleepers'
  // mark.
  bool acquire(bool marked);
  // True when it took the lock. Tries at least once, spinning or not.
  bool spin(bool marked);
  // True when it took the lock instead of sleeping; sleeps once at most.
  bool sleepOnce(bool& slept);

  // Touched on every hand-off; the counters, off the fast paths, live apart.
  alignas(64) std::atomic<uint32_t> word_{0};
  std::atomic<uint32_t> spinners_{0};
  std::atomic<bool> holderWaits_{false};
  const int64_t spinLimitNs_;
  alignas(64) std::atomic<uint64_t> spun_{0};
  std::atomic<uint64_t> sleeps_{0};
  std::atomic<uint64_t> wakes_{0};
  std::atomic<int32_t> sleepers_{0};
  std::function<void()> handOffHook_;
};

}  // namespace concurrency
}  // namespace thrift
}  // namespace apache
