// The signal path and the phases in-process. How the daemon ends as a process
// is covered by the end-to-end tests.
#include "server.h"

#include "serviceNames.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include "SarnGlobals.h"
#include "status/exception.h"
#include "support/daemonProcess.h"

namespace {

// The phases bind the daemon's machine-wide socket names; a network namespace
// of the process's own keeps them from meeting a running daemon.
const bool kInPrivateNetwork = zusarn_test::enterPrivateNetworkNamespace();

class SignalPath : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(zusarn::createSelfPipe()); }
  void TearDown() override { zusarn::closeSelfPipe(); }
};

TEST_F(SignalPath, HandlerKeepsErrnoAndTheLatestSignal) {
  for (const int signal : {SIGINT, SIGTERM, SIGTERM, SIGINT}) {
    errno = ENOTTY;
    zusarn::signalHandler(signal);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(zusarn::storedSignal(), signal);
  }
  // Without a pipe the write fails; that failure must not reach errno either.
  zusarn::closeSelfPipe();
  errno = ENOTTY;
  zusarn::signalHandler(SIGTERM);
  EXPECT_EQ(errno, ENOTTY);
  EXPECT_EQ(zusarn::storedSignal(), SIGTERM);
  ASSERT_TRUE(zusarn::createSelfPipe());
}

// A blocking write end would hang here once the pipe is full.
TEST_F(SignalPath, HandlerNeverBlocksOnAFullPipe) {
  for (int i = 0; i < 200000; ++i) {
    zusarn::signalHandler(i % 2 == 0 ? SIGTERM : SIGINT);
  }
  EXPECT_EQ(zusarn::storedSignal(), SIGINT);
}

// One cycle as the daemon runs it, with the signal arriving on another thread
// while the main thread waits; checked under ThreadSanitizer.
TEST_F(SignalPath, SignalStopsTheRunAndTeardownFollows) {
  ASSERT_GE(zusarn::serverInit(), 0);
  pthread_t signalThread;
  ASSERT_EQ(pthread_create(&signalThread, nullptr, zusarn::signalThreadMain, nullptr), 0);
  auto run = std::async(std::launch::async, [] { return zusarn::serverRun(); });
  std::thread signaller([] { zusarn::signalHandler(SIGTERM); });
  ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "run did not stop";
  EXPECT_TRUE(run.get());
  signaller.join();
  pthread_join(signalThread, nullptr);
  zusarn::serverTeardown();
  EXPECT_EQ(zusarn::storedSignal(), SIGTERM);
}

// A signal that came before the run began is consumed by the run's wait.
TEST_F(SignalPath, EarlyStopIsNotLost) {
  ASSERT_GE(zusarn::serverInit(), 0);
  pthread_t signalThread;
  ASSERT_EQ(pthread_create(&signalThread, nullptr, zusarn::signalThreadMain, nullptr), 0);
  zusarn::signalHandler(SIGINT);
  pthread_join(signalThread, nullptr);
  auto run = std::async(std::launch::async, [] { return zusarn::serverRun(); });
  ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "stop was lost";
  EXPECT_TRUE(run.get());
  zusarn::serverTeardown();
}

// Teardown after a failed run or without a signal thread: nothing stopped the
// servers, and teardown must still return.
TEST(ServerPhases, TeardownWithoutStopReturns) {
  ASSERT_GE(zusarn::serverInit(), 0);
  auto teardown = std::async(std::launch::async, [] { zusarn::serverTeardown(); });
  EXPECT_EQ(teardown.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "teardown hangs";
}

// The phases build everything again after a teardown.
TEST(ServerPhases, InitAfterTeardownSucceeds) {
  for (int round = 0; round < 3; ++round) {
    ASSERT_GE(zusarn::serverInit(), 0);
    zusarn::serverTeardown();
  }
}

// A block that was used before is an internal fault, reported with its
// constant first, then its location, as every payload is.
TEST(ServerPhases, GlobalsThatWereNotZeroFailTheirInit) {
  zusarn::SarnGlobals globals;
  globals.immediateServer = reinterpret_cast<zusarn::ImmediateServer*>(alignof(void*));
  std::string payload;
  int32_t code = 0;
  try {
    zusarn::SarnGlobals::init(globals);
  } catch (const zuerr::ExceptionBase& error) {
    code = error.status()->code;
    payload = error.status()->json ? error.status()->json : "";
  }
  globals.immediateServer = nullptr;
  EXPECT_EQ(code, -52003);
  EXPECT_EQ(payload.rfind("{\"error_constant\":\"nZUORSAS100::tStatus::kSoftwareFault\","
                          "\"file\":\"SarnGlobals\",\"line\":",
                          0),
            0u)
      << payload;
  const std::string end =
      "\"component\":\"zusarn\",\"sarn_debug\":\"SarnGlobals were not zero initialized\"}";
  EXPECT_EQ(payload.size() > end.size() ? payload.substr(payload.size() - end.size()) : payload,
            end);
  EXPECT_FALSE(globals.demotionWorker);
}

// Both sockets' servers: 3 threads for each worker, frames up to 0x10000000.
TEST(ServerPhases, BothServersStartThreeThreadsAndTakeTheLargestFrame) {
  zusarn::SarnGlobals globals;
  zusarn::SarnGlobals::init(globals);
  ASSERT_NE(globals.immediateServer, nullptr);
  zusarn::MainServer main(zusarn::getServiceName());
  struct Case {
    const char* name;
    const apache::thrift::server::TConcurrentServer& server;
  };
  for (const Case& c : {Case{"session socket", main.concurrentServer()},
                        Case{"immediate socket", *globals.immediateServer->server}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.server.threadsPerWorker(), 3u);
    EXPECT_EQ(c.server.maxFrameSize(), 0x10000000u);
  }
  zusarn::SarnGlobals::teardown(globals);
  zusarn::SarnGlobals::joinDemotionWorker(globals);
}

TEST(SignalHandlers, InstallAndRestore) {
  ASSERT_EQ(zusarn::installSignalHandlers(zusarn::signalHandler), 0);
  for (const int signal : {SIGINT, SIGTERM}) {
    struct sigaction action;
    ASSERT_EQ(sigaction(signal, nullptr, &action), 0);
    EXPECT_EQ(action.sa_handler, zusarn::signalHandler);
    EXPECT_EQ(action.sa_flags & SA_RESTART, 0) << "reads must see EINTR";
  }
  ASSERT_EQ(zusarn::installSignalHandlers(nullptr), 0);
  for (const int signal : {SIGINT, SIGTERM}) {
    struct sigaction action;
    ASSERT_EQ(sigaction(signal, nullptr, &action), 0);
    EXPECT_EQ(action.sa_handler, SIG_DFL);
  }
}

}  // namespace
