#pragma once

// The connection tasks of the concurrent server: the accept watch on the
// listening socket and one read watch per connection, which assembles frames
// and hands each one to the connection's processor. Lock order: see
// TConcurrentServer.h.

#include <atomic>
#include <memory>

#include <thrift/concurrency/Mutex.h>
#include <thrift/protocol/TProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerSocket.h>
#include <thrift/transport/TSocket.h>

#include "server/FrameReader.h"
#include "server/IOMultiTask.h"
#include "server/TConcurrentProcessor.h"

namespace apache {
namespace thrift {
namespace server {

class TConcurrentServer;

// The server context of one handled frame. endRead hands the lead on.
class ConcurrentProcessorEventHandler : public TConcurrentServerContext {
 public:
  ConcurrentProcessorEventHandler(UniqueGuard* guard, const concurrency::Mutex* replyMutex,
                                  FrameReader* reader)
      : guard_(guard), replyMutex_(replyMutex), reader_(reader) {}

  void beginRead() override {}
  void endRead() override;
  void beginWrite() override { replyMutex_->lock(); }
  void endWrite() override { replyMutex_->unlock(); }
  void abandon() override { abandoned_ = true; }

  bool released() const { return released_; }

 private:
  UniqueGuard* guard_;
  const concurrency::Mutex* replyMutex_;
  FrameReader* reader_;
  bool released_ = false;
  bool abandoned_ = false;
};

class ServerReadWatch : public IOTask, public std::enable_shared_from_this<ServerReadWatch> {
 public:
  // Builds the connection's transports and protocols and asks the factory for
  // its processor; throws what they throw.
  ServerReadWatch(TConcurrentServer* server, std::shared_ptr<transport::TSocket> socket,
                  const std::shared_ptr<protocol::TProtocolFactory>& protocolFactory,
                  TConcurrentProcessorFactory& processorFactory);
  ~ServerReadWatch() override;

  int getFD() override;
  void handle(UniqueGuard& guard) override;
  bool hasBufferedData() override { return reader_.nextFrameReady(); }

  // Set before the watch is posted to a worker.
  void place(IOMultiTask* worker, IOTaskController* controller) {
    worker_ = worker;
    controller_ = controller;
  }

  // Leader lock held (or the watch not yet placed).
  bool readFrame();
  const FrameReader& frameReader() const { return reader_; }

 private:
  void die(UniqueGuard& guard, bool released);

  TConcurrentServer* server_;
  std::shared_ptr<protocol::TProtocol> inputProtocol_;
  std::shared_ptr<protocol::TProtocol> outputProtocol_;
  std::shared_ptr<transport::TMemoryBuffer> inputBuffer_;
  std::shared_ptr<transport::TSocket> socket_;
  std::shared_ptr<TConcurrentProcessor> processor_;
  IOMultiTask* worker_ = nullptr;
  IOTaskController* controller_ = nullptr;
  concurrency::Mutex replyMutex_;
  FrameReader reader_;
  // The controller's task count is lowered once per connection, whichever of
  // the two death paths comes first.
  std::atomic<bool> counted_{false};
};

class ServerAcceptWatch : public IOTask {
 public:
  ServerAcceptWatch(TConcurrentServer* server, IOMultiTask* worker,
                    std::shared_ptr<transport::TServerSocket> serverSocket);
  // Wakes an accept in progress.
  ~ServerAcceptWatch() override;

  int getFD() override;
  void handle(UniqueGuard& guard) override;
  bool hasBufferedData() override { return false; }

  // Failures that pass with time: out of descriptors or memory, an aborted
  // connection, a signal.
  static bool isTransientFailure(const std::exception& e);

 private:
  TConcurrentServer* server_;
  IOMultiTask* worker_;
  std::shared_ptr<transport::TServerSocket> serverSocket_;
  int backoffMs_;
};

}  // namespace server
}  // namespace thrift
}  // namespace apache
