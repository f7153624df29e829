/*
 * Pins down what a client sees on the wire from the APIv1 processor, and what the server context
 * sees around it. Most tests encode a request, feed it through a harness to a processor over a
 * stub handler, then compare the reply, the arguments the stub recorded and the sequence of read
 * and write events. One table of methods drives both the success test and the declared-failure
 * test, and hand-written hex covers messages that a generated client would not send. The last
 * tests leave the wire and check who owns a handler, and when it goes back to its factory.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <thrift/Thrift.h>
#include <thrift/protocol/TProtocolException.h>

#include "APIv1ConcurrentProcessor.h"
#include "testing/ProcessorHarness.h"
#include "testing/StubAPIv1Handler.h"

namespace {

using apache::thrift::TApplicationException;
using apache::thrift::TConnectionInfo;
using apache::thrift::protocol::T_CALL;
using apache::thrift::protocol::T_EXCEPTION;
using apache::thrift::protocol::T_ONEWAY;
using apache::thrift::protocol::T_REPLY;
using zusarn::APIv1Client;
using zusarn::APIv1ConcurrentProcessor;
using zusarn::APIv1ConcurrentProcessorFactory;
using zusarn::APIv1If;
using zusarn::APIv1IfFactory;
using zusarn::Attribute;
using zusarn::AttributeType;
using zusarn::DeviceInfo;
using zusarn::RouteAttributes;
using zusarn::ThriftStatus;
using zusarn_test::encodeCall;
using zusarn_test::encodeMessage;
using zusarn_test::fromHex;
using zusarn_test::parseReply;
using zusarn_test::ProcessorHarness;
using zusarn_test::Reply;
using zusarn_test::StubAction;
using zusarn_test::StubAPIv1Handler;
using zusarn_test::StubArguments;
using zusarn_test::toHex;

using Events = std::vector<std::string>;
// Reading ends before writing begins; the handler runs between endRead and beginWrite.
const Events kServed = {"beginRead", "endRead", "beginWrite", "endWrite"};
// A message given up while being read is marked as abandoned before the read phase closes, and no
// write phase follows.
const Events kAbandonedWhileReading = {"beginRead", "abandon", "endRead"};

class ProcessorTest : public ::testing::Test {
 protected:
  // The stub must be declared before the harness, because members are initialized in declaration
  // order and the harness's processor is built from it.
  std::shared_ptr<StubAPIv1Handler> stub = std::make_shared<StubAPIv1Handler>();
  ProcessorHarness harness{std::make_shared<APIv1ConcurrentProcessor>(stub)};

  // Clears the events first, so that a test can compare them for this one call. EXPECT is used
  // because ASSERT cannot appear in a function that returns a value.
  Reply serve(const std::string& payload) {
    harness.context.clear();
    EXPECT_TRUE(harness.feed(payload));
    return parseReply(harness.takeSent());
  }
};

TEST_F(ProcessorTest, RepliesWithTheDocumentedBytes) {
  const std::string call = encodeCall([](APIv1Client& c) { c.send_reserveRoute(3); });
  ASSERT_TRUE(harness.feed(call));
  // The length 0x19 is 25: 4 bytes of version and type, 4 of name length, 12 of name, 4 of
  // sequence number and 1 stop byte. The 02 in the first word is the reply type.
  EXPECT_EQ(toHex(harness.takeSent()),
            "00 00 00 19 80 01 00 02 00 00 00 0c 72 65 73 65 72 76 65 52 6f 75 74 65 "
            "00 00 00 00 00");

  stub->script("reserveRoute", {StubAction::kThrowStatus, -89110, "{}"});
  ASSERT_TRUE(harness.feed(call));
  // The length 0x2d is 45: the same 24 header bytes and a 21-byte body. ff fe a3 ea is -89110 in
  // two's complement, 7b 7d is "{}", and the two final zeros close the status and the result.
  EXPECT_EQ(toHex(harness.takeSent()),
            "00 00 00 2d 80 01 00 02 00 00 00 0c 72 65 73 65 72 76 65 52 6f 75 74 65 "
            "00 00 00 00 0c 00 01 08 00 01 ff fe a3 ea 0b 00 02 00 00 00 02 7b 7d 00 00");
}

Attribute stringAttribute(const std::string& text) {
  Attribute attribute;
  attribute.attr_type = AttributeType::STRING;
  // The generated setter also marks the field as set, which a plain assignment to the member would
  // not do.
  attribute.__set_str_attr(text);
  return attribute;
}

// One row per service method: how to send it, what the stub should record and how a good reply
// looks.
struct MethodCase {
  const char* method;
  // Uses just the send half of the generated client, so the request can be captured as bytes
  // without waiting for an answer.
  std::function<void(APIv1Client&)> send;
  // The braces in the table follow the order strings, integers, route attributes, attribute names.
  StubArguments expected;
  // Checks the body of a successful reply.
  std::function<void(const Reply&)> checkSuccess;
};

// A void method that succeeds answers with a lone stop byte. The Result parameter does not affect
// the check; it ties the row to the generated type.
template <class Result>
std::function<void(const Reply&)> emptyResult() {
  return [](const Reply& reply) {
    EXPECT_EQ(toHex(reply.body), "00");
    (void)sizeof(Result);
  };
}

// Result is named by the caller and Value is deduced. The flag is checked as well as the value,
// since a default such as 0 or false could otherwise pass for an answer that was never sent.
template <class Result, class Value>
std::function<void(const Reply&)> successIs(Value expected) {
  return [expected](const Reply& reply) {
    Result result = reply.result<Result>();
    EXPECT_TRUE(result.__isset.success);
    EXPECT_EQ(result.success, expected);
  };
}

// The expected successes, such as 41 for calculateRoute, are the values that the dispatch test
// loads into the stub. Change them in both places.
std::vector<MethodCase> everyMethod() {
  RouteAttributes attrs;
  attrs.__set_owner_name("owner");
  attrs.__set_constraints({{"k", stringAttribute("v")}});
  DeviceInfo first;
  first.deviceName = "Dev1";
  DeviceInfo second;
  second.deviceName = "Dev2";
  // One device has a terminal and the other has none, so both an empty and a filled nested list go
  // through the encoding.
  second.terminals = {{{"PFI0", stringAttribute("x")}}};
  using namespace zusarn;
  return {
      {"version",
       [](APIv1Client& c) { c.send_version("1.0"); },
       {{"1.0"}, {}, {}, {}},
       emptyResult<APIv1_version_result>()},
      {"calculateRoute",
       [attrs](APIv1Client& c) { c.send_calculateRoute("/a", "/b", attrs); },
       {{"/a", "/b"}, {}, attrs, {}},
       successIs<APIv1_calculateRoute_result>(41)},
      {"reserveRoute",
       [](APIv1Client& c) { c.send_reserveRoute(1); },
       {{}, {1}, {}, {}},
       emptyResult<APIv1_reserveRoute_result>()},
      {"programRoute",
       [](APIv1Client& c) { c.send_programRoute(2); },
       {{}, {2}, {}, {}},
       emptyResult<APIv1_programRoute_result>()},
      {"unprogramRoute",
       [](APIv1Client& c) { c.send_unprogramRoute(3); },
       {{}, {3}, {}, {}},
       emptyResult<APIv1_unprogramRoute_result>()},
      {"unreserveRoute",
       [](APIv1Client& c) { c.send_unreserveRoute(4); },
       {{}, {4}, {}, {}},
       emptyResult<APIv1_unreserveRoute_result>()},
      {"destroyRoute",
       [](APIv1Client& c) { c.send_destroyRoute(-5); },
       {{}, {-5}, {}, {}},
       emptyResult<APIv1_destroyRoute_result>()},
      {"destroyImmediateRoute",
       [](APIv1Client& c) { c.send_destroyImmediateRoute("/s", "/d"); },
       {{"/s", "/d"}, {}, {}, {}},
       emptyResult<APIv1_destroyImmediateRoute_result>()},
      {"destroyAllImmediateRoutes",
       [](APIv1Client& c) { c.send_destroyAllImmediateRoutes(); },
       {},
       emptyResult<APIv1_destroyAllImmediateRoutes_result>()},
      {"destroyImmediateRoutesFromSource",
       [](APIv1Client& c) { c.send_destroyImmediateRoutesFromSource("/s"); },
       {{"/s"}, {}, {}, {}},
       emptyResult<APIv1_destroyImmediateRoutesFromSource_result>()},
      {"destroyImmediateRoutesToDest",
       [](APIv1Client& c) { c.send_destroyImmediateRoutesToDest("/d"); },
       {{"/d"}, {}, {}, {}},
       emptyResult<APIv1_destroyImmediateRoutesToDest_result>()},
      {"getRouteInfo",
       [](APIv1Client& c) { c.send_getRouteInfo(6); },
       {{}, {6}, {}, {}},
       successIs<APIv1_getRouteInfo_result>(std::vector<DeviceInfo>{first, second})},
      {"getSystemChangeNumber",
       [](APIv1Client& c) { c.send_getSystemChangeNumber(); },
       {},
       successIs<APIv1_getSystemChangeNumber_result>(77)},
      {"hasTerminalInformationChanged",
       [](APIv1Client& c) { c.send_hasTerminalInformationChanged(76); },
       {{}, {76}, {}, {}},
       successIs<APIv1_hasTerminalInformationChanged_result>(true)},
      {"getRoutableDevices",
       [](APIv1Client& c) { c.send_getRoutableDevices(); },
       {},
       successIs<APIv1_getRoutableDevices_result>(std::vector<std::string>{"Dev2", "Dev1"})},
      {"getTerminalNamesAndAttributesForDevice",
       [](APIv1Client& c) {
         // Three names are requested but two maps are expected back: the stub returns its preset
         // list, which shows that the processor does not match the reply to the request.
         c.send_getTerminalNamesAndAttributesForDevice("Dev1", {"a", "b", "c"});
       },
       {{"Dev1"}, {}, {}, {"a", "b", "c"}},
       successIs<APIv1_getTerminalNamesAndAttributesForDevice_result>(
           std::vector<std::map<std::string, Attribute>>{{{"PFI0", stringAttribute("x")}}, {}})},
      {"resetTerminal",
       [](APIv1Client& c) { c.send_resetTerminal("/t", "hard"); },
       {{"/t", "hard"}, {}, {}, {}},
       emptyResult<APIv1_resetTerminal_result>()},
      {"calculateResetTerminal",
       [](APIv1Client& c) { c.send_calculateResetTerminal("/t", "soft"); },
       {{"/t", "soft"}, {}, {}, {}},
       successIs<APIv1_calculateResetTerminal_result>(9)},
      {"initiateDeviceReset",
       [](APIv1Client& c) { c.send_initiateDeviceReset("Dev1"); },
       {{"Dev1"}, {}, {}, {}},
       emptyResult<APIv1_initiateDeviceReset_result>()},
      {"completeDeviceReset",
       [](APIv1Client& c) { c.send_completeDeviceReset("Dev2"); },
       {{"Dev2"}, {}, {}, {}},
       emptyResult<APIv1_completeDeviceReset_result>()},
      {"isDebug",
       [](APIv1Client& c) { c.send_isDebug(); },
       {},
       successIs<APIv1_isDebug_result>(true)},
      {"validateTerminalURI",
       [](APIv1Client& c) { c.send_validateTerminalURI("/u"); },
       {{"/u"}, {}, {}, {}},
       successIs<APIv1_validateTerminalURI_result>(true)},
      {"areTerminalURIsEqual",
       [](APIv1Client& c) { c.send_areTerminalURIsEqual("/u", "/v"); },
       {{"/u", "/v"}, {}, {}, {}},
       successIs<APIv1_areTerminalURIsEqual_result>(true)},
  };
}

// Runs the whole table through one processor and one stub, so a wrong entry in the dispatch map
// shows up as a call recorded under another name.
TEST_F(ProcessorTest, DispatchesEveryMethodWithItsArguments) {
  DeviceInfo first;
  first.deviceName = "Dev1";
  DeviceInfo second;
  second.deviceName = "Dev2";
  second.terminals = {{{"PFI0", stringAttribute("x")}}};
  stub->setI32Result("calculateRoute", 41);
  stub->setI32Result("getSystemChangeNumber", 77);
  stub->setI32Result("calculateResetTerminal", 9);
  for (const char* method : {"hasTerminalInformationChanged", "isDebug", "validateTerminalURI",
                             "areTerminalURIsEqual"}) {
    // The stub's answers are set to true here because true is what the table expects from these
    // four methods.
    stub->setBoolResult(method, true);
  }
  stub->setRouteInfo({first, second});
  stub->setRoutableDevices({"Dev2", "Dev1"});
  stub->setTerminals({{{"PFI0", stringAttribute("x")}}, {}});

  const auto cases = everyMethod();
  // A method added to the table must raise this number, which equals the number of entries in the
  // processor's dispatch map.
  ASSERT_EQ(cases.size(), 23u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const int before = stub->totalCalls();
    Reply reply = serve(encodeCall(c.send));
    // The total rising by one, together with the method's own count of one, shows that the right
    // handler method ran once and no other ran beside it.
    EXPECT_EQ(stub->totalCalls(), before + 1);
    EXPECT_EQ(stub->calls(c.method), 1);
    const StubArguments got = stub->lastArguments(c.method);
    EXPECT_EQ(got.strings, c.expected.strings);
    EXPECT_EQ(got.integers, c.expected.integers);
    EXPECT_EQ(got.attrs, c.expected.attrs);
    EXPECT_EQ(got.attributeNames, c.expected.attributeNames);
    EXPECT_EQ(reply.name, c.method);
    EXPECT_EQ(reply.type, T_REPLY);
    // The requests carry sequence number 0, and the reply has to repeat it.
    EXPECT_EQ(reply.seqid, 0);
    c.checkSuccess(reply);
    EXPECT_EQ(harness.context.events(), kServed);
  }
}

// Declared failures are ordinary replies, so the type stays T_REPLY and the write phase completes
// as usual.
TEST_F(ProcessorTest, ThriftStatusBecomesTheErrField) {
  for (const auto& c : everyMethod()) {
    // This method declares no exception and its result has no err field; the next test covers it.
    if (std::string(c.method) == "isDebug") {
      continue;
    }
    SCOPED_TRACE(c.method);
    // -89129 appears below as ff fe a3 d7, and the seven characters of the description follow the
    // length 00 00 00 07.
    stub->script(c.method, {StubAction::kThrowStatus, -89129, "{\"x\":1}"});
    // A list filled before the throw must not reach the reply.
    stub->setRouteInfo({DeviceInfo()});
    stub->setRoutableDevices({"partial"});
    Reply reply = serve(encodeCall(c.send));
    EXPECT_EQ(reply.type, T_REPLY);
    EXPECT_EQ(reply.name, c.method);
    // err alone: field 1 (struct), the status, then the result's stop.
    EXPECT_EQ(toHex(reply.body),
              "0c 00 01 08 00 01 ff fe a3 d7 0b 00 02 00 00 00 07 7b 22 78 22 3a 31 7d 00 00");
    EXPECT_EQ(harness.context.events(), kServed);
  }
}

// Covers both ways to an EXCEPTION message: a ThriftStatus from a method that does not declare it,
// and a std::exception that is no ThriftStatus. The text sent is what the exception's what()
// returns.
TEST_F(ProcessorTest, OtherExceptionsBecomeApplicationExceptions) {
  const struct {
    const char* method;
    zusarn_test::StubBehaviour behaviour;
    std::function<void(APIv1Client&)> send;
    const char* message;
  } cases[] = {
      {"isDebug",
       {StubAction::kThrowStatus, -89110, "{}"},
       [](APIv1Client& c) { c.send_isDebug(); },
       "TException - service has thrown: ThriftStatus(code=-89110, description={})"},
      {"calculateRoute",
       {StubAction::kThrowRuntimeError, 0, "disk on fire"},
       [](APIv1Client& c) { c.send_calculateRoute("/a", "/b", RouteAttributes()); },
       "disk on fire"},
      {"getRoutableDevices",
       {StubAction::kThrowRuntimeError, 0, ""},
       [](APIv1Client& c) { c.send_getRoutableDevices(); },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    stub->script(c.method, c.behaviour);
    Reply reply = serve(encodeCall(c.send));
    EXPECT_EQ(reply.type, T_EXCEPTION);
    EXPECT_EQ(reply.name, c.method);
    // message (field 1), type UNKNOWN (field 2), stop
    const std::string message = c.message;
    // frameHeader is reused as a big-endian length: "disk on fire" has 12 characters, so 00 00 00
    // 0c stands before it.
    EXPECT_EQ(toHex(reply.body),
              toHex(fromHex("0b 00 01") + zusarn_test::frameHeader(message.size()) + message +
                    fromHex("08 00 02 00 00 00 00 00")));
    EXPECT_EQ(harness.context.events(), kServed);
  }
}

// Derived like the daemon's command exception, with state of its own.
struct CommandLikeException : virtual ThriftStatus {
  // This member has no place in the generated struct and is lost when the processor copies the
  // exception into the result.
  std::string detail = "private";
};

class DerivedThrowingHandler : public StubAPIv1Handler {
 public:
  void destroyRoute(int32_t) override {
    // The flags are set by hand because the members are assigned directly rather than through
    // setters.
    CommandLikeException error;
    error.code = -89133;
    error.__isset.code = true;
    error.description = "{\"d\":2}";
    error.__isset.description = true;
    throw error;
  }
};

// A handler may throw a type derived from ThriftStatus, even through a virtual base. It is still
// caught as the declared failure, and the client receives the two base fields.
TEST(ProcessorDerivedStatus, ReplyCarriesCodeAndDescriptionOnly) {
  ProcessorHarness harness(
      std::make_shared<APIv1ConcurrentProcessor>(std::make_shared<DerivedThrowingHandler>()));
  ASSERT_TRUE(harness.feed(encodeCall([](APIv1Client& c) { c.send_destroyRoute(1); })));
  Reply reply = parseReply(harness.takeSent());
  EXPECT_EQ(reply.type, T_REPLY);
  auto result = reply.result<zusarn::APIv1_destroyRoute_result>();
  ASSERT_TRUE(result.__isset.err);
  EXPECT_EQ(result.err.code, -89133);
  EXPECT_EQ(result.err.description, "{\"d\":2}");
}

TEST_F(ProcessorTest, UnknownMethodIsAnsweredAndTheConnectionServesOn) {
  // The second name differs from a real method in case alone, which shows that lookup is exact.
  // The argument bytes hold a string, a list with one integer and an empty struct.
  for (const char* name : {"frobnicate", "ReserveRoute", ""}) {
    SCOPED_TRACE(name);
    // Arguments of any shape are skipped unread.
    Reply reply = serve(encodeMessage(name, T_CALL, 42,
                                      fromHex("0b 00 01 00 00 00 01 61 0f 00 02 08 00 00 00 01 "
                                              "00 00 00 07 0c 00 03 00 00")));
    EXPECT_EQ(reply.type, T_EXCEPTION);
    EXPECT_EQ(reply.name, name);
    EXPECT_EQ(reply.seqid, 42);
    TApplicationException error = reply.exception();
    EXPECT_EQ(error.getType(), TApplicationException::UNKNOWN_METHOD);
    EXPECT_EQ(std::string(error.what()), std::string("Invalid method name: '") + name + "'");
    EXPECT_EQ(harness.context.events(), kServed);
  }
  EXPECT_EQ(stub->totalCalls(), 0);

  // A real call on the same harness proves that the skipped arguments were consumed completely;
  // leftover bytes would spoil this message.
  Reply next = serve(encodeCall([](APIv1Client& c) { c.send_reserveRoute(8); }));
  EXPECT_EQ(next.type, T_REPLY);
  EXPECT_EQ(stub->lastArguments("reserveRoute").integers, std::vector<int32_t>{8});
}

TEST_F(ProcessorTest, OnewayIsServedLikeACallAndTheSequenceNumberEchoed) {
  // The arguments are one i32 field with id 1 and value 4, then the stop byte. A reply is expected
  // although a oneway call normally gets none.
  Reply reply = serve(
      encodeMessage("reserveRoute", T_ONEWAY, 0x12345678, fromHex("08 00 01 00 00 00 04 00")));
  EXPECT_EQ(reply.type, T_REPLY);
  EXPECT_EQ(reply.seqid, 0x12345678);
  EXPECT_EQ(stub->lastArguments("reserveRoute").integers, std::vector<int32_t>{4});

  // Unversioned header, as old clients send it.
  std::string unversioned =
      fromHex("00 00 00 0c") + "reserveRoute" + fromHex("01 00 00 00 05 08 00 01 00 00 00 06 00");
  // The old header has no version word: name length 12, the name, one type byte 01, then sequence
  // number 5. The ticket that follows is 6.
  reply = serve(unversioned);
  EXPECT_EQ(reply.seqid, 5);
  EXPECT_EQ(stub->lastArguments("reserveRoute").integers, std::vector<int32_t>{6});
}

// Thrift readers skip a field whose id or wire type does not fit and leave the member at its
// default. So a ticket sent as the string "7" arrives as 0, while an unknown boolean in field 7 is
// passed over and the ticket after it is still read as 3.
TEST_F(ProcessorTest, ArgumentsAtTheirDefaults) {
  const struct {
    const char* name;
    const char* method;
    const char* body;
    StubArguments expected;
  } cases[] = {
      {"empty args struct", "reserveRoute", "00", {{}, {0}, {}, {}}},
      {"ticket sent as a string", "reserveRoute", "0b 00 01 00 00 00 01 37 00", {{}, {0}, {}, {}}},
      {"unknown field before the ticket",
       "programRoute",
       "02 00 07 01 08 00 01 00 00 00 03 00",
       {{}, {3}, {}, {}}},
      {"attrs missing", "calculateRoute", "0b 00 01 00 00 00 01 61 00", {{"a", ""}, {}, {}, {}}},
      {"attribute_names of a wrong wire type",
       "getTerminalNamesAndAttributesForDevice",
       "0b 00 01 00 00 00 01 44 0d 00 02 0b 0b 00 00 00 00 00",
       {{"D"}, {}, {}, {}}},
      {"arguments sent to a method without any",
       "getSystemChangeNumber",
       "08 00 01 00 00 00 03 0c 00 02 00 00",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = serve(encodeMessage(c.method, T_CALL, 1, fromHex(c.body)));
    EXPECT_EQ(reply.type, T_REPLY);
    StubArguments got = stub->lastArguments(c.method);
    EXPECT_EQ(got.strings, c.expected.strings);
    EXPECT_EQ(got.integers, c.expected.integers);
    EXPECT_EQ(got.attrs, c.expected.attrs);
    // Comparing values cannot tell an unset optional field from one set to its default, so the
    // flags are checked separately.
    EXPECT_FALSE(got.attrs.__isset.lifetime || got.attrs.__isset.owner_name);
    EXPECT_EQ(got.attributeNames, c.expected.attributeNames);
  }
}

// Separates two refusals. A readable header with the wrong message type makes process return
// false, while bytes that cannot be decoded throw. Both leave the handler uncalled and send
// nothing. The huge string claims 0x7fffffff bytes where two remain, so its length has to be
// checked against the frame.
TEST_F(ProcessorTest, RefusedOrUnreadableMessagesAreNotAnswered) {
  const struct {
    const char* name;
    std::string payload;
    bool throws;  // false: process returns false
  } cases[] = {
      {"REPLY", encodeMessage("reserveRoute", T_REPLY, 0, fromHex("00")), false},
      {"EXCEPTION", encodeMessage("reserveRoute", T_EXCEPTION, 0, fromHex("00")), false},
      {"type 0", encodeMessage("reserveRoute", 0, 0, fromHex("00")), false},
      {"type 255", fromHex("80 01 00 ff 00 00 00 01 66 00 00 00 00 00"), false},
      {"unversioned type -1", fromHex("00 00 00 01 66 ff 00 00 00 00 00"), false},
      {"bad version word", fromHex("80 02 00 01 00 00 00 01 66 00 00 00 00 00"), true},
      {"truncated header", fromHex("80 01 00 01 00 00 00 0c 72 65"), true},
      {"truncated arguments", encodeMessage("reserveRoute", T_CALL, 0, fromHex("08 00 01 00 00")),
       true},
      {"arguments without a stop", encodeMessage("version", T_CALL, 0, fromHex("0b 00 01")), true},
      {"unknown method with truncated arguments",
       encodeMessage("frobnicate", T_CALL, 0, fromHex("0c 00 01 0b 00 01 00 00 00 09 61")), true},
      {"huge string in a small frame",
       encodeMessage("version", T_CALL, 0, fromHex("0b 00 01 7f ff ff ff 61 00")), true},
      {"field of a type byte outside every type",
       encodeMessage("frobnicate", T_CALL, 0, fromHex("a2 a2 a2 00")), true},
      {"list of elements outside every type",
       encodeMessage("version", T_CALL, 0, fromHex("0f 00 07 a2 00 00 00 01 00 00")), true},
      {"empty frame", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness.context.clear();
    if (c.throws) {
      EXPECT_THROW(harness.feed(c.payload), apache::thrift::TException);
    } else {
      EXPECT_FALSE(harness.feed(c.payload));
    }
    // The same events are expected for both kinds of refusal, so the server is told that the read
    // phase is over either way.
    EXPECT_EQ(harness.context.events(), kAbandonedWhileReading);
    EXPECT_EQ(harness.takeSent(), "");
  }
  EXPECT_EQ(stub->totalCalls(), 0);
}

// The thrown type is not a std::exception, so neither catch in the processor takes it and it
// arrives here unchanged.
TEST_F(ProcessorTest, NonStdExceptionPassesWithoutAnswer) {
  stub->script("version", {StubAction::kThrowNonStd, 5, ""});
  try {
    harness.feed(encodeCall([](APIv1Client& c) { c.send_version("x"); }));
    ADD_FAILURE() << "nothing thrown";
  } catch (const zusarn_test::StubNonStdError& e) {
    EXPECT_EQ(e.value, 5);
  }
  // Reading had finished before the handler threw, so nothing is abandoned, and the write phase
  // was never entered.
  EXPECT_EQ(harness.context.events(), (Events{"beginRead", "endRead"}));
  EXPECT_EQ(harness.takeSent(), "");
}

// The three cases reach the write by different routes: a normal reply, an exception message and
// the answer to an unknown name. A single beginWrite in each shows that a failed write is not
// followed by an attempt to report it.
TEST_F(ProcessorTest, FailedFlushAbandonsTheWrite) {
  const struct {
    const char* name;
    zusarn_test::StubBehaviour behaviour;
    std::string payload;
  } cases[] = {
      {"reply", {}, encodeCall([](APIv1Client& c) { c.send_reserveRoute(1); })},
      {"application exception",
       {StubAction::kThrowRuntimeError, 0, "boom"},
       encodeCall([](APIv1Client& c) { c.send_reserveRoute(1); })},
      {"unknown method", {}, encodeMessage("frobnicate", T_CALL, 0, fromHex("00"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Scripted anew in each round, so the exception from the second case does not carry over into
    // the third.
    stub->script("reserveRoute", c.behaviour);
    harness.context.clear();
    harness.sink().failWrites = true;
    EXPECT_THROW(harness.feed(c.payload), apache::thrift::transport::TTransportException);
    EXPECT_EQ(harness.context.events(),
              (Events{"beginRead", "endRead", "beginWrite", "abandon", "endWrite"}));
    // Undone at the end of the round because the harness is shared by the cases.
    harness.sink().failWrites = false;
  }
}

// Counts what the processor factory asks of a handler factory.
class CountingHandlerFactory : public APIv1IfFactory {
 public:
  // Ownership of the new handler passes to the caller until it comes back through releaseHandler;
  // the list keeps just the address for comparison.
  APIv1If* getHandler(const TConnectionInfo&) override {
    handed.push_back(new StubAPIv1Handler);
    return handed.back();
  }
  void releaseHandler(APIv1If* handler) override {
    // The address is recorded before the delete, and the tests compare it without dereferencing
    // it.
    released.push_back(handler);
    delete handler;
  }
  std::vector<APIv1If*> handed;
  std::vector<APIv1If*> released;
};

class NullHandlerFactory : public APIv1IfFactory {
 public:
  APIv1If* getHandler(const TConnectionInfo&) override { return nullptr; }
  // Counts rather than deletes, so that a null handed back would be noticed.
  void releaseHandler(APIv1If*) override { ++releases; }
  int releases = 0;
};

TEST(ProcessorFactory, ReleasesEachHandlerExactlyOnceWhenItsProcessorGoes) {
  auto handlers = std::make_shared<CountingHandlerFactory>();
  auto factory = std::make_shared<APIv1ConcurrentProcessorFactory>(handlers);
  auto first = factory->getProcessor(TConnectionInfo());
  auto second = factory->getProcessor(TConnectionInfo());
  ASSERT_EQ(handlers->handed.size(), 2u);
  EXPECT_NE(handlers->handed[0], handlers->handed[1]);

  {
    // Serving a call does not release anything.
    ProcessorHarness harness(first);
    // The harness shares ownership of the processor, so it lives in its own block. If it were
    // still alive below, resetting first would not destroy the processor.
    ASSERT_TRUE(harness.feed(encodeCall([](APIv1Client& c) { c.send_isDebug(); })));
    EXPECT_TRUE(handlers->released.empty());
  }

  // This drops the last reference to the first processor, and its handler alone must come back.
  first.reset();
  ASSERT_EQ(handlers->released, std::vector<APIv1If*>{handlers->handed[0]});

  // The processor keeps the handler factory alive past the processor factory.
  std::weak_ptr<APIv1IfFactory> handlersAlive = handlers;
  factory.reset();
  // The plain pointer adds no ownership. It stays usable after the next line because the second
  // processor's handler still holds the factory through its deleter.
  auto* raw = handlers.get();
  handlers.reset();
  EXPECT_FALSE(handlersAlive.expired());
  EXPECT_EQ(raw->released.size(), 1u);
  second.reset();
  // Releasing the last handler also drops the last reference to the handler factory, so nothing is
  // leaked in a cycle.
  EXPECT_TRUE(handlersAlive.expired());
}

TEST(ProcessorFactory, SingletonFactorySharesOneHandler) {
  auto stub = std::make_shared<StubAPIv1Handler>();
  auto factory = std::make_shared<APIv1ConcurrentProcessorFactory>(
      std::make_shared<zusarn::APIv1IfSingletonFactory>(stub));
  auto first = factory->getProcessor(TConnectionInfo());
  auto second = factory->getProcessor(TConnectionInfo());
  // The braced list copies both pointers, but the copies end with the loop and do not disturb the
  // resets below.
  for (const auto& processor : {first, second}) {
    ProcessorHarness harness(processor);
    ASSERT_TRUE(harness.feed(encodeCall([](APIv1Client& c) { c.send_isDebug(); })));
  }
  EXPECT_EQ(stub->calls("isDebug"), 2);
  first.reset();
  // The processors do not add to this count: they own the handler through a release callback, not
  // through a copy of this shared pointer.
  EXPECT_EQ(stub.use_count(), 2);  // ours and the singleton factory's
  second.reset();
  // Reading the stub after both processors are gone shows that releasing a shared handler does not
  // destroy it.
  EXPECT_EQ(stub->calls("isDebug"), 2);
}

// The failure comes when the processor is requested, not at the first call, and the null is not
// handed back to the factory.
TEST(ProcessorFactory, NoHandlerMeansNoProcessor) {
  auto handlers = std::make_shared<NullHandlerFactory>();
  APIv1ConcurrentProcessorFactory factory(handlers);
  EXPECT_THROW(factory.getProcessor(TConnectionInfo()), apache::thrift::TException);
  EXPECT_EQ(handlers->releases, 0);
}

}  // namespace
