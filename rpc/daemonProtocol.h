#pragma once

// The daemon's binary protocol: strict headers written, unversioned headers
// accepted, nesting limited to 64, and no string or container limit of its
// own. Instead every string length and container count read from a frame held
// in a TMemoryBuffer is bounded by the bytes the frame still holds, so a small
// frame can never make the daemon allocate what the client did not send. Given
// a decoding budget, it also charges what the strings it reads and the
// containers begun through containerReading.h will hold.

#include <cstdint>
#include <memory>
#include <string>

#include <thrift/TConfiguration.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "decodedMemory.h"

namespace zusarn {

// Largest frame payload either socket accepts; a frame of exactly this length works.
constexpr uint32_t kMaxFrameSize = 0x10000000;
constexpr int kRecursionLimit = 64;

// Configuration for every transport the daemon's servers make (input memory
// buffers and output framed transports): message and frame sizes up to
// kMaxFrameSize, recursion limit 64.
std::shared_ptr<apache::thrift::TConfiguration> makeDaemonConfiguration();

// A transport that reads one whole frame at a time and can tell how many of
// its bytes are still unread, so that the protocol bounds what a frame may
// announce as it does for a frame held in a TMemoryBuffer. The unread bytes
// lie in memory, so strings are copied straight out of them.
class FrameBytesSource {
 public:
  virtual uint32_t bytesLeftInFrame() const = 0;
  // The unread bytes in place, valid until the next read.
  virtual const uint8_t* unreadFrameBytes() const = 0;
  // Counts count of them as read; count is at most bytesLeftInFrame().
  virtual void consumeFrameBytes(uint32_t count) = 0;

 protected:
  ~FrameBytesSource() = default;
};

// Protocol factory of both servers.
std::shared_ptr<apache::thrift::protocol::TProtocolFactory> makeDaemonProtocolFactory();

class FrameBoundedBinaryProtocol : public apache::thrift::protocol::TBinaryProtocol,
                                   public DecodedMemoryMeter {
 public:
  explicit FrameBoundedBinaryProtocol(std::shared_ptr<apache::thrift::transport::TTransport> trans);
  ~FrameBoundedBinaryProtocol() override;

  void setDecodeBudget(DecodeBudget* budget) override;
  void chargeDecoded(uint64_t bytes) override;
  uint64_t takeDecodedCharge() override;

  uint32_t readMessageBegin_virt(std::string& name,
                                 apache::thrift::protocol::TMessageType& messageType,
                                 int32_t& seqid) override;
  uint32_t readFieldBegin_virt(std::string& name, apache::thrift::protocol::TType& fieldType,
                               int16_t& fieldId) override;
  uint32_t readString_virt(std::string& str) override;
  uint32_t readBinary_virt(std::string& str) override;
  uint32_t readMapBegin_virt(apache::thrift::protocol::TType& keyType,
                             apache::thrift::protocol::TType& valType, uint32_t& size) override;
  uint32_t readListBegin_virt(apache::thrift::protocol::TType& elemType, uint32_t& size) override;
  uint32_t readSetBegin_virt(apache::thrift::protocol::TType& elemType, uint32_t& size) override;
  uint32_t skip_virt(apache::thrift::protocol::TType type) override;

 private:
  uint32_t readBoundedString(std::string& str, int32_t size);
  uint32_t readContainerSize(int32_t& size, int64_t minElementBytes);
  void requireAvailable(int64_t bytes);

  // Borrowed from the transport the base class holds; null for other transports.
  apache::thrift::transport::TMemoryBuffer* memoryBuffer_;
  FrameBytesSource* frameSource_;
  DecodeBudget* decodeBudget_ = nullptr;
  uint64_t decodedCharge_ = 0;
};

class DaemonProtocolFactory : public apache::thrift::protocol::TProtocolFactory {
 public:
  std::shared_ptr<apache::thrift::protocol::TProtocol> getProtocol(
      std::shared_ptr<apache::thrift::transport::TTransport> trans) override;
};

}  // namespace zusarn
