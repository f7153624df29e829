// A scripted stand-in for the daemon: it listens on an abstract Unix-domain
// name, records every frame its clients send and answers each with whatever
// bytes the test's responder gives, broken frames included. Each connection
// is served on a thread of its own; the responder is called by one at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zusarn_test {

class RawFramedPeer {
 public:
  struct Answer {
    std::string bytes;   // sent as they are: a frame header is the responder's business
    bool close = false;  // close the connection once they are sent
  };
  // Given the received frame's payload and its index among all frames the
  // peer received, on every connection.
  using Responder = std::function<Answer(const std::string& payload, size_t index)>;

  // Listens on the abstract name (without its leading NUL); throws
  // std::runtime_error when it cannot.
  RawFramedPeer(const std::string& abstractName, Responder responder);
  ~RawFramedPeer();
  RawFramedPeer(const RawFramedPeer&) = delete;
  RawFramedPeer& operator=(const RawFramedPeer&) = delete;

  // The name as the client library takes it: a NUL, then the name.
  const std::string& socketPath() const { return socketPath_; }

  std::vector<std::string> frames() const;
  size_t connections() const;
  // Connections that the peer has closed by now.
  size_t closedConnections() const;
  // Every connection closes this long after its last frame unless the client
  // sends another: the hang guard of tests whose client would wait forever.
  void setIdleLimit(std::chrono::milliseconds limit);
  // Whether a connection was closed by the idle limit.
  bool idleLimitHit() const;

 private:
  void serve();
  void serveConnection(int fd);

  std::string socketPath_;
  Responder responder_;
  int listenFd_ = -1;
  int wakeFd_[2] = {-1, -1};
  mutable std::mutex mutex_;
  std::vector<std::string> frames_;
  size_t connections_ = 0;
  size_t closedConnections_ = 0;
  std::chrono::milliseconds idleLimit_{30000};
  bool idleLimitHit_ = false;
  std::mutex responderMutex_;
  std::vector<std::thread> connectionThreads_;
  std::thread thread_;
};

// Wire bytes of a framed reply: the message header (strict, the given type
// and sequence id) and a body, all inside one frame.
std::string replyFrame(const std::string& name, const std::string& body, int messageType = 2,
                       int32_t seqid = 0);
// A bare frame around payload.
std::string frameOf(const std::string& payload);

}  // namespace zusarn_test
