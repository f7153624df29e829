// A client session: one connection to the daemon's session socket or its
// immediate socket, with the generated client on it. It exists only
// connected and past the version handshake; it keeps no state of its own
// besides its kind, and it is used by one thread at a time.
#pragma once

#include <memory>
#include <string>

#include <thrift/TApplicationException.h>

#include "APIv1.h"
#include "ReplyCheckingProtocol.h"
#include "ReplyFrameTransport.h"
#include "UnixDomainSocket.h"
#include "status/status.h"

namespace zusarn {
namespace client {

class ClientSession {
 public:
  // Builds the transport stack on socketName (the daemon's bytes, see
  // serviceNames.h) and connects; TTransportException when nobody listens.
  static std::unique_ptr<ClientSession> open(const std::string& socketName, bool isImmediate);
  // The same stack on a connection that is already open, without the
  // handshake: for programs that stand in for the daemon's end.
  static std::unique_ptr<ClientSession> onConnection(
      std::shared_ptr<apache::thrift::transport::TTransport> connection, bool isImmediate);

  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  bool isImmediate() const { return isImmediate_; }

  // Runs one call of the generated client. A call given up before any of it
  // was sent is forgotten, and so is one whose reply was read to its end (an
  // error reply, an exception message): the connection stays usable, and so
  // does the daemon's session with its routes. A failure in between
  // (transport, protocol, allocation) may leave part of a call or a reply
  // behind, so the connection is closed for good and every later call fails
  // as a broken connection.
  template <class Call>
  auto call(Call&& body) -> decltype(body(std::declval<zusarn::APIv1Client&>())) {
    try {
      return body(client_);
    } catch (...) {
      abandonCall();
      throw;
    }
  }

 private:
  ClientSession(std::shared_ptr<apache::thrift::transport::TTransport> socket, bool isImmediate);
  void abandonCall() noexcept;

  // Released in reverse: the client's protocol references, then the
  // protocol, the transport and the socket, whose end closes the connection.
  std::shared_ptr<apache::thrift::transport::TTransport> socket_;
  std::shared_ptr<ReplyFrameTransport> transport_;
  std::shared_ptr<ReplyCheckingProtocol> protocol_;
  zusarn::APIv1Client client_;
  bool isImmediate_;
};

// The interface version both ends must speak.
extern const char kInterfaceVersion[];

// One attempt: connect and make the handshake. A status that already holds
// an error returns null at once. While connecting, a failure of the RPC
// library counts as the daemon being unreachable (-89168).
std::unique_ptr<ClientSession> connectSession(const std::string& socketName, bool isImmediate,
                                              zuerr::Status* status);

// Attempts every 50 ms for 5000 ms on the monotonic clock while the daemon is
// unreachable; any other outcome ends at once. Only the last attempt's
// status reaches the caller.
std::unique_ptr<ClientSession> connectSessionWithRetry(const std::string& socketName,
                                                       bool isImmediate, zuerr::Status* status);

}  // namespace client
}  // namespace zusarn
