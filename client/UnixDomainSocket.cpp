/*
 * Carries bytes over a blocking Unix-domain stream socket and reports each failure as a transport
 * exception with the system's error text. open builds the address, connects and stores the
 * descriptor last, so fd_ is set only for a connected socket; read and write refuse to run without
 * it. Calls interrupted by a signal are resumed, and close makes the object ready for another
 * open.
 */
#include "UnixDomainSocket.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>

#include <thrift/transport/TTransportException.h>

namespace zusarn {
namespace client {

using apache::thrift::transport::TTransportException;

namespace {

const char kNameTooLong[] = "Socket name too long: ";
const char kNotOpen[] = "The connection to the daemon is closed";
const char kCreateFailed[] = "Could not create a socket: ";
const char kConnectFailed[] = "Could not connect to ";
const char kReadFailed[] = "Reading from the daemon failed: ";
const char kWriteFailed[] = "Writing to the daemon failed: ";

std::string errorText(int error) {
  char buffer[256];
  // The GNU variant returns the text, which need not be in buffer.
  return strerror_r(error, buffer, sizeof buffer);
}

TTransportException::TTransportExceptionType typeOf(int error) {
  // Errors that mean the peer or the connection is gone become NOT_OPEN; the rest stay UNKNOWN.
  return error == EPIPE || error == ECONNRESET || error == ENOTCONN ? TTransportException::NOT_OPEN
                                                                    : TTransportException::UNKNOWN;
}

// A connect interrupted by a signal goes on in the background; its outcome
// is read once the socket becomes writable.
int finishInterruptedConnect(int fd) {
  // Calling connect again would not give the result of the attempt under way, so this waits for it
  // without a time limit.
  pollfd entry{fd, POLLOUT, 0};
  int ready;
  do {
    ready = poll(&entry, 1, -1);
  } while (ready == -1 && errno == EINTR);
  if (ready == -1) return errno;
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  // SO_ERROR holds 0 when the connect succeeded, which the caller takes as success.
  return error;
}

}  // namespace

UnixDomainSocket::UnixDomainSocket(std::string path) : path_(std::move(path)) {}

UnixDomainSocket::~UnixDomainSocket() { close(); }

std::string UnixDomainSocket::printableAddress() const {
  std::string printable = path_;
  if (!printable.empty() && printable[0] == '\0') printable[0] = '@';
  while (!printable.empty() && printable.back() == '\0') printable.pop_back();
  return printable;
}

void UnixDomainSocket::open() {
  // A second open keeps the existing connection.
  if (isOpen()) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const bool isAbstract = !path_.empty() && path_[0] == '\0';
  // A file path needs its terminating NUL inside the address; an abstract
  // name is exactly its bytes.
  const size_t length = path_.size() + (isAbstract ? 0 : 1);
  // With the 108-byte sun_path of Linux, a file path may have 107 bytes and an abstract name 108.
  // An empty path is turned away here as well.
  if (path_.empty() || length > sizeof address.sun_path) {
    throw TTransportException(TTransportException::NOT_OPEN, kNameTooLong + printableAddress());
  }
  // The terminating NUL of a file path comes from the zeroed address.
  memcpy(address.sun_path, path_.data(), path_.size());
  // SOCK_CLOEXEC keeps programs that the host process starts from inheriting the connection.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    throw TTransportException(TTransportException::NOT_OPEN, kCreateFailed + errorText(errno));
  }
  // The length must be exact, since trailing zeros would become part of an abstract name. On Linux
  // a 10-byte abstract name gives 12, and a 10-byte file path gives 13.
  const auto addressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  int error = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), addressLength) != 0) {
    error = errno == EINTR ? finishInterruptedConnect(fd) : errno;
  }
  if (error != 0) {
    ::close(fd);
    throw TTransportException(TTransportException::NOT_OPEN,
                              kConnectFailed + printableAddress() + ": " + errorText(error));
  }
  // Stored only after success; on the failure path the descriptor has already been closed.
  fd_ = fd;
}

void UnixDomainSocket::close() {
  if (fd_ >= 0) {
    // Never retried after EINTR: on Linux the descriptor is gone either way.
    ::close(fd_);
    fd_ = -1;
  }
}

uint32_t UnixDomainSocket::read(uint8_t* buf, uint32_t len) {
  if (!isOpen()) throw TTransportException(TTransportException::NOT_OPEN, kNotOpen);
  for (;;) {
    const ssize_t received = ::recv(fd_, buf, len, 0);
    if (received >= 0) return static_cast<uint32_t>(received);
    if (errno == EINTR) continue;
    // errno is saved before the message is built, because the calls that build it may change it.
    const int error = errno;
    throw TTransportException(typeOf(error), kReadFailed + errorText(error));
  }
}

void UnixDomainSocket::write(const uint8_t* buf, uint32_t len) {
  if (!isOpen()) throw TTransportException(TTransportException::NOT_OPEN, kNotOpen);
  uint32_t sent = 0;
  // send may accept only part of the buffer, so the loop goes on from the first unsent byte.
  while (sent < len) {
    const ssize_t count = ::send(fd_, buf + sent, len - sent, MSG_NOSIGNAL);
    if (count < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      throw TTransportException(typeOf(error), kWriteFailed + errorText(error));
    }
    sent += static_cast<uint32_t>(count);
  }
}

}  // namespace client
}  // namespace zusarn
