// Connecting: the handshake, what counts as an unreachable daemon, and the
// bounded retry. The retry tests that must wait out the whole budget are
// kept to one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <thrift/TOutput.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "clientHarness.h"
#include "support/threadedApiServer.h"
#include "support/uniqueName.h"
#include "testing/StubAPIv1Handler.h"

namespace zusarn_client_test {
namespace {

using zusarn::client::connectSession;
using zusarn::client::connectSessionWithRetry;
using zusarn_test::RawFramedPeer;

constexpr char kNotAvailable[] = "zusarn::errors::kErrorSarnServiceNotAvailable";
// Far above the five seconds of the budget: only a hang gets here.
constexpr auto kHangGuard = std::chrono::seconds(30);

// The leading NUL puts the name in Linux's abstract socket namespace, so no file is created or
// left behind. It is built by count because a "\0" literal converted to std::string would come out
// empty.
std::string unusedPath() {
  return std::string(1, '\0') + zusarn_test::uniqueName("zusarnapi-none");
}

// Ownership moves from the returned smart pointer to the Session; a failed connect stays null
// through the cast.
Session retry(const std::string& path, bool isImmediate, zuerr::Status* status) {
  return Session(reinterpret_cast<zusarnapi_Session*>(
      connectSessionWithRetry(path, isImmediate, status).release()));
}

// CPU time used by all threads of the process. Sleeping adds nothing to it, which is what lets a
// test tell waiting from spinning.
double processCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

// Everything written to standard error while it lives.
class StderrCapture {
 public:
  StderrCapture() {
    // Text buffered before the capture must reach the old destination, not the file.
    std::fflush(stderr);
    file_ = std::tmpfile();
    saved_ = dup(2);
    // Redirecting the descriptor rather than the stream also catches code that writes to
    // descriptor 2 directly.
    dup2(fileno(file_), 2);
  }
  ~StderrCapture() {
    restore();
    std::fclose(file_);
  }
  // Ends the capture: standard error is restored first, which also flushes the last buffered text
  // into the file. Later output is not recorded.
  std::string text() {
    restore();
    std::string out;
    // The redirected descriptor shares its file offset with this stream, so reading would
    // otherwise start at the end of what was written.
    std::rewind(file_);
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) out.append(buffer, n);
    return out;
  }

 private:
  // Runs from both text() and the destructor; setting saved_ to -1 makes the second run do
  // nothing. The flush has to come before dup2, or buffered text would land on the real standard
  // error.
  void restore() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      dup2(saved_, 2);
      close(saved_);
      saved_ = -1;
    }
  }
  std::FILE* file_;
  int saved_ = -1;
};

TEST(SessionRetry, WithoutADaemonGivesUpAfterFiveSecondsQuietlyAndAtLowCost) {
  // A host's own handler: the library must neither call nor replace it.
  static int hostOutputCalls = 0;
  apache::thrift::GlobalOutput.setOutputFunction([](const char*) { ++hostOutputCalls; });
  OwnedStatus status;
  StderrCapture capture;
  const auto start = std::chrono::steady_clock::now();
  const double cpuStart = processCpuSeconds();
  Session session = retry(unusedPath(), false, &status);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const double cpu = processCpuSeconds() - cpuStart;
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(hostOutputCalls, 0);

  EXPECT_EQ(session, nullptr);
  EXPECT_GE(elapsed, std::chrono::milliseconds(5000));
  EXPECT_LT(elapsed, kHangGuard);
  // About a hundred attempts, each a failed connect: a loop that spins
  // instead of sleeping would use the whole five seconds.
  EXPECT_LT(cpu, 2.5);
  EXPECT_EQ(status.code, -89168);
  const nlohmann::json payload = payloadJson(status);
  EXPECT_EQ(payload.value("error_constant", ""), kNotAvailable);
  EXPECT_EQ(payload.value("component", ""), "zusarnapi");
  EXPECT_EQ(payload.value("file", ""), "ClientSession");
  EXPECT_TRUE(locatedIn(payload, "connectSession"));
  EXPECT_NE(payload.value("Thrift::TTransportException", "").find("Connection refused"),
            std::string::npos)
      << status.json;
  // The last attempt's payload alone.
  EXPECT_EQ(payload.size(), 5u) << status.json;
  apache::thrift::GlobalOutput.setOutputFunction(apache::thrift::TOutput::errorTimeWrapper);
}

TEST(SessionRetry, ADaemonThatStartsLateIsReached) {
  const std::string name = zusarn_test::uniqueName("zusarnapi-late");
  std::unique_ptr<RawFramedPeer> peer;
  std::thread starter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    peer = std::make_unique<RawFramedPeer>(
        name, handshakeThen([](const std::string&, size_t) { return RawFramedPeer::Answer{}; }));
  });
  OwnedStatus status;
  const auto start = std::chrono::steady_clock::now();
  Session session = retry(std::string(1, '\0') + name, false, &status);
  // The join must precede any use of peer: the other thread assigns it, and the session may be
  // connected before that assignment is complete.
  starter.join();
  EXPECT_NE(session, nullptr);
  EXPECT_EQ(status.code, 0) << zuerr_testing::payloadOf(status);
  EXPECT_EQ(status.json, nullptr) << "earlier attempts leave nothing behind";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5000));
  // Attempts made before the peer was listening failed in connect, so only the successful one is
  // counted.
  EXPECT_EQ(peer->connections(), 1u);
}

