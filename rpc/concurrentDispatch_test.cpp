/*
 * Drives TConcurrentDispatchState on its own, with a recording context standing in for the server.
 * The tests write the state's public fields by hand to bring it into a given phase or call, then
 * compare the events the context saw or the bytes that reached a memory buffer. Several results
 * depend on the destructor, so those states live in an inner block that ends before the
 * comparison.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <thrift/TApplicationException.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "daemonProtocol.h"
#include "server/TConcurrentDispatchState.h"
#include "testing/RecordingServerContext.h"
#include "testing/WireBytes.h"

namespace {

using apache::thrift::TConcurrentDispatchState;
using apache::thrift::TConcurrentProcessMap;
using apache::thrift::protocol::TProtocol;
using apache::thrift::transport::TFramedTransport;
using apache::thrift::transport::TMemoryBuffer;
using zusarn_test::RecordingServerContext;
using zusarn_test::toHex;
using Events = std::vector<std::string>;

TEST(DispatchState, StartsIdleAndEmpty) {
  TConcurrentDispatchState state;
  EXPECT_EQ(state.seqid, 0);
  EXPECT_EQ(state.fname, "");
  EXPECT_EQ(state.mtype, 3);
  EXPECT_EQ(state.phase, 100);
  EXPECT_EQ(state.iprot, nullptr);
  EXPECT_EQ(state.oprot, nullptr);
  EXPECT_EQ(state.serverContext, nullptr);
  EXPECT_EQ(state.connectionContext, nullptr);
  EXPECT_EQ(state.shortName, nullptr);
}

TEST(DispatchState, DestructorClosesTheOpenPhase) {
  const struct {
    int32_t phase;
    Events events;
  } cases[] = {
      {100, {}},
      {101, {"abandon", "endRead"}},
      {102, {"abandon", "endWrite"}},
  };
  for (const auto& c : cases) {
    RecordingServerContext context;
    {
      // The context is declared outside this block because the state's destructor still calls it.
      TConcurrentDispatchState state;
      state.serverContext = &context;
      state.phase = c.phase;
    }
    EXPECT_EQ(context.events(), c.events) << c.phase;
  }
}

// A server context that fails when told a phase has ended.
class ThrowingContext : public RecordingServerContext {
 public:
  void endRead() override {
    // Records before throwing, so that the event list proves the call was made.
    RecordingServerContext::endRead();
    throw std::runtime_error("server gone");
  }
};

// Destructors are noexcept by default, so an exception leaving this one would end the process;
// reaching the last check is part of the proof.
TEST(DispatchState, DestructorSwallowsAFailingServerContext) {
  ThrowingContext context;
  {
    TConcurrentDispatchState state;
    state.serverContext = &context;
    state.phase = TConcurrentDispatchState::kPhaseReading;
  }
  EXPECT_EQ(context.events(), (Events{"abandon", "endRead"}));
}

// Never called: the lookup is judged by comparing function addresses.
void marker(TConcurrentDispatchState&, void*) {}

TEST(DispatchState, FindsRegisteredFunctionsByExactName) {
  TConcurrentProcessMap map{{"known", &marker}};
  TConcurrentDispatchState state;
  const struct {
    const char* name;
    apache::thrift::TConcurrentProcessFunction expected;
  } cases[] = {
      {"known", &marker},
      {"Known", &TConcurrentDispatchState::unknownMethod},
      {"known ", &TConcurrentDispatchState::unknownMethod},
      {"", &TConcurrentDispatchState::unknownMethod},
  };
  for (const auto& c : cases) {
    state.fname = c.name;
    EXPECT_EQ(state.findProcessFunction(map), c.expected) << c.name;
  }
}

TEST(DispatchState, WriteExceptionAnswersUnderTheShortName) {
  auto sink = std::make_shared<TMemoryBuffer>();
  auto out = zusarn::makeDaemonProtocolFactory()->getProtocol(
      std::make_shared<TFramedTransport>(sink, zusarn::makeDaemonConfiguration()));
  RecordingServerContext context;
  {
    TConcurrentDispatchState state;
    state.oprot = out.get();
    state.serverContext = &context;
    // The two names differ so that the reply bytes show which one was sent.
    state.fname = "received";
    state.shortName = "f";
    state.seqid = 7;
    state.writeException(std::runtime_error("bad"));
    // Back at 100 the destructor finds no open phase, which is why no "abandon" follows in the
    // events below. The frame length there, 0x1f, is 13 bytes of header, 10 of message, 7 of type
    // and 1 stop.
    EXPECT_EQ(state.phase, 100);
  }
  EXPECT_EQ(context.events(), (Events{"beginWrite", "endWrite"}));
  // frame, header (EXCEPTION, "f", 7), message "bad", type 0, stop
  EXPECT_EQ(toHex(sink->getBufferAsString()),
            "00 00 00 1f 80 01 00 03 00 00 00 01 66 00 00 00 07 "
            "0b 00 01 00 00 00 03 62 61 64 08 00 02 00 00 00 00 00");
}

}  // namespace
