#include "ReplyCheckingProtocol.h"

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

ReplyCheckingProtocol::ReplyCheckingProtocol(
    std::shared_ptr<apache::thrift::transport::TTransport> trans)
    : FrameBoundedBinaryProtocol(std::move(trans)) {}

uint32_t ReplyCheckingProtocol::writeMessageBegin_virt(const std::string& name,
                                                       const TMessageType messageType,
                                                       const int32_t seqid) {
  callName_ = name;
  return FrameBoundedBinaryProtocol::writeMessageBegin_virt(name, messageType, seqid);
}

uint32_t ReplyCheckingProtocol::readMessageBegin_virt(std::string& name, TMessageType& messageType,
                                                      int32_t& seqid) {
  const uint32_t result =
      FrameBoundedBinaryProtocol::readMessageBegin_virt(name, messageType, seqid);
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
