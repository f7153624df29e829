/*
 * Runs a leader/follower loop: the thread holding leaderMutex_ waits in epoll for a ready task and
 * calls its handle with the lock guard, while the others queue for the lock. A handler may let go
 * of the guard to pass the lead on, as IOTaskController::handle does after running the callables
 * posted to it. tasks_, held_ and watchedFd_ share one index, which epoll also carries as event
 * data, so they must change together. They have no lock of their own: run uses them while it
 * leads, and code that changes them must hold the lead too.
 */
#include "server/IOMultiTask.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <typeinfo>

#include <thrift/TOutput.h>
#include <thrift/transport/TTransportException.h>

namespace apache {
namespace thrift {
namespace server {

using concurrency::Guard;
using transport::TTransportException;

namespace {

const char kPollFailed[] = "SelectPolicy<TServerSocket>::wait_for_multiple() ";
const char kNoneFound[] = "SelectPolicy<TServerSocket>::wait_for_multiple() none found";
const char kSocketPairFailed[] = "THRIFT_SOCKETPAIR failed ";
const char kNotifyFailed[] = "TNotifier::notify() send() ";
const char kClearFailed[] = "TNotifier::clear() recv() ";
const char kLaunchFailed[] =
    "IOMultiTask::run launchAnotherThread_ failed, forging ahead anyway.\n"
    "Under certain conditions, lack of threads may cause a deadlock.\n"
    "std::exception: %s: %s\n";
const char kAddTaskFailed[] =
    "IOMultiTask::addIOTask initializeIOTaskHelper_ failed, dropping connection";
const char kDoubleDead[] = "IOMultiTask::removeIOTask connection is double dead";
const char kQueuedChangeFailed[] = "IOTaskController::handle queued change failed with %s: %s";
const char kLoopFailed[] = "IOMultiTask::run recovering from %s: %s";
const char kEpollFailed[] = "IOMultiTask epoll_create1() ";
const char kWatchFailed[] = "IOMultiTask epoll_ctl() ";

// Ready descriptors taken from one wait; more stay ready for the next.
constexpr int kMaxEventsPerWait = 256;

// Five interrupted waits are retried; a sixth in a row is reported as a failure.
constexpr int kMaxEintrRetries = 5;
// Leads taken between two looks at the clock for the retire period.
constexpr uint32_t kLeadsPerClockLook = 64;
// A failing loop step (poll, the notifier) waits this long before trying
// again, so a persistent fault does not spin.
constexpr std::chrono::milliseconds kLoopFailureBackoff{10};

constexpr short kReadyEvents = POLLIN | POLLHUP | POLLERR | POLLNVAL;

}  // namespace

// Returns the lowest ready index, or -1 when the timeout passes. A retry after a signal starts the
// full timeout again. errno is saved at once because logging may overwrite it.
int SelectPolicy::wait_for_multiple(pollfd* set, size_t count, int timeoutMs) {
  int result = -1;
  for (int attempt = 0;; ++attempt) {
    result = ::poll(set, count, timeoutMs);
    if (result >= 0) {
      break;
    }
    const int error = errno;
    if (error == EINTR && attempt < kMaxEintrRetries) {
      continue;
    }
    GlobalOutput.perror(kPollFailed, error);
    throw TTransportException(TTransportException::UNKNOWN, "Unknown", error);
  }
  if (result == 0) {
    return -1;
  }
  for (size_t i = 0; i < count; ++i) {
    if (set[i].revents & kReadyEvents) {
      return static_cast<int>(i);
    }
  }
  GlobalOutput(kNoneFound);
  throw TTransportException(TTransportException::UNKNOWN, "none found", 0);
}

// Starts behind `after` and wraps round, so that index comes last: with count 4 and after 2 the
// order is 3, 0, 1, 2. A count of zero skips the loop and with it the division by zero.
void SelectPolicy::collectReady(const pollfd* set, size_t count, size_t after,
                                std::vector<size_t>& out) {
  for (size_t k = 1; k <= count; ++k) {
    const size_t i = (after + k) % count;
    if (set[i].revents & kReadyEvents) {
      out.push_back(i);
    }
  }
}

TNotifier::TNotifier() {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds_) != 0) {
    const int error = errno;
    GlobalOutput.perror(kSocketPairFailed, error);
    throw TTransportException(TTransportException::UNKNOWN, kSocketPairFailed, error);
  }
}

TNotifier::~TNotifier() {
  ::close(fds_[0]);
  ::close(fds_[1]);
}

void TNotifier::notify() {
  const char byte = 0;
  for (;;) {
    if (::send(fds_[1], &byte, 1, MSG_NOSIGNAL) == 1) {
      return;
    }
    const int error = errno;
    if (error == EINTR) {
      continue;
    }
    // A full socket buffer already holds unread bytes that will wake the reader, so one more is
    // not needed.
    if (error == EAGAIN || error == EWOULDBLOCK) {
      return;
    }
    throw TTransportException(TTransportException::UNKNOWN, kNotifyFailed, error);
  }
}

// Takes one byte per call and returns quietly when there is none. Several notifications can
// therefore cause several wake-ups.
void TNotifier::clear() {
  char byte;
  for (;;) {
    if (::recv(fds_[0], &byte, 1, 0) >= 0) {
      return;
    }
    const int error = errno;
    if (error == EINTR) {
      continue;
    }
    if (error == EAGAIN || error == EWOULDBLOCK) {
      return;
    }
    throw TTransportException(TTransportException::UNKNOWN, kClearFailed, error);
  }
}

IOTaskController::IOTaskController(uint64_t taskCount) : taskCount_(taskCount) {}

void IOTaskController::handle(UniqueGuard& guard) {
  std::vector<Callable> work;
  {
    // The queue is taken whole under mutex_ and run without it, so a callable may post to this
    // controller again. Three posts leave three bytes: the first wake-up runs all three callables,
    // the later ones may find the queue empty.
    Guard g(mutex_);
    notifier_.clear();
    work.swap(queue_);
  }
  for (auto& callable : work) {
    // One failing change must not cost the ones queued behind it (a
    // shutdown among them).
    try {
      callable(guard);
    } catch (const std::exception& e) {
      GlobalOutput.printf(kQueuedChangeFailed, typeid(e).name(), e.what());
    }
  }
  // The lead is kept until the last callable has run, since callables may change the task set;
  // letting go here allows the next thread to lead.
  guard.unlock();
}

void IOTaskController::post(Callable callable, int64_t countDelta) {
  // A dropped callable is destroyed after the lock is let go: what it holds
  // may be the last reference to a connection.
  Guard g(mutex_);
  if (closed_) {
    return;
  }
  queue_.push_back(std::move(callable));
  // A negative delta becomes a huge unsigned value, and the wrapping sum still subtracts: 5 plus
  // the converted -1 gives 4.
  taskCount_ += static_cast<uint64_t>(countDelta);
  notifier_.notify();
}

// Check and count happen under one lock, so two callers cannot both take the last place. The
// comparison is strict: with a limit of 10, a count of 10 is still accepted and becomes 11.
bool IOTaskController::postIfRoom(Callable callable, uint64_t limit) {
  Guard g(mutex_);
  if (closed_) {
    // Taken, as far as the caller goes: no other worker serves it either.
    return true;
  }
  if (taskCount_ > limit) {
    return false;
  }
  queue_.push_back(std::move(callable));
  ++taskCount_;
  notifier_.notify();
  return true;
}

void IOTaskController::close() {
  // Declared before the guard and so destroyed after it: the callables, and what they hold, are
  // freed with mutex_ released.
  std::vector<Callable> dropped;
  Guard g(mutex_);
  closed_ = true;
  dropped.swap(queue_);
}

void IOTaskController::adjustTaskCount(int64_t delta) {
  Guard g(mutex_);
  taskCount_ += static_cast<uint64_t>(delta);
}

uint64_t IOTaskController::taskCount() const {
  Guard g(mutex_);
  return taskCount_;
}

// The retire period is half of idleRetire because a period that was busy at its start does not
// count. With 60 s, threads that fall idle 10 s into a 30 s period become surplus at the end of
// the next one, 50 s later.
IOMultiTask::IOMultiTask(concurrency::SingleTaskThreadPool* pool, int pollTimeoutMs,
                         std::chrono::nanoseconds leaderSpin, size_t keptThreads,
                         std::chrono::milliseconds idleRetire)
    : readiness_(::epoll_create1(EPOLL_CLOEXEC)),
      events_(kMaxEventsPerWait),
      leaderMutex_(leaderSpin),
      pool_(pool),
      pollTimeoutMs_(pollTimeoutMs),
      keptThreads_(static_cast<int64_t>(keptThreads)),
      retirePeriod_(idleRetire / 2) {
  if (readiness_ < 0) {
    const int error = errno;
    GlobalOutput.perror(kEpollFailed, error);
    throw TTransportException(TTransportException::UNKNOWN, kEpollFailed, error);
  }
}

IOMultiTask::~IOMultiTask() { ::close(readiness_); }

// Brings the epoll registration in line with the task: watched when it has a descriptor and is
// neither held nor paused. Repeating it without a change makes no system call. If adding fails,
// watchedFd_ stays -1 and the next call tries again.
void IOMultiTask::updateWatch(size_t i) {
  const int fd = tasks_[i]->getFD();
  const bool wanted = fd >= 0 && !held_[i] && tasks_[i].get() != paused_;
  if (watchedFd_[i] >= 0 && (!wanted || watchedFd_[i] != fd)) {
    ::epoll_ctl(readiness_, EPOLL_CTL_DEL, watchedFd_[i], nullptr);
    watchedFd_[i] = -1;
  }
  if (wanted && watchedFd_[i] < 0) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = i;
    if (::epoll_ctl(readiness_, EPOLL_CTL_ADD, fd, &event) == 0) {
      watchedFd_[i] = fd;
    } else {
      GlobalOutput.perror(kWatchFailed, errno);
    }
  }
}

