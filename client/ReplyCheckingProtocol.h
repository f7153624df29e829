// The session's protocol: the daemon's frame-bounded binary protocol, which
// also checks that a reply answers the call just sent. Calls and replies
// alternate on a session, so a reply of another message type, or a reply
// that names another method, is a broken reply: the generated client would
// skip it and wait for a next message that never comes.
#pragma once

#include <string>

#include "daemonProtocol.h"

namespace zusarn {
namespace client {

class ReplyCheckingProtocol : public FrameBoundedBinaryProtocol {
 public:
  explicit ReplyCheckingProtocol(std::shared_ptr<apache::thrift::transport::TTransport> trans);

  uint32_t writeMessageBegin_virt(const std::string& name,
                                  const apache::thrift::protocol::TMessageType messageType,
                                  const int32_t seqid) override;
  // An EXCEPTION message passes whatever its name: the generated client reads
  // it whole and throws it.
  uint32_t readMessageBegin_virt(std::string& name,
                                 apache::thrift::protocol::TMessageType& messageType,
                                 int32_t& seqid) override;

 private:
  std::string callName_;
};

}  // namespace client
}  // namespace zusarn
