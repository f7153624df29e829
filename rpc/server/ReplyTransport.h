#pragma once

// The write side of one connection: each reply goes straight to the socket,
// and a peer that has not taken a whole reply within the time-out is cut off,
// so a client that never reads holds a pool thread for a bounded time only.

#include <chrono>
#include <cstdint>
#include <memory>

#include <thrift/TConfiguration.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TVirtualTransport.h>

namespace apache {
namespace thrift {
namespace server {

class ReplyTransport : public transport::TVirtualTransport<ReplyTransport> {
 public:
  ReplyTransport(int fd, std::chrono::milliseconds timeout,
                 std::shared_ptr<TConfiguration> config = nullptr);

  bool isOpen() const override { return true; }
  // Sends every byte or throws TTransportException: TIMED_OUT when the peer
  // did not take them in time, UNKNOWN for a socket error. Either way the
  // connection is shut down, so replies queued behind fail at once and the
  // leader sees the hang-up.
  void write(const uint8_t* buffer, uint32_t length);

 private:
  [[noreturn]] void fail(int type, const char* message, int error);

  const int fd_;
  const std::chrono::milliseconds timeout_;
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
