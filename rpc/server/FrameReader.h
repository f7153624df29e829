#pragma once

// Incremental reader of length-prefixed frames: a 4-byte big-endian payload
// length, then the payload. It never blocks and never allocates ahead of the
// bytes that actually arrived, so a header announcing a huge frame costs only
// what the peer sends; and what it holds beyond its initial size is charged
// to its connection's part of the server's budget.

#include <cstddef>
#include <cstdint>
#include <functional>

#include "server/FrameMemoryBudget.h"

namespace apache {
namespace thrift {
namespace server {

class FrameReader {
 public:
  enum State : int32_t { kHeader = 1000, kBody = 1001, kDelivered = 1002 };

  static constexpr size_t kInitialSize = 1024;
  // A buffer grown beyond this is given back once its frame is done.
  static constexpr size_t kRetainedSize = 64 * 1024;

  // Fills up to len bytes; returns the count, 0 at end of stream, or a
  // negative value when nothing more is available right now.
  using Source = std::function<long(uint8_t* buffer, size_t len)>;

  // Without a budget the buffer is bounded by the maximum frame size alone.
  explicit FrameReader(uint64_t maxFrameSize, FrameMemoryBudget::Holder* budget = nullptr);
  ~FrameReader();
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // Advances by at most one read per state. True when a complete frame is
  // delivered (frame(), frameLength()). Throws TTransportException
  // END_OF_FILE at end of stream and TProtocolException SIZE_LIMIT for a
  // frame above the maximum or one whose growth the budget cannot take.
  bool readFrame(const Source& source);

  // Drops the delivered frame, keeping any bytes behind it. Called as soon
  // as its payload has been consumed; readFrame does it otherwise.
  void release();

  const uint8_t* frame() const { return buffer_ + 4; }
  uint32_t frameLength() const { return frameLength_; }
  bool nextFrameReady() const { return nextFrameReady_; }
  int32_t state() const { return state_; }
  size_t bufferSize() const { return size_; }
  size_t buffered() const { return buffered_; }

 private:
  long readMore(const Source& source);
  // Moves the buffer to `size` bytes, keeping the buffered ones; throws when
  // the budget cannot take the growth.
  void resize(size_t size);

  const uint64_t maxFrameSize_;
  uint32_t frameLength_ = 0;
  size_t buffered_ = 0;
  bool nextFrameReady_ = false;
  int32_t state_ = kHeader;
  FrameMemoryBudget::Holder* const budget_;
  // Not zero-filled: pages the peer never wrote are never touched.
  uint8_t* buffer_ = nullptr;
  size_t size_ = 0;
};

}  // namespace server
}  // namespace thrift
}  // namespace apache
