#pragma once

// The write side of one connection: each reply goes straight to the socket,
// and a peer that has not taken a whole reply within the time-out is cut off,
// so a client that never reads holds a pool thread for a bounded time only.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include <thrift/TConfiguration.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TVirtualTransport.h>

namespace apache {
namespace thrift {
namespace server {

// The replies of a server's connections that wait for their peers to take
// them. Each holds its thread, and every other call of its connection may
// come to hold one behind it: past the bound, the reply that has waited
// longest is cut off, as its time-out would.
class WaitingReplies {
 public:
  // threadsPerReply: the calls one connection may hold.
  WaitingReplies(size_t maxThreads, size_t threadsPerReply);

  // One reply's wait, from the first send that would block to its end.
  class Wait {
   public:
    Wait(WaitingReplies& replies, int fd);
    ~Wait();
    Wait(const Wait&) = delete;
    Wait& operator=(const Wait&) = delete;
    // Cut off for the bound: its socket was shut down.
    bool cutOff() const { return cutOff_.load(std::memory_order_acquire); }

   private:
    friend class WaitingReplies;
    WaitingReplies& replies_;
    const int fd_;
    std::atomic<bool> cutOff_{false};
    bool listed_ = false;
    std::list<Wait*>::iterator at_;
  };

  size_t waiting() const;

 private:
  const size_t maxWaits_;
  // A leaf.
  mutable std::mutex mutex_;
  // Oldest first.
  std::list<Wait*> waits_;
};

class ReplyTransport : public transport::TVirtualTransport<ReplyTransport> {
 public:
  // Without waitingReplies, a reply waits for its time-out alone.
  ReplyTransport(int fd, std::chrono::milliseconds timeout, WaitingReplies* waitingReplies,
                 std::shared_ptr<TConfiguration> config = nullptr);

  bool isOpen() const override { return true; }
  // Sends every byte or throws TTransportException: TIMED_OUT when the peer
  // did not take them in time or was cut off for others that wait, UNKNOWN
  // for a socket error. Either way the
  // connection is shut down, so replies queued behind fail at once and the
  // leader sees the hang-up.
  void write(const uint8_t* buffer, uint32_t length);

 private:
  [[noreturn]] void fail(int type, const char* message, int error);

  const int fd_;
  const std::chrono::milliseconds timeout_;
  WaitingReplies* const waitingReplies_;
};

// Frames the replies of one connection in one buffer.
class ReplyFraming : public transport::TFramedTransport {
 public:
  using TFramedTransport::TFramedTransport;
  // Drops what was written since the last flush: a reply abandoned part-way
  // must not go out in front of the next one.
  void discardUnflushed() { wBase_ = wBuf_.get() + sizeof(uint32_t); }
};

}  // namespace server
}  // namespace thrift
}  // namespace apache