// Appends the ready indices to round_ and tells whether epoll reported events. The timeout starts
// at pollTimeoutMs_, negative meaning no limit, and is lowered by a pause, a retire check or the
// idle hook. cutShort marks a wait ended by one of these, so that run does not take it for a full
// idle timeout and let the thread exit.
bool IOMultiTask::waitForReady(bool& cutShort) {
  // Frames already in memory must not wait for a descriptor to stir.
  int timeout = buffered_.empty() ? pollTimeoutMs_ : 0;
  cutShort = false;
  if (paused_ != nullptr) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= pausedUntil_) {
      const IOTask* resumed = paused_;
      paused_ = nullptr;
      for (size_t i = 0; i < tasks_.size(); ++i) {
        if (tasks_[i].get() == resumed) updateWatch(i);
      }
    } else {
      // Rounded up, because 0.4 ms cut to 0 would make the leader spin until the pause ends. With
      // 200 ms left and a poll timeout of 1000, the wait lasts 200.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(pausedUntil_ - now).count();
      if (timeout < 0 || left < timeout) {
        timeout = static_cast<int>(left);
        cutShort = true;
      }
    }
  }
  const int retireCheck = retireCheckTimeoutMs();
  bool forRetireCheck = false;
  if (retireCheck >= 0 && (timeout < 0 || retireCheck < timeout)) {
    timeout = retireCheck;
    cutShort = true;
    forRetireCheck = true;
  }
  int count = -1;
  // A spinning follower stays awake only while the leader serves: a wait
  // that finds work at once keeps it spinning, one that may last sends it
  // to sleep.
  if (timeout != 0 && leaderMutex_.spinners() > 0) {
    count = ::epoll_wait(readiness_, events_.data(), static_cast<int>(events_.size()), 0);
  }
  // A failed probe lands here as well; the full wait below then retries or reports the error.
  if (count <= 0) {
    // The hook runs just before a wait that may block. Its result is the longest time in
    // milliseconds to sleep, or negative for no wish.
    if (timeout != 0 && beforeIdleWait_) {
      const int again = beforeIdleWait_();
      if (again >= 0 && (timeout < 0 || again < timeout)) {
        timeout = again;
        cutShort = true;
      }
    }
    if (timeout != 0) {
      leaderMutex_.beginWait();
    }
    // A destructor ends the wait, so this also happens when the loop below throws.
    struct EndWait {
      concurrency::LeaderLock& lock;
      ~EndWait() { lock.endWait(); }
    } endWait{leaderMutex_};
    for (int attempt = 0;; ++attempt) {
      count = ::epoll_wait(readiness_, events_.data(), static_cast<int>(events_.size()), timeout);
      if (count >= 0) {
        break;
      }
      const int error = errno;
      if (error == EINTR && attempt < kMaxEintrRetries) {
        continue;
      }
      GlobalOutput.perror(kPollFailed, error);
      throw TTransportException(TTransportException::UNKNOWN, "Unknown", error);
    }
  }
  // Level-triggered epoll lists what became ready first, first; what stays
  // ready goes to the back for the next wait, so the order is already fair.
  for (int k = 0; k < count; ++k) {
    const size_t i = static_cast<size_t>(events_[k].data.u64);
    if (i < tasks_.size()) {
      round_.push_back(i);
    }
  }
  if (count > 0) {
    cutShort = false;
  } else if (forRetireCheck) {
    // Makes the next retiresIdle read the clock at once instead of after up to 64 leads.
    retireCheckDue_ = true;
  }
  return count > 0;
}

