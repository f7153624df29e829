// Drives one connection's read watch over a socket pair, as the leader does:
// the input is a series of records, each a chunk of the peer's byte stream
// (sent once or repeated, so that frames grow past the buffer the reader
// keeps), whether the leader reads it by peeking or plainly, and what another
// connection's partial frame does to the shared memory budget. The watch
// hands each frame to the APIv1 processor with a stub handler. Checked after
// every step: the budget within its limit, every reply a whole frame, and at
// the end nothing left charged.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <thrift/TOutput.h>
#include <thrift/transport/TSocket.h>

#include "APIv1ConcurrentProcessor.h"
#include "daemonProtocol.h"
#include "server/ServerReadWatch.h"
#include "server/TConcurrentServer.h"
#include "testing/StubAPIv1Handler.h"
#include "testing/fuzzCheck.h"

namespace {

using apache::thrift::server::ConcurrentServerTuning;
using apache::thrift::server::FrameMemoryBudget;
using apache::thrift::server::IOMultiTask;
using apache::thrift::server::IOTaskController;
using apache::thrift::server::ServerReadWatch;
using apache::thrift::server::TConcurrentServer;
using apache::thrift::server::UniqueGuard;

constexpr size_t kMaxFrame = 1 << 20;
constexpr int kSocketBuffer = 8 << 20;

// Takes what the watch answered and checks that it is whole frames.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  void drain() {
    char chunk[65536];
    for (ssize_t n; (n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT)) > 0;) {
      pending_.append(chunk, static_cast<size_t>(n));
    }
    while (pending_.size() >= 4) {
      const auto* p = reinterpret_cast<const unsigned char*>(pending_.data());
      const uint32_t length =
          (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
      // A strict header, a name (the call's own, in an unknown method's
      // answer) and a sequence id, then the message's rest.
      FUZZ_CHECK(length >= 12 && length <= 2 * kMaxFrame);
      if (pending_.size() < 4 + size_t{length}) {
        break;
      }
      FUZZ_CHECK(p[4] == 0x80 && p[5] == 0x01);
      pending_.erase(0, 4 + size_t{length});
    }
  }
  // Sends as much as the socket takes.
  size_t send(const std::string& bytes) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    return n > 0 ? static_cast<size_t>(n) : 0;
  }
  void close() { ::shutdown(fd_, SHUT_WR); }

 private:
  int fd_;
  std::string pending_;
};

size_t repeatOf(uint8_t control) {
  static const size_t kRepeats[] = {1, 1, 1, 1, 7, 61, 997, 4099};
  return kRepeats[control >> 5];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  apache::thrift::GlobalOutput.setOutputFunction([](const char*) {});
  if (size < 2) {
    return 0;
  }
  static auto handler = std::make_shared<zusarn_test::StubAPIv1Handler>();
  static auto processors = std::make_shared<zusarn::APIv1ConcurrentProcessorFactory>(
      std::make_shared<zusarn::APIv1IfSingletonFactory>(handler));
  static auto protocols = zusarn::makeDaemonProtocolFactory();

  // The first byte sizes the budget: sometimes below one largest frame, and
  // partial frames that stop growing count as stalled at once.
  ConcurrentServerTuning tuning;
  tuning.frameMemoryBudget = (data[0] & 1) ? 96 << 10 : 2 * kMaxFrame;
  tuning.connectionMemoryShare = (data[0] & 2) ? tuning.frameMemoryBudget : 0;
  tuning.frameStallTimeoutSeconds = (data[0] & 4) ? 0 : 3600;
  tuning.maxCallsPerConnection = 1 + data[0] % 4;
  TConcurrentServer server(apache::thrift::server::makeAbstractServerSocket("fuzz-unused"), 3,
                           kMaxFrame, processors, protocols, tuning);
  FrameMemoryBudget& budget = server.frameMemoryBudget();

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return 0;
  }
  for (int fd : fds) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
  }
  Peer peer(fds[1]);
  {
    apache::thrift::concurrency::SingleTaskThreadPool pool;
    auto worker = std::make_shared<IOMultiTask>(&pool);
    auto controller = std::make_shared<IOTaskController>(1);
    worker->addIOTask(controller);
    auto watch = std::make_shared<ServerReadWatch>(
        &server, std::make_shared<apache::thrift::transport::TSocket>(fds[0]), protocols,
        *processors);
    watch->place(worker.get(), controller.get());
    worker->addIOTask(watch);
    // Another connection's partial frame in the same budget.
    FrameMemoryBudget::Holder other(budget, [] {});
    uint64_t otherFrame = 0;

    auto alive = [&] { return worker->taskCount() == 2; };
    auto serve = [&] {
      for (int round = 0; round < 8 && alive(); ++round) {
        {
          UniqueGuard guard(worker->leaderMutex());
          watch->handle(guard);
        }
        {
          // Removals and resumptions the calls posted.
          UniqueGuard guard(worker->leaderMutex());
          controller->handle(guard);
        }
        FUZZ_CHECK(budget.held() <= budget.limit());
        peer.drain();
        if (!watch->hasBufferedData()) {
          break;
        }
      }
    };

    size_t at = 1;
    for (int step = 0; step < 4000 && at < size && alive(); ++step) {
      const uint8_t control = data[at++];
      size_t length = 1;
      if (at < size) {
        length = data[at++] % 128 + 1;
      }
      length = std::min(length, size - at);
      std::string chunk;
      const size_t repeat = repeatOf(control);
      chunk.reserve(length * repeat);
      for (size_t r = 0; r < repeat; ++r) {
        chunk.append(reinterpret_cast<const char*>(data + at), length);
      }
      at += length;
      watch->setAlwaysPeek((control & 1) != 0);
      if ((control & 6) == 2 && !other.cutOff()) {
        // The other connection's frame grows, and may push this one out.
        const uint64_t more = uint64_t{length} << 10;
        if (other.takeFrame(more)) {
          otherFrame += more;
          other.setPartialFrame(true);
        }
      } else if ((control & 6) == 4 && otherFrame > 0) {
        other.giveFrame(otherFrame);
        otherFrame = 0;
        other.setPartialFrame(false);
      }
      // Until the watch stops taking bytes (a frame past the maximum, say).
      for (size_t sent = 0, idle = 0; sent < chunk.size() && alive() && idle < 3;) {
        const size_t n = peer.send(chunk.substr(sent));
        sent += n;
        idle = n == 0 ? idle + 1 : 0;
        serve();
      }
      if ((control & 0x1e) == 0x1e) {
        peer.close();
      }
      serve();
    }
    peer.close();
    for (int k = 0; k < 4 && alive(); ++k) {
      serve();
    }
    if (otherFrame > 0) {
      other.giveFrame(otherFrame);
    }
    worker->shutdown();
    controller->close();
  }
  ::close(fds[1]);
  FUZZ_CHECK(budget.held() == 0);
  return 0;
}
