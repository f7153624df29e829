// The session's connection to one of the daemon's Unix-domain sockets.
//
// The RPC library's own socket reports every refused connect, reset and
// broken pipe through its process-wide console output, which a host program
// may use itself; this one only throws, so the library writes nothing to the
// console and never touches the host's RPC-library settings. Writes never
// raise SIGPIPE. No time-outs: a call blocks until the daemon answers or the
// connection breaks.
#pragma once

#include <thrift/transport/TVirtualTransport.h>

#include <cstdint>
#include <string>

namespace zusarn {
namespace client {

class UnixDomainSocket : public apache::thrift::transport::TVirtualTransport<UnixDomainSocket> {
 public:
  // path is a socket path, or an abstract name when it starts with a NUL; all
  // of its bytes are the address.
  explicit UnixDomainSocket(std::string path);
  ~UnixDomainSocket() override;
  UnixDomainSocket(const UnixDomainSocket&) = delete;
  UnixDomainSocket& operator=(const UnixDomainSocket&) = delete;

  // Connects without a time-out; TTransportException when nobody listens.
  void open() override;
  bool isOpen() const override { return fd_ >= 0; }
  void close() override;

  // 0 at the end of the stream.
  uint32_t read(uint8_t* buf, uint32_t len);
  void write(const uint8_t* buf, uint32_t len);

  // The address for messages: an abstract name shows its leading NUL as '@'.
  std::string printableAddress() const;

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace client
}  // namespace zusarn
