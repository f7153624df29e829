/*
 * Sends replies with non-blocking sends and polls for room until a deadline. A write that would
 * block adds a Wait to the list it shares with other writers. When that list outgrows its bound,
 * the newcomer flags the oldest entry and shuts down its socket, which wakes that writer to throw.
 */
#include "server/ReplyTransport.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

#include <thrift/transport/TTransportException.h>

namespace apache {
namespace thrift {
namespace server {

using transport::TTransportException;

namespace {

const char kReplyNotTaken[] = "reply not taken in time";
const char kTooManyWaiting[] = "reply not taken while too many others waited";
const char kSendFailed[] = "send()";

}  // namespace

// The bound is at least one: 64 threads at 16 per reply allow 4 waits, while 8 at 16 divide to 0
// and are raised to 1.
WaitingReplies::WaitingReplies(size_t maxThreads, size_t threadsPerReply)
    : maxWaits_(std::max<size_t>(1, maxThreads / std::max<size_t>(1, threadsPerReply))) {}

WaitingReplies::Wait::Wait(WaitingReplies& replies, int fd) : replies_(replies), fd_(fd) {
  std::lock_guard<std::mutex> lock(replies_.mutex_);
  at_ = replies_.waits_.insert(replies_.waits_.end(), this);
  listed_ = true;
  // With a bound of at least one, the entry just appended is never the one cut off.
  while (replies_.waits_.size() > replies_.maxWaits_) {
    Wait* oldest = replies_.waits_.front();
    replies_.waits_.pop_front();
    // The pop invalidated at_, so the destructor must not erase it.
    oldest->listed_ = false;
    oldest->cutOff_.store(true, std::memory_order_release);
    // Wakes its wait for room.
    ::shutdown(oldest->fd_, SHUT_RDWR);
  }
}

WaitingReplies::Wait::~Wait() {
  // Also keeps this object alive while another thread, holding the mutex, cuts it off.
  std::lock_guard<std::mutex> lock(replies_.mutex_);
  if (listed_) {
    replies_.waits_.erase(at_);
  }
}

size_t WaitingReplies::waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waits_.size();
}

ReplyTransport::ReplyTransport(int fd, std::chrono::milliseconds timeout,
                               WaitingReplies* waitingReplies,
                               std::shared_ptr<TConfiguration> config)
    : TVirtualTransport(std::move(config)),
      fd_(fd),
      timeout_(timeout),
      waitingReplies_(waitingReplies) {}

void ReplyTransport::fail(int type, const char* message, int error) {
  ::shutdown(fd_, SHUT_RDWR);
  throw TTransportException(static_cast<TTransportException::TTransportExceptionType>(type),
                            message, error);
}

void ReplyTransport::write(const uint8_t* buffer, uint32_t length) {
  // One deadline covers the whole buffer; partial progress does not extend it.
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  std::unique_ptr<WaitingReplies::Wait> wait;
  uint32_t sent = 0;
  while (sent < length) {
    if (wait && wait->cutOff()) {
      fail(TTransportException::TIMED_OUT, kTooManyWaiting, 0);
    }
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
    // Rounded up, so 0.4 ms left still polls for 1 ms instead of counting as expired.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      fail(TTransportException::TIMED_OUT, kReplyNotTaken, 0);
    }
    // Listed once per write, then the cut-off flag and the send are tried again before any poll.
    if (!wait && waitingReplies_ != nullptr) {
      wait = std::make_unique<WaitingReplies::Wait>(*waitingReplies_, fd_);
      continue;
    }
    pollfd entry{fd_, POLLOUT, 0};
    // A signal or a spurious wake-up only brings the next send forward.
    ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
  }
}

}  // namespace server
}  // namespace thrift
}  // namespace apache
