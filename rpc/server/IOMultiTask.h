#pragma once

// A worker of the concurrent server: a set of pollable tasks served by the
// threads of one pool in a leader/follower scheme. The thread that holds the
// leader mutex polls; the others wait for it. Only the leader changes the task
// set, through the controller's queue. Lock order: see TConcurrentServer.h.

#include <poll.h>
#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <thrift/concurrency/Mutex.h>
#include <thrift/concurrency/Thread.h>

#include "server/LeaderLock.h"
#include "server/SingleTaskThreadPool.h"

namespace apache {
namespace thrift {
namespace concurrency {

// The leader lock of one pool thread. Whoever unlocks it early clears locked;
// whatever is still locked at the end is unlocked by the destructor.
class UniqueGuard {
 public:
  enum Adopt { kAdopt };
  explicit UniqueGuard(LeaderLock& lock) : lock_(&lock), locked_(true) { lock.lock(); }
  // Of a lock the caller has taken already.
  UniqueGuard(LeaderLock& lock, Adopt) : lock_(&lock), locked_(true) {}
  ~UniqueGuard() { unlock(); }
  UniqueGuard(const UniqueGuard&) = delete;
  UniqueGuard& operator=(const UniqueGuard&) = delete;

  void unlock() {
    if (locked_) {
      locked_ = false;
      lock_->unlock();
    }
  }
  bool locked() const { return locked_; }

 private:
  LeaderLock* lock_;
  bool locked_;
};

}  // namespace concurrency

namespace server {

using concurrency::UniqueGuard;

class IOTask {
 public:
  virtual ~IOTask() = default;
  // The descriptor polled for input.
  virtual int getFD() = 0;
  // Called on the leader with the leader lock held; may unlock it early.
  virtual void handle(UniqueGuard& guard) = 0;
  // True when the task can make progress without waiting for its descriptor.
  virtual bool hasBufferedData() = 0;
};

struct TSocketPollPolicy {
  static void setPollFd(pollfd& entry, int fd) {
    entry.fd = fd;
    entry.events = POLLIN;
    entry.revents = 0;
  }
};

struct SelectPolicy {
  // Index of the first ready entry, -1 on time-out. An entry that reports
  // only an error or hang-up counts as ready, so its task learns of it.
  static int wait_for_multiple(pollfd* set, size_t count, int timeoutMs);
  // Appends the index of every ready entry of an answered set, in turn from
  // the one after `after`, so that no descriptor leads by its place.
  static void collectReady(const pollfd* set, size_t count, size_t after, std::vector<size_t>& out);
};

// Wakes the leader out of poll. Both ends are non-blocking: a full pipe is
// already readable, so a lost byte never loses a wake-up.
class TNotifier {
 public:
  TNotifier();
  ~TNotifier();
  TNotifier(const TNotifier&) = delete;
  TNotifier& operator=(const TNotifier&) = delete;

  void notify();
  void clear();
  int readFD() const { return fds_[0]; }

 private:
  int fds_[2];
};

class IOMultiTask;

class IOTaskController : public IOTask {
 public:
  using Callable = std::function<void(UniqueGuard&)>;

  explicit IOTaskController(uint64_t taskCount);

  int getFD() override { return notifier_.readFD(); }
  void handle(UniqueGuard& guard) override;
  bool hasBufferedData() override { return false; }

  // Queues callable for the next leader and adds delta to the task count;
  // once closed, drops it.
  void post(Callable callable, int64_t countDelta = 0);
  // As post with +1, unless the task count is already above limit.
  bool postIfRoom(Callable callable, uint64_t limit);
  // After the worker's shutdown no leader runs the queue again: what is
  // queued, and whatever is posted later, is dropped, so that no callable
  // keeps a connection (and its socket) alive past the stop.
  void close();
  // Without queuing anything.
  void adjustTaskCount(int64_t delta);
  uint64_t taskCount() const;

 private:
  TNotifier notifier_;
  concurrency::Mutex mutex_;
  std::vector<Callable> queue_;
  uint64_t taskCount_;
  bool closed_ = false;
};

class IOMultiTask : public concurrency::Runnable, public std::enable_shared_from_this<IOMultiTask> {
 public:
  static constexpr int kDefaultPollTimeoutMs = 600000;

  static constexpr int kDefaultIdleRetireMs = 60000;

  // leaderSpin: how long a follower spins for the lead while the leader
  // serves, so that a hand-off under load needs no sleep and wake-up.
  // Threads above keptThreads that no call needed retire within idleRetire.
  IOMultiTask(
      concurrency::SingleTaskThreadPool* pool, int pollTimeoutMs = kDefaultPollTimeoutMs,
      std::chrono::nanoseconds leaderSpin = std::chrono::nanoseconds::zero(),
      size_t keptThreads = 3,
      std::chrono::milliseconds idleRetire = std::chrono::milliseconds(kDefaultIdleRetireMs));
  ~IOMultiTask() override;
  IOMultiTask(const IOMultiTask&) = delete;
  IOMultiTask& operator=(const IOMultiTask&) = delete;

