#include "NotificationBatchingThread.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using zusarn::NotificationBatchingThread;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Generous: only a hang exceeds it.
constexpr milliseconds kHang{10000};
// The millisecond clock truncates, so a deadline may fall up to 1 ms early.
constexpr milliseconds kSlack{2};

// Records every callback run; a run may be held at a gate.
class Runs {
 public:
  void record() {
    std::unique_lock<std::mutex> lock(mutex_);
    times_.push_back(Clock::now());
    changed_.notify_all();
    changed_.wait(lock, [this] { return gatesOpen_ >= times_.size() || !gated_; });
  }

  bool waitFor(size_t count, milliseconds limit = kHang) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return times_.size() >= count; });
  }

  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_.size();
  }

  Clock::time_point at(size_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_.at(index);
  }

  // From now on each run waits until it is let through.
  void gate() {
    std::lock_guard<std::mutex> lock(mutex_);
    gated_ = true;
  }
  void letThrough() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++gatesOpen_;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Clock::time_point> times_;
  bool gated_ = false;
  size_t gatesOpen_ = 0;
};

template <class Duration>
milliseconds asMs(Duration d) {
  return std::chrono::duration_cast<milliseconds>(d);
}

TEST(NotificationBatchingThread, RunsOnceAfterTheDelayWithoutAnyNotification) {
  const milliseconds delay{40};
  Runs runs;
  Clock::time_point created = Clock::now();
  NotificationBatchingThread thread([&] { runs.record(); }, delay.count());
  ASSERT_TRUE(runs.waitFor(1));
  EXPECT_GE(asMs(runs.at(0) - created), delay - kSlack);
  // Nothing is pending: no second run.
  EXPECT_FALSE(runs.waitFor(2, 4 * delay));
}

TEST(NotificationBatchingThread, BurstGivesOneRunADelayAfterTheLastNotification) {
  const milliseconds delay{60};
  Runs runs;
  NotificationBatchingThread thread([&] { runs.record(); }, delay.count());
  ASSERT_TRUE(runs.waitFor(1));

  Clock::time_point last;
  for (int i = 0; i < 10; ++i) {
    last = Clock::now();
    thread.notify();
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_TRUE(runs.waitFor(2));
  EXPECT_GE(asMs(runs.at(1) - last), delay - kSlack);
  EXPECT_FALSE(runs.waitFor(3, 4 * delay));
}

// Notifications from several threads at once: the event is set after the
// state is armed, so the thread often wakes to a signal whose notification it
// has already handled. Such a wake-up must not end the burst early.
TEST(NotificationBatchingThread, ConcurrentBurstGivesOneRun) {
  const milliseconds delay{300};
  Runs runs;
  NotificationBatchingThread thread([&] { runs.record(); }, delay.count());
  ASSERT_TRUE(runs.waitFor(1));

  std::atomic<bool> go{false};
  std::vector<std::thread> notifiers;
  // When each notifier's last notification began: a thread descheduled
  // between two notifications may end its burst well before its time is up.
  std::vector<Clock::time_point> lastNotified(4);
  for (int t = 0; t < 4; ++t) {
    notifiers.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      const Clock::time_point end = Clock::now() + delay / 3;
      for (Clock::time_point now = Clock::now(); now < end; now = Clock::now()) {
        lastNotified[t] = now;
        thread.notify();
      }
    });
  }
  const Clock::time_point started = Clock::now();
  go = true;
  for (std::thread& t : notifiers) t.join();
  // A machine too loaded to finish the burst within the delay proves nothing.
  if (Clock::now() - started > delay * 2 / 3) GTEST_SKIP() << "the burst outlasted the delay";
  const Clock::time_point last = *std::max_element(lastNotified.begin(), lastNotified.end());
  ASSERT_TRUE(runs.waitFor(2));
  EXPECT_GE(asMs(runs.at(1) - last), delay - kSlack) << "ran inside the burst";
  EXPECT_FALSE(runs.waitFor(3, 2 * delay));
}

TEST(NotificationBatchingThread, LaterNotificationPushesTheDeadlineOut) {
  const milliseconds delay{80};
  Runs runs;
  NotificationBatchingThread thread([&] { runs.record(); }, delay.count());
  ASSERT_TRUE(runs.waitFor(1));

  thread.notify();
  std::this_thread::sleep_for(delay / 2);
  Clock::time_point second = Clock::now();
  thread.notify();
  ASSERT_TRUE(runs.waitFor(2));
  EXPECT_GE(asMs(runs.at(1) - second), delay - kSlack);
  EXPECT_FALSE(runs.waitFor(3, 3 * delay));
}

TEST(NotificationBatchingThread, NotificationDuringTheCallbackGivesExactlyOneMoreRun) {
  const milliseconds delay{40};
  Runs runs;
  runs.gate();
  NotificationBatchingThread thread([&] { runs.record(); }, delay.count());
  ASSERT_TRUE(runs.waitFor(1));

  Clock::time_point during = Clock::now();
  thread.notify();
  thread.notify();
  runs.letThrough();
  ASSERT_TRUE(runs.waitFor(2));
  EXPECT_GE(asMs(runs.at(1) - during), delay - kSlack);
  runs.letThrough();
  EXPECT_FALSE(runs.waitFor(3, 4 * delay));
}

