#include "server/TConcurrentServer.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <thrift/TOutput.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TTransportException.h>

#include "server/IOMultiTask.h"
#include "server/ServerReadWatch.h"
#include "support/rawFramedClient.h"
#include "support/uniqueName.h"

namespace {

using namespace std::chrono_literals;
using apache::thrift::TConcurrentProcessor;
using apache::thrift::TConcurrentProcessorFactory;
using apache::thrift::TConcurrentServerContext;
using apache::thrift::TConnectionInfo;
using apache::thrift::protocol::TBinaryProtocolFactory;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::server::ConcurrentServerTuning;
using apache::thrift::server::SelectPolicy;
using apache::thrift::server::ServerAcceptWatch;
using apache::thrift::server::TConcurrentServer;
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TServerSocket;
using apache::thrift::transport::TTransportException;
using zusarn_test::RawFramedClient;

// Generous: only a hang should ever reach it.
constexpr auto kBound = 20s;

// The predicate is checked before the deadline, so it runs at least once even with a zero bound,
// and a condition that already holds returns without sleeping. It is polled every 2 ms from the
// calling thread, so it may read only atomics or state that takes its own lock.
template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds bound = kBound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Gates that "block:<name>" calls wait on.
class Gates {
 public:
  // A gate stays open once opened: a call that reaches it later passes without blocking, so a test
  // need not care whether the waiter or open() comes first. All gates share one condition
  // variable, so everyone is woken and each waiter rechecks its own name; waking a single thread
  // could pick one that waits for another gate.
  void open(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    open_[name] = true;
    changed_.notify_all();
  }
  void openAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    all_ = true;
    changed_.notify_all();
  }
  void wait(const std::string& name) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The count goes up under the lock before the thread blocks, so a test that sees it in
    // waiting() knows the call has arrived. If the gate is already open, the wait returns without
    // giving up the lock and the count is back down before anyone can read it.
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return all_ || open_[name]; });
    --waiting_;
  }
  // Counts waiters over all gate names together: five calls blocked on gates "0" to "4" give 5.
  int waiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, bool> open_;
  bool all_ = false;
  int waiting_ = 0;
};

// Processors and the factory keep references to this object, so it has to outlive the server that
// owns them. Server threads write the counts while the test thread reads them, hence the atomics.
struct Counters {
  std::atomic<int> created{0};
  std::atomic<int> released{0};
  std::atomic<int> calls{0};
  Gates gates;
  // Arguments of "tag:" calls in the order the leaders read them.
  std::mutex servedMutex;
  std::vector<std::string> served;
};

// What a "half:" call writes before it fails.
const char kHalfReply[] = "half a reply";

// Serves raw payloads, reporting the phases the way the dispatch runtime
// does: "echo:<text>", "tag:<text>" (an echo whose reading is logged),
// "size:<padding>", "big:<reply length>[:<fill byte>]", "block:<gate>",
// "hold:<gate>" (waits before it hands the lead on), "sleep:<ms>", "bad" (a
// refused message type), "truncated" (arguments that fail to read),
// "unwritable" (the reply fails after the hand-off), "half:<gate>" (waits,
// then fails after writing part of its reply).
class ScriptProcessor : public TConcurrentProcessor {
 public:
  explicit ScriptProcessor(Counters& counters) : counters_(counters) { ++counters_.created; }
  ~ScriptProcessor() override { ++counters_.released; }

  bool process(std::shared_ptr<TProtocol> in, std::shared_ptr<TProtocol> out,
               TConcurrentServerContext* context, void*) override {
    context->beginRead();
    auto* buffer = static_cast<TMemoryBuffer*>(in->getTransport().get());
    const std::string payload = buffer->readAsString(buffer->available_read());
    buffer->readEnd();
    if (payload.compare(0, 4, "tag:") == 0) {
      std::lock_guard<std::mutex> lock(counters_.servedMutex);
      counters_.served.push_back(payload.substr(4));
    } else if (payload.compare(0, 5, "hold:") == 0) {
      counters_.gates.wait(payload.substr(5));
    }
    if (payload == "bad" || payload == "truncated") {
      context->abandon();
      context->endRead();
      if (payload == "bad") {
        return false;
      }
      throw TProtocolException(TProtocolException::INVALID_DATA, "truncated");
    }
    context->endRead();
    ++counters_.calls;
    std::string reply;
    const auto colon = payload.find(':');
    const std::string verb = payload.substr(0, colon);
    const std::string argument = colon == std::string::npos ? "" : payload.substr(colon + 1);
    if (verb == "echo" || verb == "tag" || verb == "hold") {
      reply = argument;
    } else if (verb == "big") {
      const auto fill = argument.find(':');
      reply.assign(std::stoul(argument.substr(0, fill)),
                   fill == std::string::npos ? 'r' : argument[fill + 1]);
    } else if (verb == "size") {
      reply = std::to_string(payload.size());
    } else if (verb == "block") {
      counters_.gates.wait(argument);
      reply = "unblocked " + argument;
    } else if (verb == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(argument)));
      reply = "slept";
    } else if (verb == "half") {
      counters_.gates.wait(argument);
      context->beginWrite();
      const std::string part = kHalfReply;
      out->getTransport()->write(reinterpret_cast<const uint8_t*>(part.data()),
                                 static_cast<uint32_t>(part.size()));
      context->abandon();
      context->endWrite();
      throw std::bad_alloc();
    } else if (verb == "unwritable") {
      context->beginWrite();
      context->abandon();
      context->endWrite();
      throw TTransportException(TTransportException::NOT_OPEN, "unwritable");
    }
    context->beginWrite();
    try {
      auto transport = out->getTransport();
      transport->write(reinterpret_cast<const uint8_t*>(reply.data()),
                       static_cast<uint32_t>(reply.size()));
      transport->writeEnd();
      transport->flush();
    } catch (...) {
      context->abandon();
      context->endWrite();
      throw;
    }
    context->endWrite();
    return true;
  }

 private:
  Counters& counters_;
};

