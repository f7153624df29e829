#pragma once

// The daemon's RPC server: connections multiplexed over the worker's pool
// threads with level-triggered epoll, leader/follower. The leader reads a
// frame and the call's arguments, then hands the lead on and runs the call,
// so a long call never stalls polling.
//
// Lock order (every lock of the server, declared here and in IOMultiTask.h,
// SingleTaskThreadPool.h and ServerReadWatch.h):
//   1. a worker's leader mutex comes before its controller mutex and its pool
//      monitor;
//   2. the server mutex comes before every controller mutex and pool monitor;
//   3. stop takes the server mutex alone, then each pool monitor and each
//      controller mutex one after the other, never two at once;
//   4. a connection's reply mutex is taken only after the leader mutex has
//      been handed on, and nothing is locked under it;
//   5. the connection-list mutex and a connection's settle mutex are leaves:
//      taken under any of the above, they take nothing themselves;
//   6. the frame memory budget's mutex comes before the frame mutex of each
//      connection's share, which is a leaf; the budget's mutex is taken
//      under a leader mutex, never the other way round.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include <thrift/concurrency/Mutex.h>
#include <thrift/protocol/TProtocol.h>
#include <thrift/transport/TServerSocket.h>

#include "server/FrameMemoryBudget.h"
#include "server/FrameReader.h"
#include "server/IOMultiTask.h"
#include "server/ReplyTransport.h"
#include "server/SingleTaskThreadPool.h"
#include "server/TConcurrentProcessor.h"

namespace apache {
namespace thrift {
namespace server {

class TPureConcurrentServer {
 public:
  virtual ~TPureConcurrentServer() = default;
  // Starts the pool threads and returns at once; throws on failure.
  virtual void serve() = 0;
  // Makes every worker stop; returns at once; safe from any thread, and again.
  virtual void stop() = 0;
  // Waits for stop, then for every pool thread.
  virtual void join() = 0;
};

// The daemon uses the defaults; tests shrink them.
struct ConcurrentServerTuning {
  int pollTimeoutMs = IOMultiTask::kDefaultPollTimeoutMs;
  // How long a follower spins for the lead while the leader serves, before
  // it sleeps; zero: never.
  int leaderSpinMicros = 5;
  // A worker takes connections while its task count is at most this.
  uint64_t maxTaskCount = 999999;
  size_t threadStackSize = concurrency::SingleTaskThreadPool::kDefaultStackSize;
  // Back-off after an accept failure that passes (out of descriptors or
  // memory, an aborted connection), doubling up to the maximum.
  int acceptBackoffMinMs = 10;
  int acceptBackoffMaxMs = 1000;
  // How long join lets running calls finish before it shuts down the
  // connections whose replies still hold threads (a peer that never reads).
  int stopGraceMs = 10000;
  // A peer that has not taken a whole reply within this time is dropped; its
  // other calls' results go with it and its session is released.
  int replyTimeoutSeconds = 10;
  // Threads that replies waiting for their peers may hold in all, counting
  // each such connection as the calls it may hold: past it, the peer whose
  // reply has waited longest is dropped as on its time-out.
  size_t maxReplyWaitThreads = 64;
  // Threads above the worker's start that no call needed retire within this
  // time.
  int idleThreadRetireMs = IOMultiTask::kDefaultIdleRetireMs;
  // Calls of one connection read and not yet answered; at this many the
  // connection is not read again until one is.
  uint32_t maxCallsPerConnection = 4;
  // Bytes that frame buffers of all connections together may hold, with
  // what the decoded arguments of their calls in flight hold when the
  // protocol meters them. When it runs short, a partial frame that has not
  // grown for the stall time-out is dropped, then the largest partial frame,
  // unless the connection that asks would hold more; that one is dropped.
  uint64_t frameMemoryBudget = uint64_t{1} << 30;
  // What one connection may hold of it; zero: half of it.
  uint64_t connectionMemoryShare = 0;
  int frameStallTimeoutSeconds = 10;
};

class TConcurrentServer : public TPureConcurrentServer {
 public:
  static constexpr size_t kDefaultThreadsPerWorker = 3;
  static constexpr size_t kDefaultMaxFrameSize = 0x10000000;

  TConcurrentServer(std::shared_ptr<transport::TServerSocket> serverSocket, size_t threadsPerWorker,
                    size_t maxFrameSize,
                    std::shared_ptr<TConcurrentProcessorFactory> processorFactory,
                    std::shared_ptr<protocol::TProtocolFactory> protocolFactory,
                    ConcurrentServerTuning tuning = {});
  // Stops and joins, so that teardown never leaves a thread behind.
  ~TConcurrentServer() override;

  void serve() override;
  void stop() override;
  void join() override;

  // One accepted connection; called outside the leader lock. Never throws.
  void add(std::shared_ptr<transport::TTransport> client);

  // Every live connection's socket, so that join can unblock its replies.
  void registerConnection(transport::TSocket* socket);
  void unregisterConnection(transport::TSocket* socket);

  size_t maxFrameSize() const { return maxFrameSize_; }
  FrameMemoryBudget& frameMemoryBudget() { return frameMemoryBudget_; }
  WaitingReplies& waitingReplies() { return waitingReplies_; }
  size_t threadsPerWorker() const { return threadsPerWorker_; }
  const ConcurrentServerTuning& tuning() const { return tuning_; }

  // For tests and diagnostics.
  size_t workerCount() const;
  size_t threadCount(size_t worker) const;
  uint64_t taskCount(size_t worker) const;
  concurrency::LeaderLock::Counts leaderCounts(size_t worker) const;

 private:
  struct Worker {
    std::shared_ptr<IOMultiTask> task;
    std::shared_ptr<IOTaskController> controller;
    std::shared_ptr<concurrency::SingleTaskThreadPool> pool;
  };

  // Server mutex held.
  Worker& addWorker(uint64_t initialTaskCount);
  std::vector<Worker> snapshotWorkers() const;
  void shutdownConnections();

  // First, so that they outlive every connection.
  FrameMemoryBudget frameMemoryBudget_;
  WaitingReplies waitingReplies_;
  std::vector<Worker> workers_;
  concurrency::Mutex serverMutex_;
  bool stopped_ = false;
  std::shared_ptr<transport::TServerSocket> serverSocket_;
  const size_t threadsPerWorker_;
  const size_t maxFrameSize_;
  std::shared_ptr<TConcurrentProcessorFactory> processorFactory_;
  std::shared_ptr<protocol::TProtocolFactory> protocolFactory_;
  const ConcurrentServerTuning tuning_;
  std::mutex connectionsMutex_;
  std::unordered_set<transport::TSocket*> connections_;
};

// A listening Unix-domain socket in the abstract namespace (name without the
// leading NUL).
std::shared_ptr<transport::TServerSocket> makeAbstractServerSocket(const std::string& name);

}  // namespace server
}  // namespace thrift
}  // namespace apache
