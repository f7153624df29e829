/*
 * Decodes Thrift binary messages while holding each announced length or count against the bytes
 * still unread, before memory is set aside for it. String lengths and container counts all end in
 * requireAvailable; strings are then charged to the optional budget here, while containers are
 * charged from outside through chargeDecoded. What has been charged is summed in decodedCharge_
 * and goes back to the budget when the protocol dies or changes budgets, unless somebody took it
 * over first. A budget therefore has to outlive the protocol or be detached with null.
 */
#include "daemonProtocol.h"

#include <algorithm>
#include <utility>

#include <thrift/Thrift.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TTransportException.h>

namespace zusarn {

using apache::thrift::TConfiguration;
using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::protocol::TProtocolFactory;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;

namespace {

// Both constants have the top bit set and so are negative as int32_t, like the header word they
// are compared with.
constexpr int32_t kVersionMask = static_cast<int32_t>(0xffff0000);
constexpr int32_t kVersion1 = static_cast<int32_t>(0x80010000);
const char kTruncated[] = "Announced size exceeds the bytes left in the frame";
const char kOverBudget[] = "Decoded values would pass the memory budget";

// The library's type and message-type enumerations cannot hold every byte of
// the wire. A byte outside their range becomes a value inside it that is just
// as unknown: skipping it fails, and a message of that type is refused.
constexpr int kLargestTypeCode = 31;
constexpr int kLargestMessageTypeCode = 7;

TType toType(int8_t code) {
  // Bytes from 0x80 up arrive negative: 0xff is -1 here and becomes 31, just as 40 does.
  return static_cast<TType>(code >= 0 && code <= kLargestTypeCode ? code : kLargestTypeCode);
}

// The code comes masked to 0..255 from a versioned header but sign-extended from an unversioned
// one, so both ends of the range need the test: 255 and -1 both give 0.
TMessageType toMessageType(int32_t code) {
  return static_cast<TMessageType>(code >= 0 && code <= kLargestMessageTypeCode ? code : 0);
}

}  // namespace

std::shared_ptr<TConfiguration> makeDaemonConfiguration() {
  return std::make_shared<TConfiguration>(static_cast<int>(kMaxFrameSize),
                                          static_cast<int>(kMaxFrameSize), kRecursionLimit);
}

std::shared_ptr<TProtocolFactory> makeDaemonProtocolFactory() {
  return std::make_shared<DaemonProtocolFactory>();
}

std::shared_ptr<TProtocol> DaemonProtocolFactory::getProtocol(std::shared_ptr<TTransport> trans) {
  return std::make_shared<FrameBoundedBinaryProtocol>(std::move(trans));
}

// The transport is copied into the base, not moved, because the two casts after it still read
// trans. The zeros switch off the library's fixed string and container limits; requireAvailable
// takes their place.
FrameBoundedBinaryProtocol::FrameBoundedBinaryProtocol(std::shared_ptr<TTransport> trans)
    : apache::thrift::protocol::TBinaryProtocol(trans, 0, 0, /*strict_read=*/false,
                                                /*strict_write=*/true),
      memoryBuffer_(dynamic_cast<TMemoryBuffer*>(trans.get())),
      frameSource_(dynamic_cast<FrameBytesSource*>(trans.get())) {}

FrameBoundedBinaryProtocol::~FrameBoundedBinaryProtocol() {
  if (decodeBudget_ != nullptr) {
    // Gives back zero if takeDecodedCharge has already handed the charge to someone else.
    decodeBudget_->give(decodedCharge_);
  }
}

void FrameBoundedBinaryProtocol::setDecodeBudget(DecodeBudget* budget) {
  if (decodeBudget_ != nullptr) {
    // The old budget is repaid before the pointer changes, so a charge never returns to a budget
    // it was not taken from.
    decodeBudget_->give(std::exchange(decodedCharge_, 0));
  }
  decodeBudget_ = budget;
}

void FrameBoundedBinaryProtocol::chargeDecoded(uint64_t bytes) {
  if (decodeBudget_ == nullptr || bytes == 0) {
    return;
  }
  if (!decodeBudget_->take(bytes)) {
    throw TProtocolException(TProtocolException::SIZE_LIMIT, kOverBudget);
  }
  // Added only after take() agreed, so a refused amount is not given back later.
  decodedCharge_ += bytes;
}

uint64_t FrameBoundedBinaryProtocol::takeDecodedCharge() {
  // Gives nothing back to the budget: from here on the caller owes it this amount, and a second
  // call returns 0.
  return std::exchange(decodedCharge_, 0);
}

// The amount is 64 bits wide so that a count times an element size arrives whole. Asking for
// exactly what is left passes. A transport that is neither kind of frame, such as a
// TFramedTransport, falls back on the library's own check.
void FrameBoundedBinaryProtocol::requireAvailable(int64_t bytes) {
  if (memoryBuffer_ != nullptr) {
    if (bytes > static_cast<int64_t>(memoryBuffer_->available_read())) {
      throw TTransportException(TTransportException::END_OF_FILE, kTruncated);
    }
  } else if (frameSource_ != nullptr) {
    if (bytes > static_cast<int64_t>(frameSource_->bytesLeftInFrame())) {
      throw TTransportException(TTransportException::END_OF_FILE, kTruncated);
    }
  } else {
    getTransport()->checkReadBytesAvailable(static_cast<long>(bytes));
  }
}

// The order matters: bounds first, then the charge, then the allocation. The result counts only
// the string's own bytes; the callers add the length prefix.
uint32_t FrameBoundedBinaryProtocol::readBoundedString(std::string& str, int32_t size) {
  if (size < 0) {
    throw TProtocolException(TProtocolException::NEGATIVE_SIZE);
  }
  requireAvailable(size);
  if (size == 0) {
    str.clear();
    return 0;
  }
  chargeDecoded(stringHeapBytes(static_cast<uint64_t>(size)));
  if (frameSource_ != nullptr) {
    // The copy comes before the consume call, since the pointer holds only until the next read.
    str.assign(reinterpret_cast<const char*>(frameSource_->unreadFrameBytes()),
               static_cast<size_t>(size));
    frameSource_->consumeFrameBytes(static_cast<uint32_t>(size));
    return static_cast<uint32_t>(size);
  }
  str.resize(static_cast<size_t>(size));
  trans_->readAll(reinterpret_cast<uint8_t*>(&str[0]), static_cast<uint32_t>(size));
  return static_cast<uint32_t>(size);
}

uint32_t FrameBoundedBinaryProtocol::readContainerSize(int32_t& size, int64_t minElementBytes) {
  uint32_t result = readI32(size);
  // A negative count would make a negative product, which requireAvailable would let through.
  if (size < 0) {
    throw TProtocolException(TProtocolException::NEGATIVE_SIZE);
  }
  // Elements that take no bytes on the wire still cost a step each when skipped.
  requireAvailable(static_cast<int64_t>(size) * std::max<int64_t>(minElementBytes, 1));
  return result;
}

uint32_t FrameBoundedBinaryProtocol::readMessageBegin_virt(std::string& name,
                                                           TMessageType& messageType,
                                                           int32_t& seqid) {
  uint32_t result = 0;
  int32_t sz = 0;
  result += readI32(sz);
  // The first word is either a version, with the top bit set, or the length of the name in an
  // unversioned header. 80 01 00 01 is negative, matches kVersion1 under the mask and leaves
  // message type 1 in its low byte; 00 00 00 01 announces a one-byte name, followed by the type
  // byte and the sequence number.
  if (sz < 0) {
    if ((sz & kVersionMask) != kVersion1) {
      throw TProtocolException(TProtocolException::BAD_VERSION, "Bad version identifier");
    }
    messageType = toMessageType(sz & 0x000000ff);
    int32_t nameSize = 0;
    result += readI32(nameSize);
    result += readBoundedString(name, nameSize);
    result += readI32(seqid);
  } else {
    if (strict_read_) {
      throw TProtocolException(TProtocolException::BAD_VERSION,
                               "No version identifier... old protocol client in strict mode?");
    }
    int8_t type = 0;
    result += readBoundedString(name, sz);
    result += readByte(type);
    messageType = toMessageType(type);
    result += readI32(seqid);
  }
  return result;
}

uint32_t FrameBoundedBinaryProtocol::readFieldBegin_virt(std::string& /*name*/, TType& fieldType,
                                                         int16_t& fieldId) {
  int8_t type = 0;
  uint32_t result = readByte(type);
  fieldType = toType(type);
  // A stop byte has no id behind it; reading one would eat two bytes of whatever follows the
  // struct.
  if (fieldType == apache::thrift::protocol::T_STOP) {
    fieldId = 0;
    return result;
  }
  return result + readI16(fieldId);
}

uint32_t FrameBoundedBinaryProtocol::readString_virt(std::string& str) {
  int32_t size = 0;
  uint32_t result = readI32(size);
  return result + readBoundedString(str, size);
}

uint32_t FrameBoundedBinaryProtocol::readBinary_virt(std::string& str) {
  return readString_virt(str);
}

uint32_t FrameBoundedBinaryProtocol::readMapBegin_virt(TType& keyType, TType& valType,
                                                       uint32_t& size) {
  int8_t k = 0;
  int8_t v = 0;
  int32_t sizei = 0;
  uint32_t result = readByte(k);
  keyType = toType(k);
  result += readByte(v);
  valType = toType(v);
  // An entry needs at least its key's and its value's smallest form, so both types must be decoded
  // before the count is judged. A string key alone takes 4 bytes for its length.
  result += readContainerSize(
      sizei, static_cast<int64_t>(getMinSerializedSize(keyType)) + getMinSerializedSize(valType));
  size = static_cast<uint32_t>(sizei);
  return result;
}

uint32_t FrameBoundedBinaryProtocol::readListBegin_virt(TType& elemType, uint32_t& size) {
  int8_t e = 0;
  int32_t sizei = 0;
  uint32_t result = readByte(e);
  elemType = toType(e);
  result += readContainerSize(sizei, getMinSerializedSize(elemType));
  size = static_cast<uint32_t>(sizei);
  return result;
}

uint32_t FrameBoundedBinaryProtocol::readSetBegin_virt(TType& elemType, uint32_t& size) {
  // A set is laid out like a list in the binary protocol.
  return readListBegin_virt(elemType, size);
}

uint32_t FrameBoundedBinaryProtocol::skip_virt(TType type) {
  // Through the virtual interface, so that skipped values are bounded too.
  return apache::thrift::protocol::skip(*static_cast<TProtocol*>(this), type);
}

}  // namespace zusarn