// Makes a new processor for each request, so created counts the sessions that were really built.
// The switches are atomic because the test thread sets them while server threads read them.
class ScriptProcessorFactory : public TConcurrentProcessorFactory {
 public:
  explicit ScriptProcessorFactory(Counters& counters) : counters_(counters) {}
  std::shared_ptr<TConcurrentProcessor> getProcessor(const TConnectionInfo&) override {
    // The exchange clears the flag as it reads it, so one setting fails exactly one build. No
    // processor is made in that case, and the created and released counts stay equal.
    if (failNext_.exchange(false)) {
      throw std::runtime_error("no handler");
    }
    if (holdBuilds_) {
      // Raised before the wait, so a test can tell that a build has started and how many run at
      // the same time.
      ++building_;
      counters_.gates.wait("build");
      --building_;
    }
    return std::make_shared<ScriptProcessor>(counters_);
  }
  std::atomic<bool> failNext_{false};
  // Builds wait for the gate "build".
  std::atomic<bool> holdBuilds_{false};
  std::atomic<int> building_{0};

 private:
  Counters& counters_;
};

// Fails accepts with a chosen error, as the kernel would: the first ones, or
// those after the first few.
class FailingServerSocket : public TServerSocket {
 public:
  FailingServerSocket(const std::string& path, int error, int failures, int successesFirst = 0)
      : TServerSocket(path),
        error_(error),
        failuresLeft_(failures),
        successesLeft_(successesFirst) {}
  std::atomic<int> failed{0};
  std::vector<std::chrono::steady_clock::time_point> failedAt;

 protected:
  std::shared_ptr<apache::thrift::transport::TTransport> acceptImpl() override {
    if (successesLeft_ > 0) {
      --successesLeft_;
      return TServerSocket::acceptImpl();
    }
    if (failuresLeft_ > 0) {
      --failuresLeft_;
      failedAt.push_back(std::chrono::steady_clock::now());
      ++failed;
      throw TTransportException(TTransportException::UNKNOWN, "accept()", error_);
    }
    return TServerSocket::acceptImpl();
  }

 private:
  int error_;
  int failuresLeft_;
  int successesLeft_;
};

class ConcurrentServerTest : public ::testing::Test {
 protected:
  // Replaces Thrift's global log output with an empty function, since many of these tests provoke
  // errors that would otherwise be printed.
  static void SetUpTestSuite() {
    apache::thrift::GlobalOutput.setOutputFunction([](const char*) {});
  }

  void start(ConcurrentServerTuning tuning = {}) {
    name_ = zusarn_test::uniqueName("rpcb");
    serveOn(apache::thrift::server::makeAbstractServerSocket(name_), tuning);
  }
  // A server whose accepts fail as FailingServerSocket is told to.
  std::shared_ptr<FailingServerSocket> startFailing(int error, int failures, int successesFirst,
                                                    ConcurrentServerTuning tuning = {}) {
    name_ = zusarn_test::uniqueName("rpcb");
    auto socket = std::make_shared<FailingServerSocket>(std::string(1, '\0') + name_, error,
                                                        failures, successesFirst);
    serveOn(socket, tuning);
    return socket;
  }
  void serveOn(std::shared_ptr<TServerSocket> socket, ConcurrentServerTuning tuning) {
    factory_ = std::make_shared<ScriptProcessorFactory>(counters_);
    server_ = std::make_unique<TConcurrentServer>(
        socket, 3, TConcurrentServer::kDefaultMaxFrameSize, factory_,
        std::make_shared<TBinaryProtocolFactory>(), tuning);
    server_->serve();
  }
  RawFramedClient connect() { return RawFramedClient::connect(name_); }

  void TearDown() override {
    // Null when a test has already destroyed its server. The counts are compared after reset(),
    // because until then the server could still hold live processors.
    if (server_) {
      server_->stop();
      server_->join();
      server_.reset();
      EXPECT_EQ(counters_.created.load(), counters_.released.load());
    }
  }

  Counters counters_;
  std::string name_;
  std::shared_ptr<ScriptProcessorFactory> factory_;
  std::unique_ptr<TConcurrentServer> server_;
};

TEST_F(ConcurrentServerTest, AssemblesSplitFramesAndServesPipelinedOnes) {
  start();
  RawFramedClient client = connect();
  // The length header is split as well, so the server has to keep a partial header between reads,
  // not just a partial payload.
  const std::string first = RawFramedClient::frame("echo:split");
  for (char byte : first) {
    client.sendBytes(std::string(1, byte));
    std::this_thread::sleep_for(1ms);
  }
  std::string reply;
  ASSERT_EQ(client.readFrame(reply, kBound), RawFramedClient::ReadResult::kFrame);
  EXPECT_EQ(reply, "split");

  // Both in one write: the second has to be served without more input.
  client.sendBytes(RawFramedClient::frame("echo:one") + RawFramedClient::frame("echo:two"));
  std::vector<std::string> replies(2);
  for (auto& r : replies) {
    ASSERT_EQ(client.readFrame(r, kBound), RawFramedClient::ReadResult::kFrame);
  }
  // The two calls may run on different threads and finish in either order, so the replies are
  // compared as a sorted set.
  std::sort(replies.begin(), replies.end());
  EXPECT_EQ(replies, (std::vector<std::string>{"one", "two"}));
}