TEST(NotificationBatchingThread, ThrowingCallbackDoesNotEndTheThread) {
  const milliseconds delay{20};
  std::atomic<int> calls{0};
  Runs runs;
  NotificationBatchingThread thread(
      [&] {
        int call = ++calls;
        runs.record();
        if (call == 1) throw std::runtime_error("enumeration refused");
        if (call == 2) throw 42;
      },
      delay.count());
  ASSERT_TRUE(runs.waitFor(1));
  thread.notify();
  ASSERT_TRUE(runs.waitFor(2));
  thread.notify();
  ASSERT_TRUE(runs.waitFor(3));
}

TEST(NotificationBatchingThread, CallbackRunsOnTheNamedThread) {
  std::string name;
  Runs runs;
  NotificationBatchingThread thread(
      [&] {
        char buffer[17] = {};
        prctl(PR_GET_NAME, buffer, 0, 0, 0);
        name = buffer;
        runs.record();
      },
      1);
  ASSERT_TRUE(runs.waitFor(1));
  // The kernel keeps 15 characters.
  EXPECT_EQ(name, std::string(NotificationBatchingThread::kThreadName).substr(0, 15));
}

// Destruction ends promptly in every state; a long delay shows that it never
// waits out a deadline.
TEST(NotificationBatchingThread, DestructionEndsPromptlyInEveryState) {
  const uint32_t kLongDelay = 600000;
  struct Case {
    const char* name;
    void (*prepare)(NotificationBatchingThread&, Runs&);
    uint32_t delay;
    size_t runsBefore;
    // A deadline of 1 ms may pass before the destruction begins.
    size_t mayRunMore;
  };
  const Case cases[] = {
      {"waiting out the first deadline", [](NotificationBatchingThread&, Runs&) {}, kLongDelay, 0,
       0},
      {"armed", [](NotificationBatchingThread& t, Runs&) { t.notify(); }, kLongDelay, 0, 0},
      {"idle", [](NotificationBatchingThread&, Runs& runs) { ASSERT_TRUE(runs.waitFor(1)); }, 1, 1,
       0},
      {"armed again after a run",
       [](NotificationBatchingThread& t, Runs& runs) {
         ASSERT_TRUE(runs.waitFor(1));
         t.notify();
       },
       1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Runs runs;
    auto thread = std::make_unique<NotificationBatchingThread>([&] { runs.record(); }, c.delay);
    c.prepare(*thread, runs);
    size_t before = runs.count();
    Clock::time_point start = Clock::now();
    thread.reset();
    EXPECT_LT(asMs(Clock::now() - start), kHang);
    // No run was started by the destruction; an armed deadline is dropped.
    EXPECT_LE(runs.count(), before + c.mayRunMore);
    EXPECT_GE(runs.count(), c.runsBefore);
  }
}

TEST(NotificationBatchingThread, DestructionWaitsForARunningCallbackAndIgnoresLateNotify) {
  Runs runs;
  runs.gate();
  NotificationBatchingThread* raw = nullptr;
  std::atomic<bool> notifyFromCallback{false};
  auto thread = std::make_unique<NotificationBatchingThread>(
      [&] {
        runs.record();
        // Destruction has begun by now: this notification must be ignored,
        // or the thread would never see the stop.
        if (notifyFromCallback.load()) raw->notify();
      },
      1);
  raw = thread.get();
  ASSERT_TRUE(runs.waitFor(1));

  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    thread.reset();
    destroyed = true;
  });
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(destroyed.load());
  notifyFromCallback = true;
  runs.letThrough();
  destroyer.join();
  EXPECT_TRUE(destroyed.load());
  EXPECT_EQ(runs.count(), 1u);
}

// Near the 32-bit clock's wrap a deadline lies numerically below now; it must
// still be waited out rather than taken as past.
std::atomic<uint32_t> g_clockOffset{0};
uint32_t clockNearWrap() { return zusarn::millisecondClock() + g_clockOffset.load(); }

TEST(NotificationBatchingThread, DeadlinesAcrossTheClockWrapAreWaitedOut) {
  const milliseconds delay{80};
  g_clockOffset = (0xFFFFFFFFu - 20u) - zusarn::millisecondClock();
  Runs runs;
  Clock::time_point created = Clock::now();
  NotificationBatchingThread thread([&] { runs.record(); }, delay.count(), &clockNearWrap);
  ASSERT_TRUE(runs.waitFor(1));
  EXPECT_GE(asMs(runs.at(0) - created), delay - kSlack);

  g_clockOffset = (0xFFFFFFFFu - 20u) - zusarn::millisecondClock();
  Clock::time_point notified = Clock::now();
  thread.notify();
  ASSERT_TRUE(runs.waitFor(2));
  EXPECT_GE(asMs(runs.at(1) - notified), delay - kSlack);
}

}  // namespace
