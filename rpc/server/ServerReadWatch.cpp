#include "server/ServerReadWatch.h"

#include <errno.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <string>

#include <thrift/TConfiguration.h>
#include <thrift/TOutput.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TTransportException.h>

#include "server/ReplyTransport.h"
#include "server/TConcurrentServer.h"

namespace apache {
namespace thrift {
namespace server {

using protocol::TProtocolException;
using transport::TTransportException;

namespace {

const char kCorruptHeader[] = "ServerReadWatch: Stream header is corrupt.";
const char kScheduleDeath[] =
    "ServerReadWatch: Either the callback, or the output caused an exception.  Scheduling a "
    "connection death";
const char kKillConnection[] = "ServerReadWatch read failed.  Killing connection.";
const char kAcceptFailed[] = "ServerAcceptWatch accept failed, tearing down server";
const char kAcceptBackingOff[] = "ServerAcceptWatch accept failed (%s), retrying in %d ms";

const char kReadFailed[] = "TSocket::read()";
const char kCutOffForMemory[] = "Partial frame dropped for the memory budget";
const char kAcceptResumeFailed[] = "ServerAcceptWatch could not resume accepting: %s";
const char kResumeFailed[] = "ServerReadWatch could not resume a held connection: %s";

// Reads what the socket holds without waiting. The socket transport's own
// read is not used: it counts every byte of the connection against one
// message limit and waits when nothing is there.
long readAvailable(int fd, uint8_t* buffer, size_t len, int flags = 0) {
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, len, flags | MSG_DONTWAIT);
    if (n >= 0) {
      return static_cast<long>(n);
    }
    const int error = errno;
    if (error == EINTR) {
      continue;
    }
    if (error == EAGAIN || error == EWOULDBLOCK) {
      return -1;
    }
    if (error == ECONNRESET) {
      return 0;
    }
    throw TTransportException(TTransportException::UNKNOWN, kReadFailed, error);
  }
}

// Whether the socket lets successive peeks go on where the last one ended,
// so that bytes can be read and taken off the socket later.
bool enablePeekOffset(int fd) {
  int offset = 0;
  return ::setsockopt(fd, SOL_SOCKET, SO_PEEK_OFF, &offset, sizeof offset) == 0;
}

}  // namespace

void ConcurrentProcessorEventHandler::endRead() {
  if (abandoned_) {
    return;
  }
  released_ = true;
  decodedCharge_ = watch_->takeDecodedCharge();
  watch_->callRead();
  guard_->unlock();
}

void ConcurrentProcessorEventHandler::endWrite() {
  if (abandoned_) {
    watch_->abandonReply();
  }
  replyMutex_->unlock();
}

ServerReadWatch::ServerReadWatch(TConcurrentServer* server,
                                 std::shared_ptr<transport::TSocket> socket,
                                 const std::shared_ptr<protocol::TProtocolFactory>& protocolFactory,
                                 TConcurrentProcessorFactory& processorFactory)
    : server_(server),
      socket_(std::move(socket)),
      budgetShare_(server->frameMemoryBudget(),
                   [fd = socket_->getSocketFD()] { ::shutdown(fd, SHUT_RDWR); }),
      reader_(server->maxFrameSize(), &budgetShare_),
      peeking_(enablePeekOffset(socket_->getSocketFD())) {
  // Thrift's default message limit is below the largest frame; each frame
  // then narrows the limit to its own length.
  const int limit = static_cast<int>(std::min<size_t>(
      INT_MAX, std::max<size_t>(server->maxFrameSize(), TConfiguration::DEFAULT_MAX_MESSAGE_SIZE)));
  auto config = std::make_shared<TConfiguration>(limit, limit);
  inputBuffer_ = std::make_shared<transport::TMemoryBuffer>(config);
  inputProtocol_ = protocolFactory->getProtocol(inputBuffer_);
  // What a call's arguments hold once decoded counts against the same budget
  // as the frames they came in.
  decodeMeter_ = dynamic_cast<zusarn::DecodedMemoryMeter*>(inputProtocol_.get());
  if (decodeMeter_ != nullptr) {
    decodeMeter_->setDecodeBudget(&budgetShare_);
  }
  // A big reply's write buffer is given back after its flush, as the read
  // buffer is after its frame.
  auto replies = std::make_shared<ReplyTransport>(
      socket_->getSocketFD(), std::chrono::seconds(server->tuning().replyTimeoutSeconds),
      &server->waitingReplies(), config);
  auto framed = std::make_shared<ReplyFraming>(
      replies, static_cast<uint32_t>(transport::TFramedTransport::DEFAULT_BUFFER_SIZE),
      static_cast<uint32_t>(FrameReader::kRetainedSize), config);
  replyFraming_ = framed.get();
  outputProtocol_ = protocolFactory->getProtocol(framed);
  TConnectionInfo info;
  info.input = inputProtocol_;
  info.output = outputProtocol_;
  info.transport = socket_;
  processor_ = processorFactory.getProcessor(info);
  server_->registerConnection(socket_.get());
}

ServerReadWatch::~ServerReadWatch() {
  // A peer whose bytes were all taken sees an orderly close, not a reset.
  settleReadBytes();
  // The processor first: its release hands the handler back while the
  // connection still exists.
  processor_.reset();
  // What the protocol holds goes back before its share does.
  if (decodeMeter_ != nullptr) {
    decodeMeter_->setDecodeBudget(nullptr);
  }
  server_->unregisterConnection(socket_.get());
}

int ServerReadWatch::getFD() { return socket_->getSocketFD(); }

bool ServerReadWatch::readFrame() {
  const int fd = socket_->getSocketFD();
  // Alone, a plain read costs less than a peek and its later settling; but
  // a plain read takes from the front of the socket, so not while bytes
  // read by peeking are still there.
  const bool peek = peeking_ && (alwaysPeek_ || unsettled_.load() > 0 ||
                                 (worker_ != nullptr && worker_->leadInDemand()));
  auto source = [this, fd, peek](uint8_t* buffer, size_t len) {
    if (!peek) {
      return readAvailable(fd, buffer, len);
    }
    const long got = readAvailable(fd, buffer, len, MSG_PEEK);
    if (got > 0) {
      unsettled_.fetch_add(static_cast<size_t>(got));
    }
    return got;
  };
  if (!reader_.readFrame(source)) {
    // Part of a frame, or nothing new: the peer may need the room to send
    // the rest, and bytes already read must not keep the socket readable.
    settleReadBytes();
    return false;
  }
  // Whatever the last message left unread or uncounted, this one starts afresh.
  inputBuffer_->readEnd();
  inputBuffer_->resetBuffer(const_cast<uint8_t*>(reader_.frame()), reader_.frameLength(),
                            transport::TMemoryBuffer::OBSERVE);
  // Sizes announced inside the frame are checked against the frame itself.
  inputBuffer_->updateKnownMessageSize(static_cast<long>(reader_.frameLength()));
  return true;
}

void ServerReadWatch::settleReadBytes() {
  if (unsettled_.load() == 0) {
    return;
  }
  concurrency::Guard g(settleMutex_);
  uint8_t scratch[4096];
  try {
    // Counted down only once gone, so that the leader reads plainly only
    // when no read byte is left in the socket.
    for (size_t left = unsettled_.load(); left > 0;) {
      const long got =
          readAvailable(socket_->getSocketFD(), scratch, std::min(left, sizeof scratch));
      if (got <= 0) {
        // The socket failed: its next read reports it.
        return;
      }
      left -= static_cast<size_t>(got);
      unsettled_.fetch_sub(static_cast<size_t>(got));
    }
  } catch (const TTransportException&) {
    // As above.
  }
}

void ServerReadWatch::abandonReply() {
  replyFraming_->discardUnflushed();
  ::shutdown(socket_->getSocketFD(), SHUT_RDWR);
}

void ServerReadWatch::callRead() {
  // The payload is consumed: give back a big frame's memory now, not when
  // the connection speaks again.
  reader_.release();
  if (callsHeld_.fetch_add(1) + 1 >= server_->tuning().maxCallsPerConnection) {
    worker_->holdCurrentTask();
  }
}

uint64_t ServerReadWatch::takeDecodedCharge() {
  return decodeMeter_ != nullptr ? decodeMeter_->takeDecodedCharge() : 0;
}

void ServerReadWatch::callDone(uint64_t decodedCharge) {
  budgetShare_.give(decodedCharge);
  if (callsHeld_.fetch_sub(1) == server_->tuning().maxCallsPerConnection) {
    std::shared_ptr<ServerReadWatch> self = shared_from_this();
    IOMultiTask* worker = worker_;
    try {
      controller_->post([self, worker](UniqueGuard&) { worker->releaseTask(self.get()); });
    } catch (const std::exception& e) {
      // Without its wake-up the connection is never read again: end it.
      GlobalOutput.printf(kResumeFailed, e.what());
      ::shutdown(socket_->getSocketFD(), SHUT_RDWR);
    }
  }
}

void ServerReadWatch::handle(UniqueGuard& guard) {
  ConcurrentProcessorEventHandler context(&guard, &replyMutex_, this);
  bool dispatched = false;
  if (dead_.load()) {
    // Its removal is queued; frames still in memory are not calls any more.
    guard.unlock();
    return;
  }
  try {
    if (budgetShare_.cutOff()) {
      throw TProtocolException(TProtocolException::SIZE_LIMIT, kCutOffForMemory);
    }
    if (!readFrame()) {
      guard.unlock();
      return;
    }
    dispatched = processor_->process(inputProtocol_, outputProtocol_, &context, nullptr);
  } catch (...) {
    if (!context.released()) {
      // The lead is still held: nobody else reads with the protocol.
      budgetShare_.give(takeDecodedCharge());
    }
    // Dead first: the call's end may resume the connection, and nothing of
    // it may be read after a failure.
    die(guard, context.released());
    if (context.released()) {
      callDone(context.decodedCharge());
    }
    return;
  }
  if (context.released()) {
    // After the reply the peer is awake already: taking its bytes off the
    // socket now wakes nobody, where doing it under the lead would wake it
    // only to find nothing to read.
    settleReadBytes();
    callDone(context.decodedCharge());
  }
  if (!dispatched) {
    if (!context.released()) {
      budgetShare_.give(takeDecodedCharge());
    }
    // The stream cannot be trusted past a refused header.
    GlobalOutput(kCorruptHeader);
    die(guard, context.released());
  }
}

void ServerReadWatch::die(UniqueGuard& guard, bool released) {
  std::shared_ptr<ServerReadWatch> self = shared_from_this();
  const int64_t countDelta = dead_.exchange(true) ? 0 : -1;
  if (released) {
    GlobalOutput(kScheduleDeath);
    IOMultiTask* worker = worker_;
    controller_->post([self, worker](UniqueGuard&) { worker->removeIOTask(self.get()); },
                      countDelta);
    return;
  }
  GlobalOutput(kKillConnection);
  worker_->removeIOTask(this);
  guard.unlock();
  controller_->adjustTaskCount(countDelta);
}

ServerAcceptWatch::ServerAcceptWatch(TConcurrentServer* server, IOMultiTask* worker,
                                     IOTaskController* controller,
                                     std::shared_ptr<transport::TServerSocket> serverSocket)
    : server_(server),
      worker_(worker),
      controller_(controller),
      serverSocket_(std::move(serverSocket)),
      backoffMs_(server->tuning().acceptBackoffMinMs) {}

ServerAcceptWatch::~ServerAcceptWatch() {
  try {
    serverSocket_->interrupt();
  } catch (...) {
    // Nothing left to wake.
  }
}

int ServerAcceptWatch::getFD() { return serverSocket_->getSocketFD(); }

bool ServerAcceptWatch::isTransientFailure(const std::exception& e) {
  const auto* transportError = dynamic_cast<const TTransportException*>(&e);
  if (transportError == nullptr || transportError->getType() != TTransportException::UNKNOWN) {
    return false;
  }
  // The transport keeps the errno only as text behind the failed call's name.
  const std::string what = e.what();
  for (int error : {EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED, EINTR}) {
    if (what == "accept(): " + TOutput::strerror_s(error)) {
      return true;
    }
  }
  return what == "Unknown: " + TOutput::strerror_s(EINTR);
}

void ServerAcceptWatch::handle(UniqueGuard& guard) {
  std::shared_ptr<transport::TTransport> client;
  try {
    client = serverSocket_->accept();
  } catch (const std::exception& e) {
    if (isTransientFailure(e)) {
      const ConcurrentServerTuning& tuning = server_->tuning();
      GlobalOutput.printf(kAcceptBackingOff, e.what(), backoffMs_);
      worker_->pauseTask(this, std::chrono::milliseconds(backoffMs_));
      backoffMs_ = std::min(backoffMs_ * 2, tuning.acceptBackoffMaxMs);
      guard.unlock();
      return;
    }
    GlobalOutput(kAcceptFailed);
    worker_->shutdown();
    // As on a stop: no leader runs the queue again, so what a running call
    // posts must not keep its connection and session alive.
    controller_->close();
    guard.unlock();
    server_->stop();
    // Nobody accepts any more: later clients are refused rather than queued
    // by the kernel to wait for an answer that never comes.
    try {
      serverSocket_->close();
    } catch (const std::exception&) {
      // Already unusable.
    }
    return;
  }
  backoffMs_ = server_->tuning().acceptBackoffMinMs;
  // One connection is built at a time: a flood of connections then waits in
  // the kernel's queue instead of taking a pool thread each.
  worker_->holdCurrentTask();
  guard.unlock();
  server_->add(std::move(client));
  IOMultiTask* worker = worker_;
  try {
    controller_->post([worker, this](UniqueGuard&) { worker->releaseTask(this); });
  } catch (const std::exception& e) {
    GlobalOutput.printf(kAcceptResumeFailed, e.what());
  }
}

}  // namespace server
}  // namespace thrift
}  // namespace apache