TEST_F(ConcurrentServerTest, AcceptsTheLargestFrameAndDropsOneByteMore) {
  start();
  const size_t max = TConcurrentServer::kDefaultMaxFrameSize;
  {
    RawFramedClient client = connect();
    std::string payload = "size:";
    // Pads the text to exactly the limit, the prefix counted in, so one byte more would have to be
    // refused.
    payload.resize(max, 'p');
    EXPECT_EQ(client.call(payload, 60s), std::to_string(max));
    EXPECT_EQ(client.call("big:3000000").size(), 3000000u);
    // Neither big buffer is kept: the connection goes on with small frames.
    EXPECT_EQ(client.call("echo:after"), "after");
  }
  RawFramedClient client = connect();
  client.sendBytes(RawFramedClient::header(static_cast<uint32_t>(max + 1)) + "size:");
  EXPECT_TRUE(client.waitClosed(kBound));
  // The three are "size:", "big:" and "echo:after". The oversized frame was dropped on its header
  // and never reached the processor.
  EXPECT_EQ(counters_.calls.load(), 3);
}

TEST_F(ConcurrentServerTest, DropsBadInputWithoutReplyAndKeepsServing) {
  start();
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The lengths near 2^32 cover arithmetic overflow: 0xFFFFFFFF plus a four-byte header is 3 in 32
  // bits, which would pass for a small frame. The next three cases fail in the processor, the last
  // in the middle of a payload.
  const std::vector<Case> cases = {
      {"huge announced frame, then close", RawFramedClient::header(0xFFFFFFF0u) + "abc"},
      {"announced just below 2^32", RawFramedClient::header(0xFFFFFFFFu)},
      {"refused message type", RawFramedClient::frame("bad")},
      {"unreadable arguments", RawFramedClient::frame("truncated")},
      {"reply that cannot be written", RawFramedClient::frame("unwritable")},
      {"partial frame, then close", RawFramedClient::header(100) + "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before connecting, because each case must release exactly one more processor than the
    // ones before it.
    const int releasedBefore = counters_.released.load();
    RawFramedClient client = connect();
    client.sendBytes(c.bytes);
    // Closes just the sending direction. The server sees the end of input after the bytes, and the
    // client can still read, so it notices when the server closes.
    client.shutdownWrite();
    EXPECT_TRUE(client.waitClosed(kBound));
    EXPECT_TRUE(eventually([&] { return counters_.released.load() == releasedBefore + 1; }));
    // Two is the level of an idle first worker, its controller and its accept watch. A connection
    // whose task was not removed would leave 3.
    EXPECT_TRUE(eventually([&] { return server_->taskCount(0) == 2; }));
  }
  EXPECT_EQ(connect().call("echo:alive"), "alive");
}

TEST_F(ConcurrentServerTest, ConnectAndCloseReleasesEachProcessorOnce) {
  start();
  constexpr int kClients = 50;
  for (int i = 0; i < kClients; ++i) {
    connect().close();
  }
  // No client sends a byte, so release has to follow from the close alone. Fifty connections in a
  // row also show that the task count comes back to its start instead of drifting.
  EXPECT_TRUE(eventually([&] { return counters_.released.load() == kClients; }));
  EXPECT_EQ(counters_.created.load(), kClients);
  EXPECT_TRUE(eventually([&] { return server_->taskCount(0) == 2; }));
}

TEST_F(ConcurrentServerTest, PeerClosingDuringItsCallLowersTheTaskCountOnce) {
  start();
  {
    RawFramedClient client = connect();
    client.sendFrame("sleep:200");
    // Waits until the call is running, so that leaving the scope closes the connection during the
    // call and not before it.
    ASSERT_TRUE(eventually([&] { return counters_.calls.load() == 1; }));
  }
  // The leader sees the close at once; the reply then fails too.
  EXPECT_TRUE(eventually([&] { return counters_.released.load() == 1; }));
  // Longer than the 200 ms the call sleeps, so by now its reply has failed too. If both the close
  // and the failed reply lowered the count, it would read 1 here instead of 2.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server_->taskCount(0), 2u);
  EXPECT_EQ(connect().call("echo:alive"), "alive");
  EXPECT_TRUE(eventually([&] { return server_->taskCount(0) == 2; }));
}

TEST_F(ConcurrentServerTest, BlockedCallsDoNotStopOtherConnections) {
  start();
  constexpr int kBlocked = 5;
  std::vector<RawFramedClient> blocked;
  for (int i = 0; i < kBlocked; ++i) {
    blocked.push_back(connect());
    blocked.back().sendFrame("block:" + std::to_string(i));
  }
  // Every blocked call holds a thread: the pool grew past its start.
  ASSERT_TRUE(eventually([&] { return counters_.gates.waiting() == kBlocked; }));
  // Five threads sit in blocked calls and one more is needed to lead, or nobody would read the
  // next connection's frame.
  EXPECT_GE(server_->threadCount(0), static_cast<size_t>(kBlocked + 1));
  RawFramedClient other = connect();
  EXPECT_EQ(other.call("echo:free"), "free");
  // Opened in reverse order of sending, so a server that finished calls in their order of arrival
  // would time out on the first read.
  for (int i = kBlocked - 1; i >= 0; --i) {
    counters_.gates.open(std::to_string(i));
    std::string reply;
    ASSERT_EQ(blocked[i].readFrame(reply, kBound), RawFramedClient::ReadResult::kFrame);
    EXPECT_EQ(reply, "unblocked " + std::to_string(i));
  }
}

TEST_F(ConcurrentServerTest, PipeliningConnectionsAreServedInTurn) {
  start();
  constexpr int kClients = 12;
  constexpr int kCalls = 40;
  std::vector<RawFramedClient> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(connect());
    // The round trip proves the connection is accepted and its processor built. That has to happen
    // before the lead is held, since afterwards nobody could take it in.
    ASSERT_EQ(clients.back().call("echo:placed"), "placed");
  }
  // While the lead is held nobody reads, so every connection's calls are
  // waiting together when it is let go.
  RawFramedClient holder = connect();
  holder.sendFrame("hold:lead");
  ASSERT_TRUE(eventually([&] { return counters_.gates.waiting() == 1; }));
  for (int c = 0; c < kClients; ++c) {
    std::string calls;
    for (int k = 0; k < kCalls; ++k) {
      calls += RawFramedClient::frame("tag:" + std::to_string(c));
    }
    clients[c].sendBytes(calls);
  }
  counters_.gates.open("lead");
  for (int c = 0; c < kClients; ++c) {
    for (int k = 0; k < kCalls; ++k) {
      std::string reply;
      // All calls of one connection carry the same text, so the order in which they finish does
      // not matter, while a reply sent to the wrong connection shows at once.
      ASSERT_EQ(clients[c].readFrame(reply, kBound), RawFramedClient::ReadResult::kFrame);
      ASSERT_EQ(reply, std::to_string(c));
    }
  }
  std::vector<std::string> served;
  {
    std::lock_guard<std::mutex> lock(counters_.servedMutex);
    served = counters_.served;
  }
  ASSERT_EQ(served.size(), static_cast<size_t>(kClients * kCalls));
  // Until a connection's first call is read, no other one has been served
  // more than a turn or two.
  for (int c = 0; c < kClients; ++c) {
    SCOPED_TRACE("connection " + std::to_string(c));
    // Counts how often each other connection was served before this one's first turn. For
    // connection 2 in the order 0, 1, 0, 2 the highest count is 2 and passes; in 0, 0, 0, 2 it is
    // 3 and fails.
    const auto first = std::find(served.begin(), served.end(), std::to_string(c));
    std::map<std::string, int> before;
    int most = 0;
    for (auto it = served.begin(); it != first; ++it) {
      most = std::max(most, ++before[*it]);
    }
    EXPECT_LE(most, 2);
  }
}

