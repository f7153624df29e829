/*
 * Plays a length-prefixed server on an abstract Unix socket for tests. The constructor binds,
 * listens and starts serve(), which accepts clients and gives each a thread running
 * serveConnection(); that thread cuts the byte stream into payloads, records them and sends back
 * what the responder returns. mutex_ guards the records and counters that the getters read,
 * responderMutex_ the calls to the responder. The destructor writes one byte to the wake pipe to
 * tell the threads to stop, then joins them.
 */
#include "support/rawFramedPeer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <stdexcept>

namespace zusarn_test {

namespace {

std::runtime_error systemError(const std::string& what) {
  return std::runtime_error(what + ": " + strerror(errno));
}

// MSG_NOSIGNAL turns a vanished client into an error instead of SIGPIPE, and that error just ends
// the send. Empty bytes send nothing, so a responder can stay silent.
void sendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

std::string bigEndian(uint32_t value) {
  std::string out(4, '\0');
  // Highest byte first: 0x00000102 becomes 00 00 01 02.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((value >> (24 - 8 * i)) & 0xff);
  return out;
}

}  // namespace

std::string frameOf(const std::string& payload) {
  return bigEndian(static_cast<uint32_t>(payload.size())) + payload;
}

std::string replyFrame(const std::string& name, const std::string& body, int messageType,
                       int32_t seqid) {
  // The type sits in the low bits of the version word: type 2 gives 0x80010002. With the name "ab"
  // and an empty body the message has 4 + 4 + 2 + 4 = 14 bytes, so the frame has 18.
  const std::string message = bigEndian(0x80010000u | static_cast<uint32_t>(messageType)) +
                              bigEndian(static_cast<uint32_t>(name.size())) + name +
                              bigEndian(static_cast<uint32_t>(seqid)) + body;
  return frameOf(message);
}

RawFramedPeer::RawFramedPeer(const std::string& abstractName, Responder responder)
    : socketPath_(std::string(1, '\0') + abstractName), responder_(std::move(responder)) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath_.size() > sizeof address.sun_path) {
    throw std::runtime_error("abstract socket name too long: " + abstractName);
  }
  memcpy(address.sun_path, socketPath_.data(), socketPath_.size());
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw systemError("socket");
  // Every byte within the length belongs to an abstract name, so the padding must not be counted:
  // "ab" gives 3 bytes with its NUL.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketPath_.size());
  if (::bind(listenFd_, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      ::listen(listenFd_, 16) != 0) {
    // Built before close(), which may change errno.
    const std::runtime_error error = systemError("bind @" + abstractName);
    ::close(listenFd_);
    throw error;
  }
  if (pipe2(wakeFd_, O_CLOEXEC) != 0) {
    ::close(listenFd_);
    throw systemError("pipe");
  }
  thread_ = std::thread([this] { serve(); });
}

RawFramedPeer::~RawFramedPeer() {
  (void)!::write(wakeFd_[1], "x", 1);
  // Only serve() appends to connectionThreads_, so it has to end before the list is walked.
  thread_.join();
  for (std::thread& connection : connectionThreads_) connection.join();
  ::close(listenFd_);
  ::close(wakeFd_[0]);
  ::close(wakeFd_[1]);
}

std::vector<std::string> RawFramedPeer::frames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}

size_t RawFramedPeer::connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

size_t RawFramedPeer::closedConnections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closedConnections_;
}

void RawFramedPeer::setIdleLimit(std::chrono::milliseconds limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  idleLimit_ = limit;
}

bool RawFramedPeer::idleLimitHit() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return idleLimitHit_;
}

void RawFramedPeer::serve() {
  for (;;) {
    pollfd entries[2] = {{listenFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
    if (::poll(entries, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The byte is never read from the pipe, so it stays readable and wakes each polling thread.
    if (entries[1].revents != 0) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++connections_;
    }
    connectionThreads_.emplace_back([this, fd] {
      serveConnection(fd);
      ::close(fd);
      std::lock_guard<std::mutex> lock(mutex_);
      ++closedConnections_;
    });
  }
}

void RawFramedPeer::serveConnection(int fd) {
  std::string pending;
  for (;;) {
    // Uses up the complete frames first, since poll() does not see bytes already in pending. A
    // length of 5 needs 9 bytes.
    while (pending.size() >= 4) {
      const auto* p = reinterpret_cast<const unsigned char*>(pending.data());
      const size_t length =
          (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | size_t{p[3]};
      if (pending.size() < length + 4) break;
      const std::string payload = pending.substr(4, length);
      pending.erase(0, length + 4);
      size_t index;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        index = frames_.size();
        frames_.push_back(payload);
      }
      Answer answer;
      {
        // A lock apart from mutex_ lets the responder call frames() or the counters without
        // deadlock.
        std::lock_guard<std::mutex> lock(responderMutex_);
        answer = responder_(payload, index);
      }
      sendAll(fd, answer.bytes);
      if (answer.close) return;
    }
    std::chrono::milliseconds idleLimit;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      idleLimit = idleLimit_;
    }
    pollfd entries[2] = {{fd, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
    // Any bytes received start the wait afresh, and a limit changed meanwhile counts from the next
    // wait.
    const int ready = ::poll(entries, 2, static_cast<int>(idleLimit.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      idleLimitHit_ = true;
      return;
    }
    if (ready < 0 || entries[1].revents != 0) return;
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    pending.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace zusarn_test