TEST(SessionRetry, AHandshakeRefusedByTheDaemonIsNotRetried) {
  auto handler = std::make_shared<zusarn_test::StubAPIv1Handler>();
  const std::string description =
      "{\"error_constant\":\"zusarn::kErrorBadParam\",\"component\":\"zusarn\"}";
  // The scripted error is the daemon's own answer, unlike a failed transport. Its code and
  // description must arrive unchanged, and the single call to version shows that no second attempt
  // was made.
  handler->script("version", {zusarn_test::StubAction::kThrowStatus, -89110, description});
  const std::string path = std::string(1, '\0') + zusarn_test::uniqueName("zusarnapi-refuse");
  zusarn_test::ThreadedApiServer server(handler, path);
  OwnedStatus status;
  const auto start = std::chrono::steady_clock::now();
  Session session = retry(path, false, &status);
  EXPECT_EQ(session, nullptr);
  EXPECT_EQ(status.code, -89110);
  EXPECT_EQ(zuerr_testing::payloadOf(status), description);
  EXPECT_EQ(handler->calls("version"), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5000));
}

TEST(SessionRetry, BrokenHandshakeRepliesCountAsUnreachableAndAreRetried) {
  struct Case {
    const char* name;
    std::string firstReplies;
  };
  const std::vector<Case> cases = {
      {"exception message",
       zusarn_test::replyFrame("version", applicationException("not now", 0), 3)},
      {"error reply with code 0", zusarn_test::replyFrame("version", errResult(0, "{}"))},
      {"error reply with a warning code", zusarn_test::replyFrame("version", errResult(12, "{}"))},
      {"reply to another call", zusarn_test::replyFrame("isDebug", emptyResult())},
      {"connection closed", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = c.firstReplies;
    RawFramedPeer peer(
        zusarn_test::uniqueName("zusarnapi-broken"), [bytes](const std::string&, size_t index) {
          if (index < 2) return RawFramedPeer::Answer{bytes, true};
          return RawFramedPeer::Answer{zusarn_test::replyFrame("version", emptyResult())};
        });
    OwnedStatus status;
    Session session = retry(peer.socketPath(), true, &status);
    EXPECT_NE(session, nullptr);
    EXPECT_EQ(status.code, 0) << zuerr_testing::payloadOf(status);
    EXPECT_EQ(peer.connections(), 3u);
  }
}

TEST(SessionConnect, OneAttemptReportsAnUnreachableDaemonAsNotAvailable) {
  OwnedStatus status;
  EXPECT_EQ(connectSession(unusedPath(), false, &status), nullptr);
  EXPECT_EQ(status.code, -89168);
  EXPECT_EQ(payloadJson(status).value("error_constant", ""), kNotAvailable);
}

TEST(SessionConnect, BothKindsSendTheSameHandshakeAndKeepAWarning) {
  RawFramedPeer peer(
      zusarn_test::uniqueName("zusarnapi-hello"),
      handshakeThen([](const std::string&, size_t) { return RawFramedPeer::Answer{}; }));
  for (bool immediate : {false, true}) {
    // The status starts with a warning, which must neither stop the connect nor be cleared by its
    // success.
    OwnedStatus status(3, "{\"warning\":1}");
    Session session = retry(peer.socketPath(), immediate, &status);
    EXPECT_NE(session, nullptr);
    EXPECT_EQ(status.code, 3);
    EXPECT_STREQ(status.json, "{\"warning\":1}");
  }
  const std::vector<std::string> frames = peer.frames();
  // Stops the test here if a frame is missing, since the next lines index both.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], frames[1]);
  // The length is explicit because the text contains NULs: 4 bytes of version and message type, 4
  // of name length, 7 of name, 4 of sequence id, 3 of field header, 4 of string length, 3 of "1.0"
  // and 1 stop byte make 30. The literal is split before "1.0" because the digit would otherwise
  // be read as part of the \x03 escape.
  EXPECT_EQ(frames[0], std::string("\x80\x01\x00\x01\x00\x00\x00\x07version\x00\x00\x00\x00"
                                   "\x0b\x00\x01\x00\x00\x00\x03"
                                   "1.0\x00",
                                   30));
}

TEST(SessionConnect, AStatusHoldingAnErrorDoesNotConnect) {
  RawFramedPeer peer(
      zusarn_test::uniqueName("zusarnapi-idle"),
      handshakeThen([](const std::string&, size_t) { return RawFramedPeer::Answer{}; }));
  OwnedStatus status(-1, "{\"mine\":true}");
  EXPECT_EQ(retry(peer.socketPath(), false, &status), nullptr);
  EXPECT_EQ(status.code, -1);
  EXPECT_STREQ(status.json, "{\"mine\":true}");
  EXPECT_EQ(connectSession(peer.socketPath(), false, &status), nullptr);
  // The peer was listening throughout, so zero connections shows that both the retrying and the
  // single-attempt call returned before touching the socket.
  EXPECT_EQ(peer.connections(), 0u);
}

}  // namespace
}  // namespace zusarn_client_test