TEST_F(ConcurrentServerTest, AReplyAbandonedPartWayIsNeverSent) {
  start();
  RawFramedClient client = connect();
  client.sendBytes(RawFramedClient::frame("half:first") + RawFramedClient::frame("block:second"));
  ASSERT_TRUE(eventually([&] { return counters_.gates.waiting() == 2; }));
  counters_.gates.open("first");
  // The failed call costs the connection; the other call's reply may still
  // be on its way, but never behind the abandoned bytes.
  ASSERT_TRUE(eventually([&] { return counters_.gates.waiting() == 1; }));
  std::this_thread::sleep_for(50ms);
  counters_.gates.open("second");
  std::string reply;
  RawFramedClient::ReadResult result;
  while ((result = client.readFrame(reply, kBound)) == RawFramedClient::ReadResult::kFrame) {
    EXPECT_EQ(reply, "unblocked second");
  }
  EXPECT_EQ(result, RawFramedClient::ReadResult::kClosed);
  EXPECT_EQ(connect().call("echo:next"), "next");
}

TEST_F(ConcurrentServerTest, PipelinedMegabyteRepliesArriveWhole) {
  start();
  RawFramedClient client = connect();
  // Each reply has its own letter, so a mixed-up reply can be told from a whole one.
  const std::string fills = "abcdef";
  constexpr size_t kReply = 3000000;
  std::string calls;
  for (char fill : fills) {
    calls += RawFramedClient::frame("big:" + std::to_string(kReply) + ":" + fill);
  }
  client.sendBytes(calls);
  std::string seen;
  for (size_t k = 0; k < fills.size(); ++k) {
    std::string reply;
    ASSERT_EQ(client.readFrame(reply, kBound), RawFramedClient::ReadResult::kFrame);
    ASSERT_EQ(reply.size(), kReply);
    // A frame with bytes of another reply inside was interleaved.
    EXPECT_EQ(reply.find_first_not_of(reply[0]), std::string::npos);
    seen += reply[0];
  }
  // Replies may come in any order, but each letter has to appear exactly once: a lost or doubled
  // reply changes the sorted string.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, fills);
}

TEST_F(ConcurrentServerTest, ConnectionsAreBuiltOneAtATime) {
  start();
  RawFramedClient served = connect();
  EXPECT_EQ(served.call("echo:first"), "first");
  // Set after the first connection has been built, so that one stays usable while later builds
  // wait.
  factory_->holdBuilds_ = true;
  RawFramedClient slow = connect();
  RawFramedClient queued = connect();
  ASSERT_TRUE(eventually([&] { return factory_->building_.load() == 1; }));
  // Other connections are served meanwhile, and every poll since saw the
  // queued connection; it still waits for the first to be built.
  EXPECT_EQ(served.call("echo:during"), "during");
  EXPECT_EQ(served.call("echo:still"), "still");
  EXPECT_EQ(factory_->building_.load(), 1);
  // holdBuilds_ stays on, but the gate is now open for good, so the queued connection's build
  // passes it without a second open().
  counters_.gates.open("build");
  EXPECT_EQ(slow.call("echo:slow"), "slow");
  EXPECT_EQ(queued.call("echo:queued"), "queued");
}

