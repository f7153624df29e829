/*
 * Checks that one processor can be used by several threads at once. Each thread drives the shared
 * processor through a harness of its own, so protocol buffers and recorded events are not shared,
 * while the stub handler is. The first test looks for mixed-up replies under load, the second for
 * a hidden lock around the handler.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "APIv1ConcurrentProcessor.h"
#include "testing/ProcessorHarness.h"
#include "testing/StubAPIv1Handler.h"

namespace {

using zusarn::APIv1Client;
using zusarn_test::encodeCall;
using zusarn_test::parseReply;
using zusarn_test::ProcessorHarness;
using zusarn_test::StubAction;
using zusarn_test::StubAPIv1Handler;

// Pool threads call one processor at once, as on a connection whose calls
// overlap, and one handler serves every thread, as on the immediate socket.
TEST(ProcessorConcurrency, OneProcessorServesManyThreadsAtOnce) {
  auto stub = std::make_shared<StubAPIv1Handler>();
  stub->setI32Result("calculateRoute", 12);
  auto processor = std::make_shared<zusarn::APIv1ConcurrentProcessor>(stub);
  constexpr int kThreads = 8;
  constexpr int kCalls = 200;
  // Each thread writes its own element, and the main thread reads them after the joins, so no lock
  // is needed.
  std::vector<int> good(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads are running.
    threads.emplace_back([&, t] {
      ProcessorHarness harness(processor);
      const std::string calc = encodeCall(
          [&](APIv1Client& c) { c.send_calculateRoute("/t" + std::to_string(t), "/d", {}); });
      const std::string reserve = encodeCall([&](APIv1Client& c) { c.send_reserveRoute(t); });
      for (int i = 0; i < kCalls; ++i) {
        harness.feed(i % 2 == 0 ? calc : reserve);
        auto reply = parseReply(harness.takeSent());
        if (i % 2 == 0) {
          auto result = reply.result<zusarn::APIv1_calculateRoute_result>();
          good[t] += result.__isset.success && result.success == 12;
        } else {
          // A void method's successful body is one zero byte, the stop of an empty result.
          good[t] += reply.name == "reserveRoute" && reply.body == std::string(1, '\0');
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(good[t], kCalls) << t;
  }
  // 8 threads times 200 calls gives 1600.
  EXPECT_EQ(stub->totalCalls(), kThreads * kCalls);
}

// A handler that blocks does not hold up calls on other threads: the
// processor itself takes no lock around the handler.
TEST(ProcessorConcurrency, BlockedHandlerDoesNotStopOtherCalls) {
  auto stub = std::make_shared<StubAPIv1Handler>();
  stub->script("version", {StubAction::kBlock, 0, ""});
  auto processor = std::make_shared<zusarn::APIv1ConcurrentProcessor>(stub);
  std::thread blocked([&] {
    ProcessorHarness harness(processor);
    harness.feed(encodeCall([](APIv1Client& c) { c.send_version("wait"); }));
  });
  // Waiting until the handler is really inside version makes the overlap certain.
  ASSERT_TRUE(stub->waitForBlocked(1, std::chrono::seconds(30)));
  ProcessorHarness harness(processor);
  EXPECT_TRUE(harness.feed(encodeCall([](APIv1Client& c) { c.send_isDebug(); })));
  EXPECT_EQ(parseReply(harness.takeSent()).name, "isDebug");
  EXPECT_EQ(harness.context.events(),
            (std::vector<std::string>{"beginRead", "endRead", "beginWrite", "endWrite"}));
  // The release must come before join, or the join would wait forever.
  stub->release();
  blocked.join();
  EXPECT_EQ(stub->calls("version"), 1);
}

}  // namespace
