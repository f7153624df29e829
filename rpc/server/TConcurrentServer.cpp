#include "server/TConcurrentServer.h"

#include <malloc.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <string>

#include <thrift/TOutput.h>
#include <thrift/transport/TSocket.h>
#include <thrift/transport/TTransportException.h>

#include "server/ServerReadWatch.h"

namespace apache {
namespace thrift {
namespace server {

using concurrency::Guard;
using transport::TTransportException;

namespace {

const char kClosedEarly[] = "Server closed very early";
const char kAddFailed[] = "TConcurrentServer::add failed, dropping connection";
const char kNotASocket[] = "accepted transport is not a socket";
const char kUnblockingReplies[] =
    "TConcurrentServer::join shutting down connections that hold up the stop";

}  // namespace

namespace {

// glibc raises its mmap threshold to the largest block freed so far, up to
// 32 MiB: after one big frame, peers' large frames, arguments and replies come
// from the heaps of the threads' arenas, which keep them once freed. A fixed
// threshold hands every large block back to the system as it is freed.
// Fixing it also stops glibc from raising the trim threshold with it, so the
// trim threshold keeps glibc's own ratio: otherwise the buffers of every
// larger call, freed at the top of a heap, would go back to the system and be
// faulted in again by the next call. What a burst leaves is trimmed after it.
void keepLargeBlocksOutOfTheHeap() {
  constexpr int kMmapThreshold = 256 * 1024;
  static std::once_flag once;
  std::call_once(once, [] {
    ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    ::mallopt(M_TRIM_THRESHOLD, 2 * kMmapThreshold);
  });
}

}  // namespace

TConcurrentServer::TConcurrentServer(std::shared_ptr<transport::TServerSocket> serverSocket,
                                     size_t threadsPerWorker, size_t maxFrameSize,
                                     std::shared_ptr<TConcurrentProcessorFactory> processorFactory,
                                     std::shared_ptr<protocol::TProtocolFactory> protocolFactory,
                                     ConcurrentServerTuning tuning)
    : frameMemoryBudget_(tuning.frameMemoryBudget,
                         tuning.connectionMemoryShare != 0 ? tuning.connectionMemoryShare
                                                           : tuning.frameMemoryBudget / 2,
                         std::chrono::seconds(tuning.frameStallTimeoutSeconds)),
      waitingReplies_(tuning.maxReplyWaitThreads, tuning.maxCallsPerConnection),
      serverSocket_(std::move(serverSocket)),
      threadsPerWorker_(threadsPerWorker),
      maxFrameSize_(maxFrameSize),
      processorFactory_(std::move(processorFactory)),
      protocolFactory_(std::move(protocolFactory)),
      tuning_(tuning) {
  keepLargeBlocksOutOfTheHeap();
}

TConcurrentServer::~TConcurrentServer() {
  stop();
  join();
  // Tasks left on workers whose threads never ran still point at us.
  std::vector<Worker> workers;
  {
    Guard g(serverMutex_);
    // The list is moved out so that each shutdown runs without the server mutex held.
    workers.swap(workers_);
  }
  for (auto& worker : workers) {
    worker.task->shutdown();
  }
}

TConcurrentServer::Worker& TConcurrentServer::addWorker(uint64_t initialTaskCount) {
  Worker worker;
  worker.pool = std::make_shared<concurrency::SingleTaskThreadPool>(tuning_.threadStackSize);
  worker.task = std::make_shared<IOMultiTask>(
      worker.pool.get(), tuning_.pollTimeoutMs, std::chrono::microseconds(tuning_.leaderSpinMicros),
      threadsPerWorker_, std::chrono::milliseconds(tuning_.idleThreadRetireMs));
  worker.pool->setRunnable(worker.task);
  worker.task->setBeforeIdleWait(
      [this] { return frameMemoryBudget_.returnFreedMemoryAfterBurst(); });
  worker.controller = std::make_shared<IOTaskController>(initialTaskCount);
  worker.task->addIOTask(worker.controller);
  workers_.push_back(std::move(worker));
  return workers_.back();
}

void TConcurrentServer::serve() {
  std::shared_ptr<IOMultiTask> task;
  {
    Guard g(serverMutex_);
    if (stopped_) {
      throw TTransportException(TTransportException::NOT_OPEN, kClosedEarly);
    }
    Worker& worker = addWorker(2);
    task = worker.task;
    auto accept = std::make_shared<ServerAcceptWatch>(this, worker.task.get(),
                                                      worker.controller.get(), serverSocket_);
    serverSocket_->listen();
    worker.task->addIOTask(accept);
  }
  task->startThreads(threadsPerWorker_);
}

std::vector<TConcurrentServer::Worker> TConcurrentServer::snapshotWorkers() const {
  Guard g(serverMutex_);
  return workers_;
}

void TConcurrentServer::stop() {
  {
    Guard g(serverMutex_);
    // Set before the snapshot: add checks it under the same mutex, so a worker that add creates is
    // either in the snapshot or never created.
    stopped_ = true;
  }
  for (const Worker& worker : snapshotWorkers()) {
    worker.pool->stop();
    IOMultiTask* task = worker.task.get();
    IOTaskController* controller = worker.controller.get();
    worker.controller->post([task, controller](UniqueGuard&) {
      task->shutdown();
      controller->close();
    });
  }
  try {
    serverSocket_->interruptChildren();
  } catch (const std::exception& e) {
    // Only logged, since the workers have already been told to stop by now.
    GlobalOutput.printf("TConcurrentServer::stop interruptChildren failed: %s", e.what());
  }
}

void TConcurrentServer::join() {
  const std::vector<Worker> workers = snapshotWorkers();
  // One deadline covers all workers together. With a grace of 10000 ms, if the first worker takes
  // 4 s to end, the second has 6 s left; once the deadline has passed, the wait is zero and not
  // negative.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(tuning_.stopGraceMs);
  bool ended = true;
  for (const Worker& worker : workers) {
    const auto left = std::max(std::chrono::steady_clock::duration::zero(),
                               deadline - std::chrono::steady_clock::now());
    if (!worker.pool->waitForThreads(std::chrono::duration_cast<std::chrono::milliseconds>(left))) {
      ended = false;
      break;
    }
  }
  if (!ended) {
    GlobalOutput(kUnblockingReplies);
    // Connections are not kept per worker, so one slow worker has the connections of all of them
    // shut down.
    shutdownConnections();
  }
  for (const Worker& worker : workers) {
    worker.pool->join();
  }
}

void TConcurrentServer::registerConnection(transport::TSocket* socket) {
  std::lock_guard<std::mutex> lock(connectionsMutex_);
  connections_.insert(socket);
}

void TConcurrentServer::unregisterConnection(transport::TSocket* socket) {
  std::lock_guard<std::mutex> lock(connectionsMutex_);
  connections_.erase(socket);
}

void TConcurrentServer::shutdownConnections() {
  // Held across the loop so that no socket can unregister while its descriptor is in use. Shutdown
  // wakes a blocked reader or writer but leaves the descriptor open for its owner to close.
  std::lock_guard<std::mutex> lock(connectionsMutex_);
  for (transport::TSocket* socket : connections_) {
    ::shutdown(socket->getSocketFD(), SHUT_RDWR);
  }
}

void TConcurrentServer::add(std::shared_ptr<transport::TTransport> client) {
  try {
    auto socket = std::dynamic_pointer_cast<transport::TSocket>(client);
    if (!socket) {
      throw TTransportException(TTransportException::BAD_ARGS, kNotASocket);
    }
    auto watch =
        std::make_shared<ServerReadWatch>(this, socket, protocolFactory_, *processorFactory_);
    Guard g(serverMutex_);
    if (stopped_) {
      return;
    }
    auto post = [this, &watch](Worker& worker) {
      IOMultiTask* task = worker.task.get();
      watch->place(task, worker.controller.get());
      return worker.controller->postIfRoom([watch, task](UniqueGuard&) { task->addIOTask(watch); },
                                           tuning_.maxTaskCount);
    };
    for (Worker& worker : workers_) {
      if (post(worker)) {
        return;
      }
    }
    Worker& worker = addWorker(1);
    post(worker);
    worker.task->rebuildPollSet();
    worker.task->startThreads(threadsPerWorker_);
  } catch (const std::exception& e) {
    GlobalOutput.printf("%s: %s", kAddFailed, e.what());
  } catch (...) {
    GlobalOutput(kAddFailed);
  }
}

size_t TConcurrentServer::workerCount() const {
  Guard g(serverMutex_);
  return workers_.size();
}

size_t TConcurrentServer::threadCount(size_t worker) const {
  auto workers = snapshotWorkers();
  // An index past the end gives 0. The snapshot's shared pointers keep the pool alive during the
  // call.
  return worker < workers.size() ? workers[worker].pool->liveThreadCount() : 0;
}

uint64_t TConcurrentServer::taskCount(size_t worker) const {
  auto workers = snapshotWorkers();
  return worker < workers.size() ? workers[worker].controller->taskCount() : 0;
}

concurrency::LeaderLock::Counts TConcurrentServer::leaderCounts(size_t worker) const {
  auto workers = snapshotWorkers();
  return worker < workers.size() ? workers[worker].task->leaderCounts()
                                 : concurrency::LeaderLock::Counts{};
}

std::shared_ptr<transport::TServerSocket> makeAbstractServerSocket(const std::string& name) {
  // The NUL is built by count because a literal "\0" would convert to an empty string. The name
  // "abc" thus becomes four bytes.
  return std::make_shared<transport::TServerSocket>(std::string(1, '\0') + name);
}

}  // namespace server
}  // namespace thrift
}  // namespace apache