TEST_F(ConcurrentServerTest, FullWorkerMakesASecondOneThatServes) {
  ConcurrentServerTuning tuning;
  // The controller and the accept watch fill the first worker but for one.
  tuning.maxTaskCount = 2;
  start(tuning);
  RawFramedClient first = connect();
  EXPECT_EQ(first.call("echo:first"), "first");
  EXPECT_EQ(server_->workerCount(), 1u);
  // With the first worker full, this connection has to land on a new one. The second worker then
  // counts 2 tasks, 3 with the third client, and 2 again when the second client leaves.
  RawFramedClient second = connect();
  EXPECT_EQ(second.call("echo:second"), "second");
  EXPECT_EQ(server_->workerCount(), 2u);
  EXPECT_GE(server_->threadCount(1), 3u);
  EXPECT_EQ(server_->taskCount(1), 2u);
  // The first worker stays full while its connection lives.
  RawFramedClient third = connect();
  EXPECT_EQ(third.call("echo:third"), "third");
  EXPECT_EQ(server_->workerCount(), 2u);
  EXPECT_EQ(server_->taskCount(1), 3u);
  second.close();
  EXPECT_TRUE(eventually([&] { return server_->taskCount(1) == 2; }));
  EXPECT_EQ(third.call("echo:again"), "again");
}

TEST_F(ConcurrentServerTest, IdleThreadsRetireDownToTwo) {
  ConcurrentServerTuning tuning;
  tuning.pollTimeoutMs = 50;
  start(tuning);
  EXPECT_TRUE(eventually([&] { return server_->threadCount(0) == 2; }));
  // Six more poll time-outs of 50 ms: the count has to stay at two, not just pass through it on
  // the way down.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server_->threadCount(0), 2u);
  EXPECT_EQ(connect().call("echo:still"), "still");
}

TEST_F(ConcurrentServerTest, StopUnderLoadJoinsAndReleasesEveryProcessor) {
  start();
  constexpr int kClients = 16;
  std::atomic<bool> done{false};
  std::atomic<int> replies{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      // The exception is caught inside the thread, because one that leaves a std::thread function
      // ends the whole process.
      try {
        RawFramedClient client = connect();
        while (!done) {
          client.call(i % 4 == 0 ? "sleep:5" : "echo:x", 5s);
          ++replies;
        }
      } catch (const std::exception&) {
        // The server went away mid-call: expected once it stops.
      }
    });
  }
  // Enough answered calls to know that the stop hits a busy server. A quarter of the clients send
  // sleeping calls, so some calls are likely to be in progress.
  ASSERT_TRUE(eventually([&] { return replies.load() > 200; }));
  auto stopped = std::async(std::launch::async, [&] {
    server_->stop();
    // A repeated stop() has to be harmless.
    server_->stop();
    server_->join();
  });
  EXPECT_EQ(stopped.wait_for(kBound), std::future_status::ready);
  done = true;
  for (auto& t : clients) {
    t.join();
  }
  // Destroyed here so that the final counts can be checked; TearDown() then finds no server and
  // skips its part.
  server_.reset();
  EXPECT_EQ(counters_.created.load(), counters_.released.load());
  EXPECT_GE(counters_.created.load(), 1);
}

TEST_F(ConcurrentServerTest, SpinningFollowersServeEveryCallOnce) {
  ConcurrentServerTuning tuning;
  tuning.leaderSpinMicros = 1000;
  start(tuning);
  constexpr int kClients = 8;
  constexpr int kCalls = 300;
  std::vector<std::future<int>> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(std::async(std::launch::async, [&, c] {
      RawFramedClient client = connect();
      int answered = 0;
      for (int k = 0; k < kCalls; ++k) {
        // A call read twice would answer a later call with an earlier text.
        const std::string text = std::to_string(c) + ":" + std::to_string(k);
        // Adds 1 for a matching reply and 0 otherwise. The text is unique to client and call, such
        // as "3:17", so a late or doubled reply cannot match by chance.
        answered += client.call("echo:" + text) == text;
      }
      return answered;
    }));
  }
  for (auto& c : clients) {
    EXPECT_EQ(c.get(), kCalls);
  }
  // 8 clients with 300 calls each make 2400. A frame processed twice would raise the count even if
  // its extra reply were never read.
  EXPECT_EQ(counters_.calls.load(), kClients * kCalls);
}

TEST_F(ConcurrentServerTest, ReadBytesLeaveTheSocketWhileTheirCallsRun) {
  start();
  constexpr int kClients = 6;
  std::vector<RawFramedClient> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(connect());
    ASSERT_EQ(clients.back().call("echo:placed"), "placed");
  }
  RawFramedClient holder = connect();
  holder.sendFrame("hold:lead");
  ASSERT_TRUE(eventually([&] { return counters_.gates.waiting() == 1; }));
  // Ready together behind the held lead, these are read by leaders that
  // others wait for; their calls then stay blocked.
  for (auto& client : clients) {
    client.sendFrame("block:calls");
  }
  // SIOCOUTQ reports what was sent but not yet taken by the receiver. A failed ioctl gives -1,
  // which meets neither the "> 0" nor the "== 0" check, so it cannot pass for an empty queue.
  auto unconsumed = [](const RawFramedClient& client) {
    int queued = 0;
    return ::ioctl(client.fd(), SIOCOUTQ, &queued) == 0 ? queued : -1;
  };
  // Shows that the frames really are waiting in the sockets, without which the later check for
  // zero would prove nothing.
  for (auto& client : clients) {
    ASSERT_TRUE(eventually([&] { return unconsumed(client) > 0; }));
  }
  counters_.gates.open("lead");
  std::string reply;
  ASSERT_EQ(holder.readFrame(reply, kBound), RawFramedClient::ReadResult::kFrame);
  EXPECT_EQ(reply, "lead");
  ASSERT_TRUE(eventually([&] { return counters_.gates.waiting() == kClients; }));
  // No frame stays behind in a socket (which would also keep it readable
  // for every leader) while its call runs.
  for (auto& client : clients) {
    EXPECT_TRUE(eventually([&] { return unconsumed(client) == 0; }));
  }
  // All six calls wait on the same gate name, so one open() releases them together.
  counters_.gates.open("calls");
  for (auto& client : clients) {
    ASSERT_EQ(client.readFrame(reply, kBound), RawFramedClient::ReadResult::kFrame);
    EXPECT_EQ(reply, "unblocked calls");
  }
  EXPECT_EQ(holder.call("echo:after"), "after");
}

