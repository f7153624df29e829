// The session's framed transport. Calls are written as the RPC library's
// framed transport writes them (one frame per call, sent at the flush);
// each reply is read from exactly one frame:
// - reading past the end of the reply's frame fails instead of waiting for a
//   next frame the daemon never sends;
// - what the protocol leaves unread of a frame is dropped at the end of the
//   reply, so no later call reads it as part of its own reply;
// - a frame may hold up to kMaxFrameSize bytes, and its buffer grows with the
//   bytes that actually arrive, so a header alone cannot make it allocate.
// It tells the frame-bounded protocol how many bytes of the frame are left.
#pragma once

#include <thrift/transport/TBufferTransports.h>

#include <cstdint>
#include <memory>

#include "daemonProtocol.h"

namespace zusarn {
namespace client {

class ReplyFrameTransport : public apache::thrift::transport::TFramedTransport,
                            public FrameBytesSource {
 public:
  explicit ReplyFrameTransport(std::shared_ptr<apache::thrift::transport::TTransport> transport);

  uint32_t readSlow(uint8_t* buf, uint32_t len) override;
  uint32_t readEnd() override;
  // A new call: whatever an earlier reply left behind is gone.
  void flush() override;

  // From the first byte of a call on the wire until its reply has been read
  // to its end: the connection is out of step if the call is given up then.
  bool callInFlight() const { return callInFlight_; }
  // Forgets what was written of a call that has not been sent.
  void discardUnsentCall();

  uint32_t bytesLeftInFrame() const override;
  // The payload bytes of the reply's frame; 0 before it has arrived.
  uint32_t frameSize() const { return frameLoaded_ ? frameSize_ : 0; }
  const uint8_t* unreadFrameBytes() const override { return rBase_; }
  void consumeFrameBytes(uint32_t count) override { rBase_ += count; }

 private:
  // False when the stream ended before the first byte of a frame.
  bool loadFrame();
  void dropFrame();
  // Makes room for size bytes, keeping the first kept of them.
  void growFrame(size_t size, size_t kept);

  // Not initialised: every byte of a frame is read into it before use.
  std::unique_ptr<uint8_t[]> frame_;
  size_t frameCapacity_ = 0;
  // Where the read pointers rest between frames: never null, so that the
  // buffer's pointer arithmetic stays defined.
  uint8_t noFrame_[1] = {0};
  uint32_t frameSize_ = 0;
  // The reply being read has had its frame; reading past it is an error.
  bool frameLoaded_ = false;
  bool callInFlight_ = false;
};

}  // namespace client
}  // namespace zusarn
