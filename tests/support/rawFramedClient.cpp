/*
 * Speaks a framed protocol over a Unix stream socket with an abstract name: each frame is a
 * four-byte big-endian length and then that many payload bytes. Received bytes gather in pending_,
 * which fill appends to and readFrame cuts whole frames from, so reads need not match frame
 * borders. The descriptor belongs to one object at a time, and fd_ is -1 once closed or moved
 * from.
 */
#include "support/rawFramedClient.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <stdexcept>
#include <thread>

namespace zusarn_test {

namespace {

std::runtime_error systemError(const std::string& what) {
  return std::runtime_error(what + ": " + strerror(errno));
}

}  // namespace

RawFramedClient RawFramedClient::connect(const std::string& abstractName,
                                         std::chrono::milliseconds timeout) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (abstractName.size() + 1 > sizeof(address.sun_path)) {
    throw std::runtime_error("abstract socket name too long: " + abstractName);
  }
  memcpy(address.sun_path + 1, abstractName.data(), abstractName.size());
  // Counts the name exactly, because trailing null bytes would be part of an abstract name and
  // make it a different one. "ab" gives the offset plus 3, the 1 being the leading null byte.
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstractName.size());
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      throw systemError("socket");
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
      return RawFramedClient(fd);
    }
    // Saved because close may overwrite errno, which systemError reads.
    const int error = errno;
    ::close(fd);
    // These errors can mean that the server is not listening yet, so they are retried with a new
    // socket until the deadline; others fail at once.
    if ((error != ECONNREFUSED && error != ENOENT && error != EAGAIN) ||
        std::chrono::steady_clock::now() >= deadline) {
      errno = error;
      throw systemError("connect to @" + abstractName);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

RawFramedClient::RawFramedClient(RawFramedClient&& other) noexcept
    : fd_(other.fd_), pending_(std::move(other.pending_)) {
  other.fd_ = -1;
}

RawFramedClient& RawFramedClient::operator=(RawFramedClient&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    pending_ = std::move(other.pending_);
    other.fd_ = -1;
  }
  return *this;
}

RawFramedClient::~RawFramedClient() { close(); }

std::string RawFramedClient::header(uint32_t length) {
  std::string bytes(4, '\0');
  // Most significant byte first: 258 becomes 0, 0, 1, 2.
  bytes[0] = static_cast<char>(length >> 24);
  bytes[1] = static_cast<char>(length >> 16);
  bytes[2] = static_cast<char>(length >> 8);
  bytes[3] = static_cast<char>(length);
  return bytes;
}

std::string RawFramedClient::frame(const std::string& payload) {
  return header(static_cast<uint32_t>(payload.size())) + payload;
}

void RawFramedClient::sendBytes(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would by
    // default end the test.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw systemError("send");
    }
    sent += static_cast<size_t>(n);
  }
}

RawFramedClient::Fill RawFramedClient::fill(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than a whole millisecond left already counts as a timeout,
    // even with data waiting.
    if (left.count() <= 0) {
      return Fill::kTimeout;
    }
    pollfd entry{fd_, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready < 0) {
      throw systemError("poll");
    }
    if (ready == 0) {
      return Fill::kTimeout;
    }
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // A receive error such as a connection reset counts as closed, like an orderly end of stream.
    if (n <= 0) {
      return Fill::kClosed;
    }
    pending_.append(buffer, static_cast<size_t>(n));
    return Fill::kData;
  }
}

RawFramedClient::ReadResult RawFramedClient::readFrame(std::string& payload,
                                                       std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pending_.size() >= 4) {
      const auto* p = reinterpret_cast<const unsigned char*>(pending_.data());
      // Built in 64 bits so that adding 4 below cannot wrap, even for a header of all ones.
      const uint64_t length =
          (uint64_t{p[0]} << 24) | (uint64_t{p[1]} << 16) | (uint64_t{p[2]} << 8) | p[3];
      // For the payload "hi" six bytes are needed; with five, the partial frame stays in pending_,
      // and after a timeout a later call can go on with it. Further frames behind it are kept for
      // the next read.
      if (pending_.size() >= length + 4) {
        payload = pending_.substr(4, length);
        pending_.erase(0, length + 4);
        return ReadResult::kFrame;
      }
    }
    switch (fill(deadline)) {
      case Fill::kData:
        break;
      case Fill::kClosed:
        return ReadResult::kClosed;
      case Fill::kTimeout:
        return ReadResult::kTimeout;
    }
  }
}

bool RawFramedClient::waitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    switch (fill(deadline)) {
      case Fill::kData:
        pending_.clear();
        break;
      case Fill::kClosed:
        return true;
      case Fill::kTimeout:
        return false;
    }
  }
}

// Takes the next frame as the reply, so an earlier frame left unread, or one that came after a
// timed-out call, would be returned in its place.
std::string RawFramedClient::call(const std::string& payload, std::chrono::milliseconds timeout) {
  sendFrame(payload);
  std::string reply;
  switch (readFrame(reply, timeout)) {
    case ReadResult::kFrame:
      return reply;
    case ReadResult::kClosed:
      throw std::runtime_error("connection closed instead of a reply");
    case ReadResult::kTimeout:
      break;
  }
  throw std::runtime_error("no reply in time");
}

void RawFramedClient::shutdownWrite() {
  if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_WR);
  }
}

void RawFramedClient::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Makes a second close, and the destructor after it, do nothing.
    fd_ = -1;
  }
}

}  // namespace zusarn_test