TEST_F(ConcurrentServerTest, JoinUnblocksRepliesToAPeerThatNeverReads) {
  ConcurrentServerTuning tuning;
  tuning.stopGraceMs = 100;
  start(tuning);
  RawFramedClient client = connect();
  // Far more reply bytes than the socket buffers hold, and nobody reads them.
  std::string calls;
  for (int i = 0; i < 64; ++i) {
    calls += RawFramedClient::frame("big:1000000");
  }
  client.sendBytes(calls);
  // The client stays open to the end of the test, so its closing cannot be what frees the blocked
  // writers; that has to come from stop() and join().
  ASSERT_TRUE(eventually([&] { return counters_.calls.load() >= 2; }));
  auto stopped = std::async(std::launch::async, [&] {
    server_->stop();
    server_->join();
  });
  EXPECT_EQ(stopped.wait_for(kBound), std::future_status::ready);
}

TEST_F(ConcurrentServerTest, PeerThatTakesNoRepliesIsHeldBackThenDropped) {
  ConcurrentServerTuning tuning;
  tuning.replyTimeoutSeconds = 1;
  start(tuning);
  RawFramedClient hostile = connect();
  // Replies far beyond what the socket buffers hold, and nobody reads them.
  std::string calls;
  // About 30,000 bytes of requests ask for 8,000,000,000 bytes of replies. The requests fit
  // easily, so the cost would be all on the server if it started every call.
  for (int i = 0; i < 2000; ++i) {
    calls += RawFramedClient::frame("big:4000000");
  }
  hostile.sendBytes(calls);
  const int held = static_cast<int>(tuning.maxCallsPerConnection);
  // The count has to stop at the per-connection limit: further frames are not read while that many
  // calls are unfinished.
  ASSERT_TRUE(eventually([&] { return counters_.calls.load() == held; }));
  // Another client is served at once. The held calls keep a thread each; the
  // leaders' hand-offs add a few more, whatever the peer sends.
  RawFramedClient other = connect();
  EXPECT_EQ(other.call("echo:free", 5s), "free");
  EXPECT_LE(server_->threadCount(0), static_cast<size_t>(held + 8));
  // After the time-out the peer is gone, its session released.
  EXPECT_TRUE(eventually([&] { return counters_.released.load() == 1; }));
  // The third task is the other client's connection, which has to survive the drop.
  EXPECT_TRUE(eventually([&] { return server_->taskCount(0) == 3; }));
  // The one extra call is "echo:free". None of the dropped peer's remaining requests ran, neither
  // before nor after the time-out.
  EXPECT_EQ(counters_.calls.load(), held + 1);
  EXPECT_EQ(other.call("echo:still"), "still");
}

TEST_F(ConcurrentServerTest, PeersThatReadNothingHoldBoundedThreadsThatRetireOnceTheyAreGone) {
  ConcurrentServerTuning tuning;
  // Only the bound cuts them off while the test runs.
  tuning.replyTimeoutSeconds = 60;
  tuning.maxReplyWaitThreads = 16;
  tuning.idleThreadRetireMs = 1000;
  start(tuning);
  const size_t waitsAtMost = tuning.maxReplyWaitThreads / tuning.maxCallsPerConnection;
  std::atomic<size_t> most{0};
  std::atomic<bool> watching{true};
  std::thread monitor([&] {
    while (watching) {
      most = std::max(most.load(), server_->threadCount(0));
      std::this_thread::sleep_for(1ms);
    }
  });
  constexpr int kPeers = 100;
  std::vector<RawFramedClient> peers;
  for (int p = 0; p < kPeers; ++p) {
    peers.push_back(connect());
    std::string calls;
    for (int k = 0; k < 6; ++k) {
      calls += RawFramedClient::frame("big:300000");
    }
    peers.back().sendBytes(calls);
    // One after another, each once its reply waits and has cut the oldest
    // off: until then the calls of a peer being served run and hold a
    // thread each, as running calls may.
    const size_t waits = std::min<size_t>(p + 1, waitsAtMost);
    ASSERT_TRUE(eventually([&] {
      return server_->waitingReplies().waiting() == waits &&
             counters_.released.load() == p + 1 - static_cast<int>(waits);
    }));
  }
  // Each newer wait cut the oldest off, its session with it.
  EXPECT_TRUE(eventually(
      [&] { return counters_.released.load() == kPeers - static_cast<int>(waitsAtMost); }));
  EXPECT_EQ(server_->waitingReplies().waiting(), waitsAtMost);
  // The waiting replies' connections hold a thread per call, and so, for
  // moments, do the peer being served and the one being cut off; the leader
  // and its follower two more. None of it grows with the number of peers,
  // whose calls would hold four times as many threads.
  EXPECT_LE(most.load(), tuning.maxReplyWaitThreads + 4 * tuning.maxCallsPerConnection);
  peers.clear();
  EXPECT_TRUE(eventually([&] { return counters_.released.load() == kPeers; }));
  // Gone with them, the threads they made retire within the retire time.
  EXPECT_TRUE(eventually([&] { return server_->threadCount(0) <= 3; }, 5s))
      << server_->threadCount(0) << " threads";
  watching = false;
  monitor.join();
  EXPECT_EQ(connect().call("echo:still served"), "still served");
}

