// A deliberately dumb client for the daemon's sockets: it connects to an
// abstract Unix-domain name and sends whatever bytes a test wants, including
// broken frames, then reads length-prefixed frames back with a time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace zusarn_test {

class RawFramedClient {
 public:
  enum class ReadResult { kFrame, kClosed, kTimeout };

  // Connects to the abstract name (without its leading NUL), retrying until
  // timeout while nobody listens. Throws std::runtime_error on failure.
  static RawFramedClient connect(const std::string& abstractName,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(5));

  RawFramedClient(RawFramedClient&& other) noexcept;
  RawFramedClient& operator=(RawFramedClient&& other) noexcept;
  RawFramedClient(const RawFramedClient&) = delete;
  RawFramedClient& operator=(const RawFramedClient&) = delete;
  ~RawFramedClient();

  // The 4-byte big-endian length and the payload.
  static std::string frame(const std::string& payload);
  static std::string header(uint32_t length);

  // Sends every byte; throws std::runtime_error when the peer is gone.
  void sendBytes(const std::string& bytes);
  void sendFrame(const std::string& payload) { sendBytes(frame(payload)); }

  // One whole frame's payload; kClosed when the peer closed (a partial frame
  // at the close is discarded).
  ReadResult readFrame(std::string& payload, std::chrono::milliseconds timeout);
  // True once the peer has closed the connection; anything it sends first
  // is discarded.
  bool waitClosed(std::chrono::milliseconds timeout);

  // Sends a call and reads its reply; throws std::runtime_error unless a
  // frame came back within timeout.
  std::string call(const std::string& payload,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));

  void shutdownWrite();
  void close();
  int fd() const { return fd_; }

 private:
  explicit RawFramedClient(int fd) : fd_(fd) {}
  // Appends what arrives before deadline to pending_.
  enum class Fill { kData, kClosed, kTimeout };
  Fill fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string pending_;
};

}  // namespace zusarn_test
