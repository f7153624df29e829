#include "server/SingleTaskThreadPool.h"

#include <cstring>
#include <exception>
#include <string>
#include <typeinfo>

#include <thrift/TOutput.h>
#include <thrift/concurrency/Exception.h>

namespace apache {
namespace thrift {
namespace concurrency {

struct SingleTaskThreadPool::Thread {
  pthread_t id{};
  bool started = false;
  // Set under the monitor as the thread's last use of the pool: from then on
  // joining it can only wait for its exit, never for a lock.
  bool finished = false;
  bool joined = false;
  std::shared_ptr<Runnable> runnable;
  SingleTaskThreadPool* pool = nullptr;
};

SingleTaskThreadPool::SingleTaskThreadPool(size_t stackSize) : stackSize_(stackSize) {}

SingleTaskThreadPool::~SingleTaskThreadPool() {
  stop();
  join();
}

void SingleTaskThreadPool::setRunnable(std::shared_ptr<Runnable> runnable) {
  Synchronized s(monitor_);
  runnable_ = std::move(runnable);
}

void* SingleTaskThreadPool::threadMain(void* arg) {
  // The record outlives the thread: it is only dropped after the join.
  auto* thread = static_cast<Thread*>(arg);
  try {
    thread->runnable->run();
  } catch (const std::exception& e) {
    GlobalOutput.printf("SingleTaskThreadPool thread ended by %s: %s", typeid(e).name(), e.what());
  } catch (...) {
    GlobalOutput("SingleTaskThreadPool thread ended by an unknown exception");
  }
  SingleTaskThreadPool* pool = thread->pool;
  if (pool->beforeThreadFinishes_) {
    pool->beforeThreadFinishes_();
  }
  Synchronized s(pool->monitor_);
  thread->finished = true;
  ++pool->finished_;
  pool->monitor_.notifyAll();
  return nullptr;
}

std::vector<std::shared_ptr<SingleTaskThreadPool::Thread>> SingleTaskThreadPool::takeFinished() {
  std::vector<std::shared_ptr<Thread>> finished;
  const pthread_t self = pthread_self();
  std::vector<std::shared_ptr<Thread>> keep;
  for (auto& t : exited_) {
    if (t->finished && !pthread_equal(t->id, self)) {
      finished.push_back(t);
    } else {
      keep.push_back(t);
    }
  }
  exited_.swap(keep);
  return finished;
}

size_t SingleTaskThreadPool::addThreads(size_t n) {
  // Retired threads are joined outside the monitor, and only once they have
  // finished with it: a retiring thread still takes the monitor on its way
  // out, so joining it under the monitor would wait for ever.
  std::vector<std::shared_ptr<Thread>> finished;
  std::exception_ptr failure;
  {
    Synchronized s(monitor_);
    if (stopped_ || !runnable_) {
      return 0;
    }
    finished = takeFinished();
    try {
      startThreads(n);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  joinAll(finished);
  if (failure) {
    std::rethrow_exception(failure);
  }
  return n;
}

void SingleTaskThreadPool::startThreads(size_t n) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    throw SystemResourceException("pthread_attr_init failed");
  }
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
  pthread_attr_setstacksize(&attr, stackSize_);
  for (size_t i = 0; i < n; ++i) {
    auto thread = std::make_shared<Thread>();
    thread->runnable = runnable_;
    thread->pool = this;
    live_.push_back(thread);
    if (pthread_create(&thread->id, &attr, &threadMain, thread.get()) != 0) {
      live_.pop_back();
      pthread_attr_destroy(&attr);
      throw SystemResourceException("pthread_create failed");
    }
    thread->started = true;
    ++started_;
  }
  pthread_attr_destroy(&attr);
}

void SingleTaskThreadPool::threadExiting(pthread_t id) {
  std::shared_ptr<Thread> other;
  std::vector<std::shared_ptr<Thread>> finished;
  {
    Synchronized s(monitor_);
    if (stopped_) {
      return;
    }
    finished = takeFinished();
    for (auto it = live_.begin(); it != live_.end(); ++it) {
      if (pthread_equal((*it)->id, id)) {
        if (pthread_equal(id, pthread_self())) {
          exited_.push_back(*it);
        } else {
          other = *it;
        }
        live_.erase(it);
        break;
      }
    }
  }
  // Joining another thread under the monitor could deadlock with that
  // thread's own call into the pool.
  if (other && !other->joined) {
    pthread_join(other->id, nullptr);
    other->joined = true;
  }
  joinAll(finished);
}

void SingleTaskThreadPool::stop() {
  Synchronized s(monitor_);
  stopped_ = true;
  monitor_.notifyAll();
}

void SingleTaskThreadPool::joinAll(std::vector<std::shared_ptr<Thread>>& threads) {
  const pthread_t self = pthread_self();
  for (auto& t : threads) {
    if (!t->started || t->joined) {
      continue;
    }
    if (pthread_equal(t->id, self)) {
      pthread_detach(t->id);
    } else {
      pthread_join(t->id, nullptr);
    }
    t->joined = true;
  }
  threads.clear();
}

void SingleTaskThreadPool::join() {
  std::vector<std::shared_ptr<Thread>> live;
  std::vector<std::shared_ptr<Thread>> exited;
  {
    Synchronized s(monitor_);
    while (!stopped_) {
      monitor_.waitForever();
    }
    // Stopped: the lists no longer change, and the threads may still need
    // the monitor on their way out, so they are joined outside it.
    live.swap(live_);
    exited.swap(exited_);
  }
  joinAll(live);
  joinAll(exited);
}

bool SingleTaskThreadPool::waitForThreads(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Synchronized s(monitor_);
  while (!stopped_) {
    monitor_.waitForever();
  }
  while (finished_ < started_) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    monitor_.waitForTime(deadline);
  }
  return true;
}

size_t SingleTaskThreadPool::liveThreadCount() const {
  Synchronized s(monitor_);
  return live_.size();
}

}  // namespace concurrency
}  // namespace thrift
}  // namespace apache