  // The loop of every pool thread.
  void run() override;
  // Runs on the leader before a wait that may last, when a moment's work
  // holds up nobody; returns the milliseconds after which it wants to run
  // again, or -1. Set before the first thread starts; must not throw.
  void setBeforeIdleWait(std::function<int()> hook) { beforeIdleWait_ = std::move(hook); }
  // Starts n more pool threads, counted as waiting for the lead from the
  // start: a leader that finds one of them not yet queued must not take it
  // for a missing follower and start another. Throws what the pool throws.
  void startThreads(size_t n);

  // These change the task set: leader lock held, or no thread running yet.
  void addIOTask(const std::shared_ptr<IOTask>& task);
  void removeIOTask(const IOTask* task);
  void removeCurrentIOTask();
  void shutdown();
  // Brings every task's readiness registration up to date; changes of the
  // task set do this for the tasks they touch.
  void rebuildPollSet();
  // Leaves task out of polling for delay; a time-out caused by the
  // pause does not count as idle.
  void pauseTask(const IOTask* task, std::chrono::milliseconds delay);
  // Leaves the task being handled out of polling and turns until
  // releaseTask; releasing a task that is gone does nothing.
  void holdCurrentTask();
  void releaseTask(const IOTask* task);

  concurrency::LeaderLock& leaderMutex() { return leaderMutex_; }
  concurrency::LeaderLock::Counts leaderCounts() const { return leaderMutex_.counts(); }
  bool stopped() const { return stop_.load(std::memory_order_acquire); }
  // Leader lock held.
  size_t taskCount() const { return tasks_.size(); }
  // Leader lock held: other tasks are ready, or a follower waits awake for
  // the lead, so time spent under the lead holds up others.
  bool leadInDemand() const {
    return roundNext_ < round_.size() || !buffered_.empty() || leaderMutex_.spinners() > 0;
  }

 private:
  void removeAt(size_t index);
  // Registers or unregisters task i so that it is polled exactly when it is
  // neither held nor paused.
  void updateWatch(size_t i);
  // Fills round_ with what one wait finds ready; false when nothing was.
  // cutShort: the wait ended early for a paused task or a retire check, so
  // its time-out does not count as idle.
  bool waitForReady(bool& cutShort);
  // The task to serve next: the rest of the current round, else a new round
  // of every ready descriptor and every task whose next frame is already in
  // memory; -1 when none came within the time-out.
  int nextTask(bool& cutShort);
  void noteBufferedData();
  // Leader lock held, followers still waiting for it: whether this thread
  // retires, above keptThreads, because a whole period went by in which
  // some followers were never needed.
  bool retiresIdle(int32_t followers);
  // The longest a wait may last before the next such check; -1: no limit.
  int retireCheckTimeoutMs() const;

  std::vector<std::shared_ptr<IOTask>> tasks_;
  // Level-triggered epoll over the tasks' descriptors, each registered under
  // its index in tasks_: a change touches only the descriptors it concerns,
  // and idle connections cost a wait nothing.
  int readiness_ = -1;
  std::vector<epoll_event> events_;
  // Parallel to tasks_: held tasks are neither polled nor served; watched
  // ones are registered, under the descriptor in watchedFd_.
  std::vector<uint8_t> held_;
  std::vector<int> watchedFd_;
  concurrency::LeaderLock leaderMutex_;
  concurrency::SingleTaskThreadPool* pool_;
  const int pollTimeoutMs_;
  std::atomic<int32_t> waiting_{0};
  // Read without the lock as a hint, and again under it.
  std::atomic<bool> stop_{false};
  size_t current_ = 0;
  // One readiness answer, served in turn by successive leaders before anybody
  // polls again: each task gets one turn per round, so neither a descriptor's
  // place in the set nor a connection with frames in memory can keep the
  // lead among a few. Indices into tasks_, kept valid by removeAt.
  std::vector<size_t> round_;
  size_t roundNext_ = 0;
  // Tasks with a complete frame in memory, waiting for the next round.
  std::vector<size_t> buffered_;
  const IOTask* paused_ = nullptr;
  std::chrono::steady_clock::time_point pausedUntil_;
  std::function<int()> beforeIdleWait_;
  // Threads in the loop, or started and on their way to it.
  std::atomic<int64_t> threads_{0};
  const int64_t keptThreads_;
  // Half the retire time: a thread idle for two periods in a row goes.
  const std::chrono::steady_clock::duration retirePeriod_;
  // Leader lock held: whether the pool is above keptThreads, the end of the
  // current period, the fewest followers seen waiting in it, and the
  // retirements it decided that are still to come.
  bool aboveKept_ = false;
  std::chrono::steady_clock::time_point periodEnd_;
  int32_t fewestFollowers_ = 0;
  int64_t retiring_ = 0;
  uint32_t sinceClock_ = 0;
  // A wait ended for the period's end: the next lead looks at the clock.
  bool retireCheckDue_ = false;
};

}  // namespace server
}  // namespace thrift
}  // namespace apache
