/*
 * Reads each reply out of a single length-prefixed frame and tracks whether a call is still
 * unanswered. A flush marks the call in flight, drops the old frame and sends; the first read
 * finds the buffer empty and loads a frame, later reads are served from it, and the end of the
 * reply drops it and clears the mark. The base class's read pointers hold the position throughout.
 */
#include "ReplyFrameTransport.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <thrift/transport/TTransportException.h>

namespace zusarn {
namespace client {

using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;

namespace {

const char kPastFrame[] = "The reply is longer than its frame";
const char kPartialHeader[] = "The connection ended inside a frame header";
const char kOversized[] = "Reply frame larger than 268435456 bytes: ";

// First read of a frame's payload; later reads double what has arrived.
constexpr size_t kFirstChunk = 64 * 1024;
// A frame buffer larger than this is released after its reply.
constexpr size_t kKeptCapacity = 1024 * 1024;

}  // namespace

ReplyFrameTransport::ReplyFrameTransport(std::shared_ptr<TTransport> transport)
    : TFramedTransport(std::move(transport), makeDaemonConfiguration()) {
  dropFrame();
}

uint32_t ReplyFrameTransport::bytesLeftInFrame() const {
  return static_cast<uint32_t>(rBound_ - rBase_);
}

void ReplyFrameTransport::dropFrame() {
  setReadBuffer(noFrame_, 0);
  frameLoaded_ = false;
  if (frameCapacity_ > kKeptCapacity) {
    frame_.reset();
    frameCapacity_ = 0;
  }
}

void ReplyFrameTransport::growFrame(size_t size, size_t kept) {
  if (size <= frameCapacity_) return;
  // The new buffer is complete before the old one is let go, so a failed allocation leaves the
  // frame as it was.
  std::unique_ptr<uint8_t[]> grown(new uint8_t[size]);
  if (kept > 0) std::memcpy(grown.get(), frame_.get(), kept);
  frame_ = std::move(grown);
  frameCapacity_ = size;
}

bool ReplyFrameTransport::loadFrame() {
  uint8_t header[4];
  uint32_t got = 0;
  // A read may bring fewer bytes than asked for. An end before the first byte is reported as
  // false, an end after it as an error.
  while (got < sizeof header) {
    const uint32_t count = transport_->read(header + got, sizeof header - got);
    if (count == 0) {
      if (got == 0) return false;
      throw TTransportException(TTransportException::END_OF_FILE, kPartialHeader);
    }
    got += count;
  }
  // The length is big-endian: 00 01 00 02 means 65538 bytes.
  const uint32_t size = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
                        (uint32_t{header[2]} << 8) | uint32_t{header[3]};
  if (size > kMaxFrameSize) {
    throw TTransportException(TTransportException::CORRUPTED_DATA,
                              kOversized + std::to_string(size));
  }
  size_t have = 0;
  while (have < size) {
    // A frame of 200000 bytes is read as 65536, 65536 and 68928.
    const size_t chunk = std::min<size_t>(size - have, std::max(have, kFirstChunk));
    growFrame(have + chunk, have);
    transport_->readAll(frame_.get() + have, static_cast<uint32_t>(chunk));
    have += chunk;
  }
  // An empty frame may come before any buffer exists, hence the resting place.
  setReadBuffer(size > 0 ? frame_.get() : noFrame_, size);
  frameSize_ = size;
  return true;
}

uint32_t ReplyFrameTransport::readSlow(uint8_t* buf, uint32_t len) {
  if (rBase_ == rBound_) {
    if (frameLoaded_) {
      throw TTransportException(TTransportException::END_OF_FILE, kPastFrame);
    }
    if (!loadFrame()) return 0;
    frameLoaded_ = true;
  }
  // May return less than len; the rest is asked for again and then fails as past the frame.
  const uint32_t count = std::min(len, static_cast<uint32_t>(rBound_ - rBase_));
  if (count > 0) {
    std::memcpy(buf, rBase_, count);
    rBase_ += count;
  }
  return count;
}

uint32_t ReplyFrameTransport::readEnd() {
  // Counted before the frame is dropped, which resets the pointers: 100 payload bytes with 10
  // unread give 94, the 4 header bytes included.
  const uint32_t consumed =
      frameLoaded_ ? frameSize_ - bytesLeftInFrame() + static_cast<uint32_t>(sizeof(uint32_t)) : 0;
  dropFrame();
  callInFlight_ = false;
  return consumed;
}

void ReplyFrameTransport::flush() {
  // Marked before sending, so a flush that fails halfway makes abandonCall close the connection.
  callInFlight_ = true;
  dropFrame();
  TFramedTransport::flush();
}

void ReplyFrameTransport::discardUnsentCall() {
  // Back to the room the frame's length is written into at the flush.
  wBase_ = wBuf_.get() + sizeof(uint32_t);
}

}  // namespace client
}  // namespace zusarn
