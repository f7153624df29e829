#include "server/FrameReader.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <thrift/TOutput.h>
#include <thrift/Thrift.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TTransportException.h>

namespace apache {
namespace thrift {
namespace server {

namespace {

const char kGiantFrameRequested[] = "Giant frame requested.";
const char kGiantFrame[] = "Giant frame\n";
const char kNoMoreData[] = "No more data to read.";

uint32_t readLength(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

FrameReader::FrameReader(uint64_t maxFrameSize)
    : maxFrameSize_(maxFrameSize), buffer_(kInitialSize) {}

long FrameReader::readMore(const Source& source) {
  const long got = source(buffer_.data() + buffered_, buffer_.size() - buffered_);
  if (got == 0) {
    throw transport::TTransportException(transport::TTransportException::END_OF_FILE, kNoMoreData);
  }
  if (got > 0) {
    buffered_ += static_cast<size_t>(got);
  }
  return got;
}

void FrameReader::release() {
  if (state_ != kDelivered) {
    return;
  }
  const size_t consumed = size_t{frameLength_} + 4;
  const size_t rest = buffered_ - consumed;
  if (buffer_.size() > kRetainedSize && rest < buffer_.size() / 4) {
    std::vector<uint8_t> smaller(std::max(kInitialSize, rest));
    std::memcpy(smaller.data(), buffer_.data() + consumed, rest);
    buffer_.swap(smaller);
  } else {
    std::memmove(buffer_.data(), buffer_.data() + consumed, rest);
  }
  buffered_ = rest;
  state_ = kHeader;
}

bool FrameReader::readFrame(const Source& source) {
  if (state_ == kDelivered) {
    release();
    nextFrameReady_ = false;
  }
  if (state_ == kHeader) {
    if (buffered_ < 4) {
      readMore(source);
      if (buffered_ < 4) {
        return false;
      }
    }
    frameLength_ = readLength(buffer_.data());
    if (frameLength_ > maxFrameSize_) {
      GlobalOutput(kGiantFrameRequested);
      throw protocol::TProtocolException(protocol::TProtocolException::SIZE_LIMIT, kGiantFrame);
    }
    state_ = kBody;
  }
  if (state_ != kBody) {
    return false;
  }
  const uint64_t total = uint64_t{frameLength_} + 4;
  if (buffered_ < total) {
    const size_t room = buffer_.size() - buffered_;
    // Grow only in step with what arrived: at most doubling, never past the
    // frame, so the buffer stays within a small factor of the bytes received.
    if (buffer_.size() < total && room < buffer_.size() / 2) {
      buffer_.resize(static_cast<size_t>(std::min<uint64_t>(total, uint64_t{buffer_.size()} * 2)));
    }
    readMore(source);
    if (buffered_ < total) {
      return false;
    }
  }
  nextFrameReady_ = false;
  if (buffered_ > total + 4) {
    const uint64_t next = readLength(buffer_.data() + total);
    nextFrameReady_ = total + 4 + next <= buffered_;
  }
  state_ = kDelivered;
  return true;
}

}  // namespace server
}  // namespace thrift
}  // namespace apache