// Called by a new leader while current_ still names the task served last. A held task is passed
// over here; releaseTask makes the same check when it comes back.
void IOMultiTask::noteBufferedData() {
  if (current_ >= tasks_.size() || held_[current_] || !tasks_[current_]->hasBufferedData()) {
    return;
  }
  if (std::find(buffered_.begin(), buffered_.end(), current_) == buffered_.end()) {
    buffered_.push_back(current_);
  }
}

// Finishes the current round before waiting again, so a busy task cannot overtake the others in
// it. Tasks with buffered frames join behind the ready ones without duplicates: ready 4, 7 and
// buffered 7, 9 give 4, 7, 9.
int IOMultiTask::nextTask(bool& cutShort) {
  cutShort = false;
  while (roundNext_ < round_.size()) {
    const size_t i = round_[roundNext_++];
    // A task may have been held since the round was collected.
    if (i < tasks_.size() && !held_[i]) {
      return static_cast<int>(i);
    }
  }
  round_.clear();
  roundNext_ = 0;
  waitForReady(cutShort);
  for (size_t i : buffered_) {
    if (!held_[i] && std::find(round_.begin(), round_.end(), i) == round_.end()) {
      round_.push_back(i);
    }
  }
  buffered_.clear();
  if (round_.empty()) {
    return -1;
  }
  cutShort = false;
  return static_cast<int>(round_[roundNext_++]);
}

