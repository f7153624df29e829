/*
 * Remembers the name of each call as it is written and compares it with the name in the reply's
 * header. Reading a header also resets the decode budget: the last reply's charge is returned, the
 * limit falls to its minimum, and once the frame is in, the limit is set from the frame's size.
 */
#include "ReplyCheckingProtocol.h"

#include <algorithm>

#include <thrift/protocol/TProtocolException.h>

namespace zusarn {
namespace client {

using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocolException;

namespace {

const char kNotAReply[] = "Reply has message type ";
const char kWrongName[] = "Reply to ";
const char kWrongNameEnd[] = " received for a call of ";

}  // namespace

void ReplyDecodeBudget::limitToFrame(uint64_t frameBytes) {
  // A 1000-byte frame would give 16000, so the minimum of 65536 applies; a 10000-byte frame gives
  // 160000.
  limit_ = std::max(kLeastLimit, kBytesPerFrameByte * frameBytes);
}

bool ReplyDecodeBudget::take(uint64_t bytes) {
  // Testing held_ first keeps the unsigned subtraction from wrapping when the limit has dropped
  // below what is held. A refused charge leaves held_ unchanged.
  if (held_ > limit_ || bytes > limit_ - held_) return false;
  held_ += bytes;
  return true;
}

ReplyCheckingProtocol::ReplyCheckingProtocol(std::shared_ptr<ReplyFrameTransport> trans)
    : FrameBoundedBinaryProtocol(trans), frames_(trans.get()) {
  setDecodeBudget(&budget_);
}

ReplyCheckingProtocol::~ReplyCheckingProtocol() {
  // The base gives its charge back after this object's members are gone.
  setDecodeBudget(nullptr);
}

uint32_t ReplyCheckingProtocol::writeMessageBegin_virt(const std::string& name,
                                                       const TMessageType messageType,
                                                       const int32_t seqid) {
  callName_ = name;
  return FrameBoundedBinaryProtocol::writeMessageBegin_virt(name, messageType, seqid);
}

uint32_t ReplyCheckingProtocol::readMessageBegin_virt(std::string& name, TMessageType& messageType,
                                                      int32_t& seqid) {
  // This must come before the new limit, or the previous reply's values would still count against
  // this one.
  budget_.give(takeDecodedCharge());
  // The frame arrives with the header's first bytes.
  budget_.limitToFrame(0);
  const uint32_t result =
      FrameBoundedBinaryProtocol::readMessageBegin_virt(name, messageType, seqid);
  // The frame's size is known only now, because reading the header is what loads the frame.
  budget_.limitToFrame(frames_->frameSize());
  if (messageType == apache::thrift::protocol::T_EXCEPTION) return result;
  if (messageType != apache::thrift::protocol::T_REPLY) {
    throw TProtocolException(TProtocolException::INVALID_DATA,
                             kNotAReply + std::to_string(static_cast<int>(messageType)));
  }
  if (name != callName_) {
    throw TProtocolException(
        TProtocolException::INVALID_DATA,
        kWrongName + ("\"" + name + "\"") + kWrongNameEnd + "\"" + callName_ + "\"");
  }
  return result;
}

}  // namespace client
}  // namespace zusarn
