/*
 * Pushes a reply into the socket with non-blocking sends, polling for room whenever the kernel's
 * buffer is full. Every failure of write goes through fail, which shuts the socket down before it
 * throws.
 */
#include "server/ReplyTransport.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <thrift/transport/TTransportException.h>

namespace apache {
namespace thrift {
namespace server {

using transport::TTransportException;

namespace {

const char kReplyNotTaken[] = "reply not taken in time";
const char kSendFailed[] = "send()";

}  // namespace

ReplyTransport::ReplyTransport(int fd, std::chrono::milliseconds timeout,
                               std::shared_ptr<TConfiguration> config)
    : TVirtualTransport(std::move(config)), fd_(fd), timeout_(timeout) {}

// The descriptor is shut down but not closed here, so its number stays valid. The caller passes
// errno in, as shutdown may overwrite it.
void ReplyTransport::fail(int type, const char* message, int error) {
  ::shutdown(fd_, SHUT_RDWR);
  throw TTransportException(static_cast<TTransportException::TTransportExceptionType>(type),
                            message, error);
}

void ReplyTransport::write(const uint8_t* buffer, uint32_t length) {
  // One deadline covers the whole buffer: a peer that takes a few bytes at a time does not extend
  // it.
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  uint32_t sent = 0;
  while (sent < length) {
    const ssize_t n = ::send(fd_, buffer + sent, length - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<uint32_t>(n);
      continue;
    }
    const int error = errno;
    if (error == EINTR) {
      continue;
    }
    if (error != EAGAIN && error != EWOULDBLOCK) {
      fail(TTransportException::UNKNOWN, kSendFailed, error);
    }
    // Rounded up, so 0.4 ms left polls for 1 ms instead of counting as expired.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      fail(TTransportException::TIMED_OUT, kReplyNotTaken, 0);
    }
    pollfd entry{fd_, POLLOUT, 0};
    // A signal or a spurious wake-up only brings the next send forward.
    ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
  }
}

}  // namespace server
}  // namespace thrift
}  // namespace apache
