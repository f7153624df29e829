#pragma once

// A pool of joinable pthreads that all run one runnable (a worker's poll
// loop). Thrift's own thread factory cannot set a stack size and lets an
// escaping exception terminate the process, so the pool runs its own threads.
// Lock order: see TConcurrentServer.h.

#include <pthread.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include <thrift/concurrency/Monitor.h>
#include <thrift/concurrency/Thread.h>

namespace apache {
namespace thrift {
namespace concurrency {

class SingleTaskThreadPool {
 public:
  static constexpr size_t kDefaultStackSize = 1024 * 1024;

  explicit SingleTaskThreadPool(size_t stackSize = kDefaultStackSize);
  // Stops and joins whatever threads are left.
  ~SingleTaskThreadPool();
  SingleTaskThreadPool(const SingleTaskThreadPool&) = delete;
  SingleTaskThreadPool& operator=(const SingleTaskThreadPool&) = delete;

  // Set once, before the first addThreads.
  void setRunnable(std::shared_ptr<Runnable> runnable);

  // Starts n more threads and returns n; starts none once stopped. Throws
  // SystemResourceException "pthread_create failed".
  size_t addThreads(size_t n);
  // Called by a thread that leaves the loop on its own; it is joined later,
  // and joins those that left before it, so their stacks go back.
  void threadExiting(pthread_t id);
  void stop();
  // Waits for stop, then joins every thread.
  void join();
  // Waits for stop, then up to timeout for every thread to end; true if
  // they all did.
  bool waitForThreads(std::chrono::milliseconds timeout);

  size_t liveThreadCount() const;

  // For tests: runs on every pool thread after its runnable returned, before
  // the thread reports itself finished. Set before the first addThreads.
  void setBeforeThreadFinishes(std::function<void()> hook) {
    beforeThreadFinishes_ = std::move(hook);
  }

 private:
  struct Thread;
  static void* threadMain(void* arg);
  // Monitor held.
  void startThreads(size_t n);
  // Monitor held: moves the exited threads that have finished, but for the
  // calling one, out of the list, to be joined without the monitor.
  std::vector<std::shared_ptr<Thread>> takeFinished();
  void joinAll(std::vector<std::shared_ptr<Thread>>& threads);

  const size_t stackSize_;
  Monitor monitor_;
  std::vector<std::shared_ptr<Thread>> live_;
  std::vector<std::shared_ptr<Thread>> exited_;
  std::shared_ptr<Runnable> runnable_;
  bool stopped_ = false;
  size_t started_ = 0;
  size_t finished_ = 0;
  std::function<void()> beforeThreadFinishes_;
};

}  // namespace concurrency
}  // namespace thrift
}  // namespace apache
