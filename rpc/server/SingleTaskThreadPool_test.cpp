#include "server/SingleTaskThreadPool.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>

namespace {

using namespace std::chrono_literals;
using apache::thrift::concurrency::Runnable;
using apache::thrift::concurrency::SingleTaskThreadPool;

// Generous: only a hang should ever reach it.
constexpr auto kBound = 20s;

class Latch {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool wait(std::chrono::milliseconds bound = kBound) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// The first thread retires as an idle leader does; every later one counts
// itself as serving and waits for the end.
class RetireFirst : public Runnable {
 public:
  explicit RetireFirst(SingleTaskThreadPool& pool) : pool_(pool) {}
  void run() override {
    if (entered_++ == 0) {
      pool_.threadExiting(pthread_self());
      return;
    }
    serving_.open();
    end_.wait();
  }
  Latch serving_;
  Latch end_;

 private:
  SingleTaskThreadPool& pool_;
  std::atomic<int> entered_{0};
};

// A deadlocked pool cannot be cleaned up: report and leave.
void requireReady(std::future<void>& done, const char* what) {
  if (done.wait_for(kBound) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not return: the pool is deadlocked\n", what);
    std::fflush(stderr);
    std::_Exit(1);
  }
  done.get();
}

TEST(SingleTaskThreadPoolTest, AddingThreadsWhileARetiredThreadFinishesNeverDeadlocks) {
  SingleTaskThreadPool pool;
  auto runnable = std::make_shared<RetireFirst>(pool);
  pool.setRunnable(runnable);
  Latch atLastStep;
  Latch letFinish;
  std::atomic<bool> holdNext{true};
  pool.setBeforeThreadFinishes([&] {
    if (holdNext.exchange(false)) {
      atLastStep.open();
      letFinish.wait();
    }
  });
  pool.addThreads(1);
  ASSERT_TRUE(atLastStep.wait());

  // The retired thread is held before it reports itself finished, as a
  // thread is that has not yet taken the monitor on its way out.
  auto added = std::async(std::launch::async, [&] { pool.addThreads(1); });
  requireReady(added, "addThreads");
  EXPECT_TRUE(runnable->serving_.wait());
  EXPECT_EQ(pool.liveThreadCount(), 1u);

  letFinish.open();
  runnable->end_.open();
  pool.stop();
  auto joined = std::async(std::launch::async, [&] { pool.join(); });
  requireReady(joined, "join");
}

TEST(SingleTaskThreadPoolTest, FinishedRetiredThreadsAreJoinedByTheNextAddition) {
  SingleTaskThreadPool pool;
  auto runnable = std::make_shared<RetireFirst>(pool);
  pool.setRunnable(runnable);
  Latch finished;
  pool.setBeforeThreadFinishes([&] { finished.open(); });
  pool.addThreads(1);
  ASSERT_TRUE(finished.wait());
  // However soon the call comes, the retired thread is joined exactly once:
  // now if it has finished, or by join at the end.
  pool.addThreads(1);
  EXPECT_TRUE(runnable->serving_.wait());
  runnable->end_.open();
  pool.stop();
  auto joined = std::async(std::launch::async, [&] { pool.join(); });
  requireReady(joined, "join");
}

}  // namespace