int IOMultiTask::retireCheckTimeoutMs() const {
  if (!aboveKept_) {
    return -1;
  }
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(periodEnd_ - std::chrono::steady_clock::now());
  // An end already passed gives 0, an immediate look, and the upper bound keeps the value within
  // int.
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
}

// Decides whether the calling leader should exit. It tracks the smallest number of followers seen
// in a period, as that many threads were idle throughout. Falling back to keptThreads_ drops both
// the period and the retirements still open.
bool IOMultiTask::retiresIdle(int32_t followers) {
  const int64_t threads = threads_.load();
  if (threads <= keptThreads_) {
    aboveKept_ = false;
    retiring_ = 0;
    return false;
  }
  if (!aboveKept_) {
    aboveKept_ = true;
    periodEnd_ = std::chrono::steady_clock::now() + retirePeriod_;
    fewestFollowers_ = followers;
    return false;
  }
  fewestFollowers_ = std::min(fewestFollowers_, followers);
  // The clock only now and then: it would cost every hand-off under load.
  const bool look = retireCheckDue_ || ++sinceClock_ % kLeadsPerClockLook == 0;
  retireCheckDue_ = false;
  if (retiring_ == 0 && look) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= periodEnd_) {
      // Followers that waited through the whole period were not needed; one
      // stays to take the lead from the last of them.
      retiring_ = std::clamp<int64_t>(fewestFollowers_ - 1, 0, threads - keptThreads_);
      periodEnd_ = now + retirePeriod_;
      fewestFollowers_ = followers;
    }
  }
  if (retiring_ > 0 && followers >= 1) {
    --retiring_;
    return true;
  }
  return false;
}