TEST_F(ConcurrentServerTest, PartialFramesStayWithinTheMemoryBudget) {
  ConcurrentServerTuning tuning;
  tuning.frameMemoryBudget = 1 << 20;
  start(tuning);
  constexpr int kClients = 8;
  std::vector<RawFramedClient> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(connect());
    // A quarter of the budget each, of frames that announce far more.
    try {
      clients.back().sendBytes(RawFramedClient::header(100 << 20) + std::string(256 << 10, 'p'));
    } catch (const std::runtime_error&) {
      // Dropped while it was still sending.
    }
    EXPECT_LE(server_->frameMemoryBudget().held(), tuning.frameMemoryBudget);
  }
  EXPECT_TRUE(eventually([&] { return counters_.released.load() >= kClients - 4; }));
  EXPECT_LT(counters_.released.load(), kClients);
  EXPECT_LE(server_->frameMemoryBudget().held(), tuning.frameMemoryBudget);
  // Earlier partial frames made room for the later ones, never the reverse.
  std::string reply;
  EXPECT_EQ(clients.back().readFrame(reply, 100ms), RawFramedClient::ReadResult::kTimeout);
  clients.clear();
  EXPECT_TRUE(eventually([&] { return counters_.released.load() == kClients; }));
  EXPECT_EQ(server_->frameMemoryBudget().held(), 0u);
  EXPECT_EQ(connect().call("echo:room again"), "room again");
}

TEST_F(ConcurrentServerTest, TransientAcceptFailuresBackOffAndKeepServing) {
  ConcurrentServerTuning tuning;
  tuning.acceptBackoffMinMs = 20;
  tuning.acceptBackoffMaxMs = 40;
  auto socket = startFailing(EMFILE, 3, 0, tuning);
  EXPECT_EQ(connect().call("echo:through"), "through");
  ASSERT_EQ(socket->failed.load(), 3);
  // 20, 40, then capped at 40 ms between the attempts.
  EXPECT_GE(socket->failedAt[1] - socket->failedAt[0], 20ms);
  EXPECT_GE(socket->failedAt[2] - socket->failedAt[1], 40ms);
}

TEST_F(ConcurrentServerTest, RunningOutOfDescriptorsOnlyDelaysAccepting) {
  ConcurrentServerTuning tuning;
  tuning.acceptBackoffMinMs = 5;
  tuning.acceptBackoffMaxMs = 20;
  start(tuning);
  // A sanitizer's first check of a type needs descriptors of its own: make
  // those checks for the accept failure while descriptors are still there.
  ASSERT_TRUE(ServerAcceptWatch::isTransientFailure(
      TTransportException(TTransportException::UNKNOWN, "accept()", EMFILE)));
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  int highest = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) {
      highest = fd;
    }
  }
  rlimit lowered = original;
  // The limit is one above the highest number that may be used. With 20 as the highest open
  // descriptor it becomes 23, which leaves 21 and 22, hence at least the two fillers expected
  // below.
  lowered.rlim_cur = static_cast<rlim_t>(highest) + 3;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  // Every descriptor taken, then one given back for the client's own socket.
  std::vector<int> fillers;
  // Stops at the first failure, when every number below the limit is taken, gaps included.
  for (int fd; (fd = ::eventfd(0, EFD_CLOEXEC)) >= 0;) {
    fillers.push_back(fd);
  }
  ASSERT_GE(fillers.size(), 2u);
  ::close(fillers.back());
  fillers.pop_back();
  // Client and server share one process, so this socket uses up the single free descriptor.
  // Connecting still works because the kernel queues it until the server accepts.
  RawFramedClient client = connect();
  client.sendFrame("echo:late");
  std::string reply;
  // The server cannot accept yet; it keeps trying instead of giving up.
  EXPECT_EQ(client.readFrame(reply, 200ms), RawFramedClient::ReadResult::kTimeout);
  // Frees descriptors and restores the limit while the client keeps waiting. The same connection
  // is then answered, with no new connect.
  for (int fd : fillers) {
    ::close(fd);
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
  ASSERT_EQ(client.readFrame(reply, kBound), RawFramedClient::ReadResult::kFrame);
  EXPECT_EQ(reply, "late");
}

TEST_F(ConcurrentServerTest, PermanentAcceptFailureStopsTheServer) {
  startFailing(EBADF, 1, 0);
  RawFramedClient client = connect();
  auto joined = std::async(std::launch::async, [&] { server_->join(); });
  EXPECT_EQ(joined.wait_for(kBound), std::future_status::ready);
  EXPECT_THROW(RawFramedClient::connect(name_, 0ms), std::runtime_error);
}

TEST_F(ConcurrentServerTest, PermanentAcceptFailureStillClosesEveryConnectionByJoin) {
  ConcurrentServerTuning tuning;
  // The answer of each call then resumes its connection through the worker.
  tuning.maxCallsPerConnection = 1;
  auto socket = startFailing(EBADF, 1, 1, tuning);
  RawFramedClient client = connect();
  client.sendFrame("block:in flight");
  ASSERT_TRUE(eventually([&] { return counters_.gates.waiting() == 1; }));
  RawFramedClient refused = connect();
  ASSERT_TRUE(eventually([&] { return socket->failed.load() == 1; }));
  counters_.gates.open("in flight");
  std::string reply;
  ASSERT_EQ(client.readFrame(reply, kBound), RawFramedClient::ReadResult::kFrame);
  EXPECT_EQ(reply, "unblocked in flight");
  auto joined = std::async(std::launch::async, [&] { server_->join(); });
  ASSERT_EQ(joined.wait_for(kBound), std::future_status::ready);
  // Nothing the finished call left for the stopped worker keeps the
  // connection or its session.
  EXPECT_EQ(counters_.released.load(), counters_.created.load());
  EXPECT_TRUE(client.waitClosed(1s));
}

TEST_F(ConcurrentServerTest, FailingProcessorFactoryDropsOnlyThatConnection) {
  start();
  // The flag clears itself on use, so the first connection is closed without a processor and the
  // second is built normally.
  factory_->failNext_ = true;
  EXPECT_TRUE(connect().waitClosed(kBound));
  EXPECT_EQ(connect().call("echo:next"), "next");
}

