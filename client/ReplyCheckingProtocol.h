// The session's protocol: the daemon's frame-bounded binary protocol, which
// also checks that a reply answers the call just sent. Calls and replies
// alternate on a session, so a reply of another message type, or a reply
// that names another method, is a broken reply: the generated client would
// skip it and wait for a next message that never comes. What a reply's
// values will hold is charged before they exist, against a bound by the
// bytes of the reply's frame.
#pragma once

#include <cstdint>
#include <string>

#include "ReplyFrameTransport.h"
#include "daemonProtocol.h"

namespace zusarn {
namespace client {

// The daemon's replies decode to at most about 11 times the bytes of their
// frames (a terminal attribute of an empty name that holds its type
// alone), while replies of the right types can be built to make over 70 (a
// list of records that are each an end byte). Replies are read one at a
// time, and a reply's values are gone before the next call is sent.
class ReplyDecodeBudget final : public DecodeBudget {
 public:
  static constexpr uint64_t kBytesPerFrameByte = 16;
  // Small replies round their few blocks up the most.
  static constexpr uint64_t kLeastLimit = 64 * 1024;

  void limitToFrame(uint64_t frameBytes);
  bool take(uint64_t bytes) override;
  void give(uint64_t bytes) override { held_ -= bytes; }

 private:
  uint64_t limit_ = kLeastLimit;
  uint64_t held_ = 0;
};

class ReplyCheckingProtocol : public FrameBoundedBinaryProtocol {
 public:
  explicit ReplyCheckingProtocol(std::shared_ptr<ReplyFrameTransport> trans);
  ~ReplyCheckingProtocol() override;

  uint32_t writeMessageBegin_virt(const std::string& name,
                                  const apache::thrift::protocol::TMessageType messageType,
                                  const int32_t seqid) override;
  // An EXCEPTION message passes whatever its name: the generated client reads
  // it whole and throws it.
  uint32_t readMessageBegin_virt(std::string& name,
                                 apache::thrift::protocol::TMessageType& messageType,
                                 int32_t& seqid) override;

  // The exception of an EXCEPTION message must be of a type the RPC library
  // knows: it keeps the type in an enumeration that holds no other value.
  uint32_t readStructBegin_virt(std::string& name) override;
  uint32_t readStructEnd_virt() override;
  uint32_t readFieldBegin_virt(std::string& name, apache::thrift::protocol::TType& fieldType,
                               int16_t& fieldId) override;
  uint32_t readI32_virt(int32_t& i32) override;

 private:
  std::string callName_;
  // Records entered inside an exception being read; -1 outside one.
  int exceptionDepth_ = -1;
  // The next value read is the exception's type.
  bool exceptionTypeNext_ = false;
  // Borrowed from the transport the base class holds.
  ReplyFrameTransport* frames_;
  ReplyDecodeBudget budget_;
};

}  // namespace client
}  // namespace zusarn
