/*
 * Checks each reply against the call just sent, while the base protocol does the decoding. Writing
 * a call's header records the method's name; reading the reply's header resets the per-reply
 * state, fits the decode budget to the frame and rejects a wrong message type or name. For an
 * exception message, the struct, field and integer reads then track the depth together, so that
 * the exception's type is checked where it is read.
 */
#include "ReplyCheckingProtocol.h"

#include <algorithm>

#include <thrift/TApplicationException.h>
#include <thrift/protocol/TProtocolException.h>

namespace zusarn {
namespace client {

using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::protocol::TType;

namespace {

const char kNotAReply[] = "Reply has message type ";
const char kUnknownExceptionType[] = "Exception message of unknown type ";

// Field of the application exception that holds its type.
constexpr int16_t kExceptionTypeField = 2;
const char kWrongName[] = "Reply to ";
const char kWrongNameEnd[] = " received for a call of ";

}  // namespace

void ReplyDecodeBudget::limitToFrame(uint64_t frameBytes) {
  // A frame of 1000 bytes would give 16000, so the floor of 65536 applies; one of 10000 bytes
  // gives 160000.
  limit_ = std::max(kLeastLimit, kBytesPerFrameByte * frameBytes);
}

bool ReplyDecodeBudget::take(uint64_t bytes) {
  // The limit changes with each reply and may drop below what is held, so that case is tested
  // before the subtraction, which would wrap. Comparing with the remainder also avoids overflow in
  // held_ + bytes.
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
  // The earlier reply's charge goes back first; otherwise charges would pile up from reply to
  // reply until a harmless one was refused.
  budget_.give(takeDecodedCharge());
  exceptionDepth_ = -1;
  exceptionTypeNext_ = false;
  // The frame arrives with the header's first bytes.
  budget_.limitToFrame(0);
  const uint32_t result =
      FrameBoundedBinaryProtocol::readMessageBegin_virt(name, messageType, seqid);
  // Only now is the frame's size known; until here the floor alone covered the header and its
  // name.
  budget_.limitToFrame(frames_->frameSize());
  if (messageType == apache::thrift::protocol::T_EXCEPTION) {
    exceptionDepth_ = 0;
    return result;
  }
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

uint32_t ReplyCheckingProtocol::readStructBegin_virt(std::string& name) {
  // The exception's own record brings the depth to 1, a record nested in it to 2.
  if (exceptionDepth_ >= 0) ++exceptionDepth_;
  return FrameBoundedBinaryProtocol::readStructBegin_virt(name);
}

uint32_t ReplyCheckingProtocol::readStructEnd_virt() {
  if (exceptionDepth_ > 0) --exceptionDepth_;
  return FrameBoundedBinaryProtocol::readStructEnd_virt();
}

uint32_t ReplyCheckingProtocol::readFieldBegin_virt(std::string& name, TType& fieldType,
                                                    int16_t& fieldId) {
  const uint32_t result = FrameBoundedBinaryProtocol::readFieldBegin_virt(name, fieldType, fieldId);
  // Set anew at each field, so a field 2 inside a nested record, at depth 2, does not count as the
  // type.
  exceptionTypeNext_ = exceptionDepth_ == 1 && fieldId == kExceptionTypeField &&
                       fieldType == apache::thrift::protocol::T_I32;
  return result;
}

uint32_t ReplyCheckingProtocol::readI32_virt(int32_t& i32) {
  const uint32_t result = FrameBoundedBinaryProtocol::readI32_virt(i32);
  if (exceptionTypeNext_) {
    // Cleared before the check, so later integers of the same exception pass unexamined.
    exceptionTypeNext_ = false;
    // Both ends of the enumeration are accepted: 0 and 10 pass, -1 and 11 are refused.
    if (i32 < apache::thrift::TApplicationException::UNKNOWN ||
        i32 > apache::thrift::TApplicationException::UNSUPPORTED_CLIENT_TYPE) {
      throw TProtocolException(TProtocolException::INVALID_DATA,
                               kUnknownExceptionType + std::to_string(i32));
    }
  }
  return result;
}

}  // namespace client
}  // namespace zusarn