void IOMultiTask::startThreads(size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // Counted before the thread exists, so that a leader in the meantime sees a follower and does
    // not start another. Both counts are taken back if the pool throws or starts none.
    threads_.fetch_add(1);
    waiting_.fetch_add(1);
    size_t started = 0;
    try {
      started = pool_->addThreads(1);
    } catch (...) {
      threads_.fetch_sub(1);
      waiting_.fetch_sub(1);
      throw;
    }
    if (started == 0) {
      // The pool is stopped.
      threads_.fetch_sub(1);
      waiting_.fetch_sub(1);
      return;
    }
  }
}

void IOMultiTask::run() {
  struct Leaving {
    std::atomic<int64_t>& threads;
    ~Leaving() { threads.fetch_sub(1); }
  } leaving{threads_};
  // startThreads counted this thread as waiting already.
  bool counted = true;
  for (;;) {
    if (stop_.load(std::memory_order_acquire)) {
      return;
    }
    if (!counted) {
      waiting_.fetch_add(1);
    }
    counted = false;
    leaderMutex_.lock();
    UniqueGuard guard(leaderMutex_, UniqueGuard::kAdopt);
    // Checked again because shutdown may have run while this thread queued for the lock.
    if (stop_.load(std::memory_order_acquire)) {
      return;
    }
    try {
      // fetch_sub returns the old count: 3 waiting, this thread among them, leaves 2 followers.
      const int32_t followers = waiting_.fetch_sub(1) - 1;
      if (retiresIdle(followers)) {
        pool_->threadExiting(pthread_self());
        return;
      }
      if (followers <= 0) {
        // A follower must be ready for when this thread hands the lead on.
        try {
          startThreads(1);
        } catch (const std::exception& e) {
          GlobalOutput.printf(kLaunchFailed, typeid(e).name(), e.what());
        }
      }
      noteBufferedData();
      bool cutShort = false;
      int i = nextTask(cutShort);
      // An idle leader that stays keeps the lock: letting go and queueing
      // again would let a follower find nobody waiting and start a thread.
      while (i == -1 && !cutShort) {
        // This thread is no longer counted, so more than one means that somebody can lead and
        // another still follows.
        if (waiting_.load() > 1) {
          pool_->threadExiting(pthread_self());
          return;
        }
        i = nextTask(cutShort);
      }
      if (i == -1) {
        continue;
      }
      current_ = static_cast<size_t>(i);
      // The copy keeps the task alive through handle, which may remove it from tasks_ or pass the
      // lead to a thread that does.
      std::shared_ptr<IOTask> task = tasks_[current_];
      task->handle(guard);
    } catch (const std::exception& e) {
      // An escaping exception must not end the thread, let alone the daemon.
      GlobalOutput.printf(kLoopFailed, typeid(e).name(), e.what());
      // The lead is given up before the sleep so that other threads can go on serving.
      guard.unlock();
      std::this_thread::sleep_for(kLoopFailureBackoff);
    } catch (...) {
      GlobalOutput.printf(kLoopFailed, "an unknown exception", "");
      guard.unlock();
      std::this_thread::sleep_for(kLoopFailureBackoff);
    }
  }
}

void IOMultiTask::addIOTask(const std::shared_ptr<IOTask>& task) {
  try {
    // Room is reserved first, so the two later push_backs cannot fail and leave the vectors with
    // different lengths.
    held_.reserve(tasks_.size() + 1);
    watchedFd_.reserve(tasks_.size() + 1);
    tasks_.push_back(task);
  } catch (const std::bad_alloc&) {
    GlobalOutput(kAddTaskFailed);
    return;
  }
  held_.push_back(0);
  watchedFd_.push_back(-1);
  updateWatch(tasks_.size() - 1);
}

namespace {

// The task at `last` moves to `index`, the one at `index` is gone.
void renumber(std::vector<size_t>& indices, size_t from, size_t index, size_t last) {
  // Entries before `from` have been served and stay as they are. From 0, the list 1, 3, 2 with
  // index 1 and last 3 becomes 1, 2.
  size_t kept = from;
  for (size_t k = from; k < indices.size(); ++k) {
    if (indices[k] == index) {
      continue;
    }
    indices[kept++] = indices[k] == last ? index : indices[k];
  }
  indices.resize(kept);
}

}  // namespace

