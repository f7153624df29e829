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
class ReplyFraming;

class ServerReadWatch;

// The server context of one handled frame. endRead hands the lead on.
class ConcurrentProcessorEventHandler : public TConcurrentServerContext {
 public:
  ConcurrentProcessorEventHandler(UniqueGuard* guard, const concurrency::Mutex* replyMutex,
                                  ServerReadWatch* watch)
      : guard_(guard), replyMutex_(replyMutex), watch_(watch) {}

  void beginRead() override {}
  void endRead() override;
  void beginWrite() override { replyMutex_->lock(); }
  void endWrite() override;
  void abandon() override { abandoned_ = true; }

  bool released() const { return released_; }
  // What the call's decoded arguments were charged, from the hand-off on.
  uint64_t decodedCharge() const { return decodedCharge_; }

 private:
  UniqueGuard* guard_;
  const concurrency::Mutex* replyMutex_;
  ServerReadWatch* watch_;
  bool released_ = false;
  bool abandoned_ = false;
  uint64_t decodedCharge_ = 0;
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
  bool hasBufferedData() override { return !dead_.load() && reader_.nextFrameReady(); }

  // Set before the watch is posted to a worker.
  void place(IOMultiTask* worker, IOTaskController* controller) {
    worker_ = worker;
    controller_ = controller;
  }

  // Leader lock held (or the watch not yet placed).
  bool readFrame();
  // For tests and fuzzing: read by peeking whenever the socket allows it,
  // as when other tasks wait for the lead.
  void setAlwaysPeek(bool always) { alwaysPeek_ = always; }
  const FrameReader& frameReader() const { return reader_; }

  // A call was read and is about to run (leader lock held). At the limit of
  // calls held for one connection, the connection is not read again until
  // one of them has been answered: a peer that does not take its replies
  // cannot make the daemon hold more of its calls, nor a thread for each.
  void callRead();
  // The budget charge of the values decoded since the last take (leader
  // lock held): from the hand-off on it belongs to the call that holds
  // them, since the protocol then reads the connection's next call.
  uint64_t takeDecodedCharge();
  // That call is over, answered or not, and its arguments are gone (any
  // thread, no lock held).
  void callDone(uint64_t decodedCharge);
  // Takes the bytes that were read off the socket by peeking; any thread.
  void settleReadBytes();
  // A reply was abandoned part-way (reply mutex held): none of it is sent,
  // and since the peer would take the next reply for that call's, no later
  // one either.
  void abandonReply();

 private:
  void die(UniqueGuard& guard, bool released);

  TConcurrentServer* server_;
  std::shared_ptr<protocol::TProtocol> inputProtocol_;
  std::shared_ptr<protocol::TProtocol> outputProtocol_;
  std::shared_ptr<transport::TMemoryBuffer> inputBuffer_;
  std::shared_ptr<transport::TSocket> socket_;
  std::shared_ptr<TConcurrentProcessor> processor_;
  // The output protocol's transport.
  ReplyFraming* replyFraming_ = nullptr;
  // The input protocol's, when it meters what it decodes.
  zusarn::DecodedMemoryMeter* decodeMeter_ = nullptr;
  IOMultiTask* worker_ = nullptr;
  IOTaskController* controller_ = nullptr;
  concurrency::Mutex replyMutex_;
  // Before the reader, which charges it; after the socket, which it may
  // shut down.
  FrameMemoryBudget::Holder budgetShare_;
  FrameReader reader_;
  // The leader reads by peeking, and the bytes leave the socket once their
  // call is answered (or at once for part of a frame): consuming them
  // would wake the peer, asleep for its reply, on the leader's time.
  const bool peeking_;
  bool alwaysPeek_ = false;
  std::atomic<size_t> unsettled_{0};
  // Serialises the settling of one connection; a leaf.
  concurrency::Mutex settleMutex_;
  std::atomic<uint32_t> callsHeld_{0};
  // Set by the first of the two death paths, which alone lowers the
  // controller's task count; from then on no further call is read.
  std::atomic<bool> dead_{false};
};

class ServerAcceptWatch : public IOTask {
 public:
  ServerAcceptWatch(TConcurrentServer* server, IOMultiTask* worker, IOTaskController* controller,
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
  IOTaskController* controller_;
  std::shared_ptr<transport::TServerSocket> serverSocket_;
  int backoffMs_;
};

}  // namespace server
}  // namespace thrift
}  // namespace apache