TEST(ConcurrentServerLifecycleTest, StopAndJoinNeverHang) {
  apache::thrift::GlobalOutput.setOutputFunction([](const char*) {});
  Counters counters;
  // All cases use the same socket name, so each has to give it up before the next begins; the
  // second case also relies on the name being taken.
  auto make = [&](const std::string& name) {
    return std::make_unique<TConcurrentServer>(
        apache::thrift::server::makeAbstractServerSocket(name), 3,
        TConcurrentServer::kDefaultMaxFrameSize, std::make_shared<ScriptProcessorFactory>(counters),
        std::make_shared<TBinaryProtocolFactory>());
  };
  const std::string name = zusarn_test::uniqueName("rpcb");
  {
    SCOPED_TRACE("stop before serve");
    auto server = make(name);
    server->stop();
    try {
      server->serve();
      FAIL() << "serve after stop succeeded";
    } catch (const TTransportException& e) {
      EXPECT_EQ(e.getType(), TTransportException::NOT_OPEN);
      EXPECT_STREQ(e.what(), "Server closed very early");
    }
    // A refused serve() must not leave a worker behind, and join() then has nothing to wait for.
    EXPECT_EQ(server->workerCount(), 0u);
    server->join();
  }
  {
    SCOPED_TRACE("serve fails part-way, then stop and join");
    auto holder = make(name);
    holder->serve();
    auto second = make(name);
    // The name is still held by the first server, so this serve() fails on its own socket. stop()
    // and join() have to cope with a server that never came up fully.
    EXPECT_THROW(second->serve(), TTransportException);
    auto joined = std::async(std::launch::async, [&] {
      second->stop();
      second->join();
    });
    EXPECT_EQ(joined.wait_for(kBound), std::future_status::ready);
    holder->stop();
    holder->stop();
    holder->join();
    holder->join();
  }
  {
    SCOPED_TRACE("destroyed while serving");
    // Neither stop() nor join() is called: the destructor has to do both. The client is declared
    // later and so is closed first, just before the server goes.
    auto server = make(name);
    server->serve();
    RawFramedClient client = RawFramedClient::connect(name);
    EXPECT_EQ(client.call("echo:bye"), "bye");
  }
  EXPECT_EQ(counters.created.load(), counters.released.load());
}

// Expected values are indexes into the polled set, or -1 when nothing is ready. A hang-up or an
// error has to count as ready even though no data can be read, otherwise a dead connection would
// never be noticed.
TEST(SelectPolicyTest, ErrorOnlyDescriptorsCountAsReady) {
  int hung[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, hung), 0);
  ::close(hung[1]);
  int broken[2];
  ASSERT_EQ(::pipe(broken), 0);
  ::close(broken[0]);
  int idle[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, idle), 0);
  // Closed last, so that no other descriptor of the test takes its number.
  const int closedFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(closedFd, 0);
  ::close(closedFd);

  struct Case {
    const char* name;
    int fd;
    int expected;
  };
  const std::vector<Case> cases = {
      {"peer hung up", hung[0], 1},
      {"error only (pipe without reader)", broken[1], 1},
      {"invalid descriptor", closedFd, 1},
      {"nothing ready", idle[0], -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<pollfd> set(2);
    // The first entry is idle in every case, so an answer of 1 shows that the right position is
    // reported and not simply the first. The zero time-out makes the call return at once.
    apache::thrift::server::TSocketPollPolicy::setPollFd(set[0], idle[0]);
    apache::thrift::server::TSocketPollPolicy::setPollFd(set[1], c.fd);
    EXPECT_EQ(SelectPolicy::wait_for_multiple(set.data(), set.size(), 0), c.expected);
  }
  // The descriptors closed earlier are left out, since their numbers might by now belong to
  // something else.
  for (int fd : {hung[0], broken[1], idle[0], idle[1]}) {
    ::close(fd);
  }
}

// Transient needs both a transport error of type UNKNOWN and a matching errno. EMFILE is transient
// with UNKNOWN but not with NOT_OPEN, while EINTR counts under either message, so the text does
// not decide.
TEST(AcceptFailureTest, ClassifiesTransientErrors) {
  struct Case {
    TTransportException error;
    bool transient;
  };
  const std::vector<Case> cases = {
      {TTransportException(TTransportException::UNKNOWN, "accept()", EMFILE), true},
      {TTransportException(TTransportException::UNKNOWN, "accept()", ENFILE), true},
      {TTransportException(TTransportException::UNKNOWN, "accept()", ENOBUFS), true},
      {TTransportException(TTransportException::UNKNOWN, "accept()", ENOMEM), true},
      {TTransportException(TTransportException::UNKNOWN, "accept()", ECONNABORTED), true},
      {TTransportException(TTransportException::UNKNOWN, "accept()", EINTR), true},
      {TTransportException(TTransportException::UNKNOWN, "Unknown", EINTR), true},
      {TTransportException(TTransportException::UNKNOWN, "accept()", EBADF), false},
      {TTransportException(TTransportException::UNKNOWN, "accept()", EINVAL), false},
      {TTransportException(TTransportException::INTERRUPTED), false},
      {TTransportException(TTransportException::NOT_OPEN, "accept()", EMFILE), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.what());
    EXPECT_EQ(ServerAcceptWatch::isTransientFailure(c.error), c.transient);
  }
  // An exception of another type carries no errno to check, so it counts as permanent even when
  // its text names a transient cause.
  EXPECT_FALSE(
      ServerAcceptWatch::isTransientFailure(std::runtime_error("accept(): Too many open files")));
}

}  // namespace