// Fills the gap with the last task instead of shifting the rest. Of five tasks, removing number 1
// moves number 4 there, and round_, buffered_ and the epoll data must follow that move.
void IOMultiTask::removeAt(size_t index) {
  if (tasks_[index].get() == paused_) {
    paused_ = nullptr;
  }
  const size_t last = tasks_.size() - 1;
  renumber(round_, roundNext_, index, last);
  renumber(buffered_, 0, index, last);
  // Marking it held makes updateWatch drop the registration. This has to come before the swap,
  // while the index still names the departing task.
  held_[index] = 1;
  updateWatch(index);
  std::swap(tasks_[index], tasks_.back());
  tasks_.pop_back();
  held_[index] = held_.back();
  held_.pop_back();
  watchedFd_[index] = watchedFd_.back();
  watchedFd_.pop_back();
  if (index < tasks_.size() && watchedFd_[index] >= 0) {
    // The moved task answers under its new index.
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = index;
    ::epoll_ctl(readiness_, EPOLL_CTL_MOD, watchedFd_[index], &event);
  }
  // The old index may now name the moved task, or lie past the end.
  current_ = 0;
}

void IOMultiTask::removeIOTask(const IOTask* task) {
  for (size_t i = 0; i < tasks_.size(); ++i) {
    if (tasks_[i].get() == task) {
      removeAt(i);
      return;
    }
  }
  GlobalOutput(kDoubleDead);
}

void IOMultiTask::removeCurrentIOTask() {
  if (current_ < tasks_.size()) {
    removeAt(current_);
  } else {
    GlobalOutput(kDoubleDead);
  }
}

void IOMultiTask::shutdown() {
  stop_.store(true, std::memory_order_release);
  // The descriptors are unregistered while the vectors are still intact, because updateWatch asks
  // the task for its descriptor.
  for (size_t i = 0; i < tasks_.size(); ++i) {
    held_[i] = 1;
    updateWatch(i);
  }
  held_.clear();
  watchedFd_.clear();
  round_.clear();
  roundNext_ = 0;
  buffered_.clear();
  paused_ = nullptr;
  current_ = 0;
  // Released outside the member: a task's destructor may look at the set.
  std::vector<std::shared_ptr<IOTask>> released;
  released.swap(tasks_);
  released.clear();
}

void IOMultiTask::rebuildPollSet() {
  for (size_t i = 0; i < tasks_.size(); ++i) {
    updateWatch(i);
  }
}

// Takes the task out of epoll so that the next leader does not pick it up as well. Call it before
// giving up the lead: the next leader overwrites current_.
void IOMultiTask::holdCurrentTask() {
  if (current_ < tasks_.size()) {
    held_[current_] = 1;
    updateWatch(current_);
  }
}

// Searches by pointer because removals may have moved the task to another index while it was held.
// A task no longer in the set is ignored.
void IOMultiTask::releaseTask(const IOTask* task) {
  for (size_t i = 0; i < tasks_.size(); ++i) {
    if (tasks_[i].get() == task) {
      held_[i] = 0;
      updateWatch(i);
      // Its next frame may be in memory already, with nothing left to poll.
      if (tasks_[i]->hasBufferedData() &&
          std::find(buffered_.begin(), buffered_.end(), i) == buffered_.end()) {
        buffered_.push_back(i);
      }
      return;
    }
  }
}

// One task can be paused at a time, so a new pause ends the previous one and that task is watched
// again. paused_ is set first because updateWatch reads it; waitForReady lifts the pause once the
// delay is over.
void IOMultiTask::pauseTask(const IOTask* task, std::chrono::milliseconds delay) {
  const IOTask* before = paused_;
  paused_ = task;
  pausedUntil_ = std::chrono::steady_clock::now() + delay;
  for (size_t i = 0; i < tasks_.size(); ++i) {
    if (tasks_[i].get() == task || tasks_[i].get() == before) updateWatch(i);
  }
}

}  // namespace server
}  // namespace thrift
}  // namespace apache
