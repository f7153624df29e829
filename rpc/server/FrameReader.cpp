/*
 * Cuts a byte stream into length-prefixed frames inside one buffer that starts at a frame's
 * header. readFrame moves from header to body to delivered, readMore appends behind buffered_, and
 * release slides the leftover bytes to the front so that the next header can be parsed there.
 * resize keeps the budget charged for the bytes above kInitialSize. A delivered frame must be used
 * before the next readFrame or release, since both give up its bytes.
 */
#include "server/FrameReader.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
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
const char kBudgetExhausted[] = "Frame memory budget exhausted.";
const char kOverBudget[] = "Frame memory budget exhausted\n";

// A full buffer grows by a quarter (at least this much): it stays close to
// what arrived, and the copies stay linear in it.
constexpr size_t kMinGrowth = 4096;

// Widening each byte first keeps a high top byte out of a sign bit; 00 00 04 01 gives 1025.
uint32_t readLength(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

FrameReader::FrameReader(uint64_t maxFrameSize, FrameMemoryBudget::Holder* budget)
    : maxFrameSize_(maxFrameSize), budget_(budget) {
  resize(kInitialSize);
}

FrameReader::~FrameReader() {
  if (budget_ != nullptr && size_ > kInitialSize) {
    budget_->giveFrame(size_ - kInitialSize);
  }
  std::free(buffer_);
}

void FrameReader::resize(size_t size) {
  const size_t charged = size_ > kInitialSize ? size_ - kInitialSize : 0;
  const size_t charge = size > kInitialSize ? size - kInitialSize : 0;
  // Growth is charged before the memory is taken and a shrink is credited after it, so the budget
  // does not understate the buffer. Going from 1024 to 5120 charges 4096. When realloc fails, the
  // old block and size_ stay valid and the new charge is undone.
  if (budget_ != nullptr && charge > charged && !budget_->takeFrame(charge - charged)) {
    GlobalOutput(kBudgetExhausted);
    throw protocol::TProtocolException(protocol::TProtocolException::SIZE_LIMIT, kOverBudget);
  }
  void* moved = std::realloc(buffer_, size);
  if (moved == nullptr) {
    if (budget_ != nullptr && charge > charged) {
      budget_->giveFrame(charge - charged);
    }
    throw std::bad_alloc();
  }
  if (budget_ != nullptr && charged > charge) {
    budget_->giveFrame(charged - charge);
  }
  buffer_ = static_cast<uint8_t*>(moved);
  size_ = size;
}

long FrameReader::readMore(const Source& source) {
  const long got = source(buffer_ + buffered_, size_ - buffered_);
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
  std::memmove(buffer_, buffer_ + consumed, rest);
  buffered_ = rest;
  // Shrinking waits until less than a quarter is in use: a 1 MiB buffer with 300 KiB left keeps
  // its size.
  if (size_ > kRetainedSize && rest < size_ / 4) {
    resize(std::max(kRetainedSize, rest));
  }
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
    frameLength_ = readLength(buffer_);
    if (frameLength_ > maxFrameSize_) {
      GlobalOutput(kGiantFrameRequested);
      throw protocol::TProtocolException(protocol::TProtocolException::SIZE_LIMIT, kGiantFrame);
    }
    state_ = kBody;
  }
  if (state_ != kBody) {
    return false;
  }
  // In 32 bits a length of 0xFFFFFFFF plus 4 would wrap to 3 and pass for a complete frame.
  const uint64_t total = uint64_t{frameLength_} + 4;
  if (buffered_ < total) {
    // Grow only in step with what arrived and never past the frame, so the
    // buffer stays close to the bytes received.
    if (buffered_ == size_) {
      // For a long frame 1024 grows to 5120; above 16384 the quarter outweighs the minimum.
      resize(static_cast<size_t>(
          std::min<uint64_t>(total, uint64_t{size_} + std::max(kMinGrowth, size_ / 4))));
    }
    const long got = readMore(source);
    if (budget_ != nullptr && got > 0) {
      budget_->frameGrew();
    }
    if (buffered_ < total) {
      if (budget_ != nullptr) {
        budget_->setPartialFrame(true);
      }
      return false;
    }
  }
  if (budget_ != nullptr) {
    budget_->setPartialFrame(false);
  }
  nextFrameReady_ = false;
  if (buffered_ > total + 4) {
    const uint64_t next = readLength(buffer_ + total);
    nextFrameReady_ = total + 4 + next <= buffered_;
  }
  state_ = kDelivered;
  return true;
}

}  // namespace server
}  // namespace thrift
}  // namespace apache
