// The C operations against stand-ins for the daemon: a scripted peer that
// records the bytes each call sends, and the generated processor over a
// recording handler.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "clientHarness.h"
#include "operations.h"
#include "support/threadedApiServer.h"
#include "support/uniqueName.h"
#include "testing/StubAPIv1Handler.h"
#include "testing/WireBytes.h"

namespace zusarn_client_test {
namespace {

using zusarn_test::RawFramedPeer;
using zusarn_test::StubAction;
using zusarn_test::StubAPIv1Handler;

// Error constant expected in the payload when a session argument is null or of the wrong kind. In
// the tests below it goes with status code -52005.
constexpr char kInvalidParameter[] = "nZUORSAS100::tStatus::kInvalidParameter";
// Error constant expected when a text argument is null. It goes with code -52003 and a non-empty
// std_exception_what entry, so a null text can be told apart from a refused session.
constexpr char kSoftwareFault[] = "nZUORSAS100::tStatus::kSoftwareFault";

// Answers the handshake and gives every other call an empty result.
class RecordingPeer : public ::testing::Test {
 protected:
  // The answer echoes the name of the called method, so one lambda serves the whole API. An empty
  // result is enough for calls that return nothing, while some calls that must return a value
  // report an error on it. Tests on this fixture therefore look mainly at what was sent.
  RecordingPeer()
      : peer_(zusarn_test::uniqueName("zusarnapi-test"),
              handshakeThen([](const std::string& method, size_t) {
                return RawFramedPeer::Answer{zusarn_test::replyFrame(method, emptyResult())};
              })) {}

  // Opens a session on the scripted peer. A gtest ASSERT needs a function returning void, so a
  // failure is only recorded here with EXPECT. Callers must check the returned session with
  // ASSERT_TRUE before they use it.
  Session connect(bool isImmediate) {
    OwnedStatus status;
    Session session = connectTo(peer_.socketPath(), isImmediate, &status);
    EXPECT_EQ(status.code, 0) << zuerr_testing::payloadOf(status);
    return session;
  }

  // What reached the peer after the handshakes.
  std::vector<std::string> calls() const {
    // Handshakes are dropped by method name and not by position, because a test may open two
    // sessions and so send more than one. The frames come without their length prefix, which is
    // why the byte test below adds a header again before it compares.
    std::vector<std::string> result;
    for (const std::string& frame : peer_.frames()) {
      if (calledMethod(frame) != "version") result.push_back(frame);
    }
    return result;
  }

  RawFramedPeer peer_;
};

TEST_F(RecordingPeer, CallsOfTheWrongSessionKindAreRefusedWithoutReachingTheDaemon) {
  Session normal = connect(false);
  Session immediate = connect(true);
  ASSERT_TRUE(normal && immediate);
  const std::map<std::string, std::string> refusals = {
      {"zusarnapi_getTerminalNamesAndAttributesForDevice",
       "zusarnapi_getTerminalNamesAndAttributesForDevice not supported on immediate sessions"},
      {"zusarnapi_getRoutableDevices",
       "zusarnapi_getRoutableDevices not supported on immediate sessions"},
      {"zusarnapi_calculateResetTerminal",
       "zusarnapi_calculateResetTerminal not supported on immediate sessions"},
      {"zusarnapi_resetTerminal", "zusarnapi_resetTerminal not supported on immediate sessions"},
      {"zusarnapi_destroyImmediateRoutesToDest",
       "Non-immediate session passed to destroyImmediateRoutesToDest"},
      {"zusarnapi_destroyImmediateRoutesFromSource",
       "Non-immediate session passed to destroyImmediateRoutesFromSource"},
      {"zusarnapi_destroyAllImmediateRoutes",
       "Non-immediate session passed to destroyAllImmediateRoutes"},
      {"zusarnapi_destroyImmediateRoute", "Non-immediate session passed to destroyImmediateRoute"},
  };
  size_t refused = 0;
  for (const Operation& operation : allOperations()) {
    if (operation.kind == Operation::kAny) continue;
    SCOPED_TRACE(operation.name);
    zusarnapi_Session* wrong =
        operation.kind == Operation::kNormalOnly ? immediate.get() : normal.get();
    OwnedStatus status;
    EXPECT_TRUE(operation.runReturnsNeutral(wrong, &status));
    EXPECT_EQ(status.code, -52005);
    const nlohmann::json payload = payloadJson(status);
    EXPECT_EQ(payload.value("error_constant", ""), kInvalidParameter);
    EXPECT_EQ(payload.value("component", ""), "zusarnapi");
    EXPECT_EQ(payload.value("file", ""), "api");
    EXPECT_TRUE(locatedIn(payload, operation.name));
    EXPECT_EQ(payload.value("zusarnapi_debug", ""), refusals.at(operation.name));
    ++refused;
  }
  EXPECT_EQ(refused, refusals.size());
  EXPECT_TRUE(calls().empty());
}

// Negative codes are errors. A call that receives one must return its neutral value, leave the
// status untouched and send nothing, so a caller can chain calls and check the status once at the
// end.
TEST_F(RecordingPeer, AStatusHoldingAnErrorSendsNothingAndStaysByteIdentical) {
  Session normal = connect(false);
  Session immediate = connect(true);
  ASSERT_TRUE(normal && immediate);
  for (const Operation& operation : allOperations()) {
    SCOPED_TRACE(operation.name);
    OwnedStatus status(-7, "{\"earlier\":\"error\"}");
    const uint32_t capacity = status.capacity;
    // Copies the whole buffer by capacity, not just up to the terminating NUL. A write behind the
    // end of the text would show up in the later comparison too.
    const std::string buffer(status.json, status.capacity);
    // Each operation gets a session kind it accepts, with the normal one used for those that take
    // either. Otherwise the refusal for the wrong kind could hide what the earlier error does.
    zusarnapi_Session* session =
        operation.kind == Operation::kImmediateOnly ? immediate.get() : normal.get();
    EXPECT_TRUE(operation.runReturnsNeutral(session, &status));
    EXPECT_EQ(status.code, -7);
    // Checked with ASSERT because the next line uses the capacity as the number of bytes to read
    // from the buffer.
    ASSERT_EQ(status.capacity, capacity);
    EXPECT_EQ(std::string(status.json, status.capacity), buffer);
  }
  EXPECT_TRUE(calls().empty());

  // Functions that are not in allOperations() but follow the same rule for an earlier error. They
  // need no open session, so the neutral null result and the unchanged status are what can be
  // checked.
  struct Local {
    const char* name;
    std::function<bool(zuerr_Status*)> runReturnsNeutral;
  };
  const std::vector<Local> local = {
      {"zusarnapi_createSession",
       [](zuerr_Status* s) { return zusarnapi_createSession(s) == nullptr; }},
      {"zusarnapi_createImmediateSession",
       [](zuerr_Status* s) { return zusarnapi_createImmediateSession(s) == nullptr; }},
      {"zusarnapi_showRoute",
       [](zuerr_Status* s) { return zusarnapi_showRoute(nullptr, 0, s) == nullptr; }},
      {"zusarnapi_RouteAttributes_new",
       [](zuerr_Status* s) { return zusarnapi_RouteAttributes_new(s) == nullptr; }},
  };
  for (const Local& operation : local) {
    SCOPED_TRACE(operation.name);
    OwnedStatus status(-7, "{\"earlier\":\"error\"}");
    const std::string buffer(status.json, status.capacity);
    EXPECT_TRUE(operation.runReturnsNeutral(&status));
    EXPECT_EQ(status.code, -7);
    EXPECT_EQ(std::string(status.json, status.capacity), buffer);
  }
}

// Positive codes are warnings and must not block a call. This is the counterpart of the test
// above: the same operations start with code 3 instead of -7, and each one has to reach the peer.
TEST_F(RecordingPeer, AWarningInTheStatusStopsNothing) {
  Session normal = connect(false);
  Session immediate = connect(true);
  ASSERT_TRUE(normal && immediate);
  const std::string prefix = "zusarnapi_";
  for (const Operation& operation : allOperations()) {
    SCOPED_TRACE(operation.name);
    // The peer keeps its frames over the whole loop, so each operation is measured against the
    // count before it. Exactly one new frame is expected, which also rules out a call sent twice.
    const size_t before = calls().size();
    OwnedStatus status(3, "{\"warning\":1}");
    zusarnapi_Session* session =
        operation.kind == Operation::kImmediateOnly ? immediate.get() : normal.get();
    // The returned flag is ignored because the peer's empty result makes some operations fail
    // after sending. Only the frame that went out matters here.
    operation.runReturnsNeutral(session, &status);
    const std::vector<std::string> sent = calls();
    ASSERT_EQ(sent.size(), before + 1) << "the call must reach the daemon";
    // The C name without its prefix is the method name on the wire. For example,
    // zusarnapi_reserveRoute loses its first 10 characters and leaves reserveRoute.
    EXPECT_EQ(calledMethod(sent.back()), std::string(operation.name).substr(prefix.size()));
  }

  // The functions without a session must also do their work under a warning, and their success
  // must not reset the code to 0 or clear the text.
  OwnedStatus status(3, "{\"warning\":1}");
  char* text = zusarnapi_showRoute(nullptr, 0, &status);
  EXPECT_STREQ(text, "[]");
  zusarnapi_destroyString(text);
  zusarnapi_RouteAttributes* attributes = zusarnapi_RouteAttributes_new(&status);
  EXPECT_NE(attributes, nullptr);
  zusarnapi_RouteAttributes_destroy(attributes);
  EXPECT_EQ(status.code, 3);
  EXPECT_STREQ(status.json, "{\"warning\":1}");
}

TEST_F(RecordingPeer, ANullSessionIsRefusedByEveryOperation) {
  for (const Operation& operation : allOperations()) {
    SCOPED_TRACE(operation.name);
    OwnedStatus status;
    EXPECT_TRUE(operation.runReturnsNeutral(nullptr, &status));
    EXPECT_EQ(status.code, -52005);
    EXPECT_EQ(payloadJson(status).value("error_constant", ""), kInvalidParameter);
    EXPECT_TRUE(locatedIn(payloadJson(status), operation.name));
  }
}

TEST_F(RecordingPeer, ANullTextArgumentFailsBeforeAnythingIsSent) {
  Session normal = connect(false);
  Session immediate = connect(true);
  ASSERT_TRUE(normal && immediate);
  zusarnapi_Session* n = normal.get();
  zusarnapi_Session* i = immediate.get();
  struct Case {
    const char* name;
    std::function<bool(zuerr_Status*)> runReturnsNeutral;
  };
  const std::vector<Case> cases = {
      {"calculateRoute source",
       [n](zuerr_Status* s) {
         return zusarnapi_calculateRoute(n, nullptr, "/D/b", nullptr, s) == 0;
       }},
      {"calculateRoute destination",
       [n](zuerr_Status* s) {
         return zusarnapi_calculateRoute(n, "/D/a", nullptr, nullptr, s) == 0;
       }},
      {"destroyImmediateRoute source",
       [i](zuerr_Status* s) {
         return zusarnapi_destroyImmediateRoute(i, nullptr, "/D/b", s), true;
       }},
      {"destroyImmediateRoute destination",
       [i](zuerr_Status* s) {
         return zusarnapi_destroyImmediateRoute(i, "/D/a", nullptr, s), true;
       }},
      {"destroyImmediateRoutesFromSource",
       [i](zuerr_Status* s) {
         return zusarnapi_destroyImmediateRoutesFromSource(i, nullptr, s), true;
       }},
      {"destroyImmediateRoutesToDest",
       [i](zuerr_Status* s) {
         return zusarnapi_destroyImmediateRoutesToDest(i, nullptr, s), true;
       }},
      {"getTerminalNamesAndAttributesForDevice",
       [n](zuerr_Status* s) {
         return zusarnapi_getTerminalNamesAndAttributesForDevice(n, nullptr, nullptr, s) == nullptr;
       }},
      {"resetTerminal uri",
       [n](zuerr_Status* s) { return zusarnapi_resetTerminal(n, nullptr, "x", s), true; }},
      {"resetTerminal type",
       [n](zuerr_Status* s) { return zusarnapi_resetTerminal(n, "/D/a", nullptr, s), true; }},
      {"calculateResetTerminal uri",
       [n](zuerr_Status* s) { return zusarnapi_calculateResetTerminal(n, nullptr, "x", s) == 0; }},
      {"calculateResetTerminal type",
       [n](zuerr_Status* s) {
         return zusarnapi_calculateResetTerminal(n, "/D/a", nullptr, s) == 0;
       }},
      {"initiateDeviceReset",
       [n](zuerr_Status* s) { return zusarnapi_initiateDeviceReset(n, nullptr, s), true; }},
      {"completeDeviceReset",
       [n](zuerr_Status* s) { return zusarnapi_completeDeviceReset(n, nullptr, s), true; }},
      {"validateTerminalURI",
       [n](zuerr_Status* s) { return !zusarnapi_validateTerminalURI(n, nullptr, s); }},
      {"areTerminalURIsEqual first",
       [n](zuerr_Status* s) { return !zusarnapi_areTerminalURIsEqual(n, nullptr, "/D/a", s); }},
      {"areTerminalURIsEqual second",
       [n](zuerr_Status* s) { return !zusarnapi_areTerminalURIsEqual(n, "/D/a", nullptr, s); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OwnedStatus status;
    EXPECT_TRUE(c.runReturnsNeutral(&status));
    EXPECT_EQ(status.code, -52003);
    const nlohmann::json payload = payloadJson(status);
    EXPECT_EQ(payload.value("error_constant", ""), kSoftwareFault);
    EXPECT_EQ(payload.value("component", ""), "zusarnapi");
    EXPECT_FALSE(payload.value("std_exception_what", "").empty());
    const std::string name = c.name;
    EXPECT_TRUE(locatedIn(payload, "zusarnapi_" + name.substr(0, name.find(' '))));
  }
  EXPECT_TRUE(calls().empty());
  // The sessions still work: nothing was half sent.
  OwnedStatus status;
  zusarnapi_reserveRoute(n, 3, &status);
  EXPECT_EQ(status.code, 0);
}

// Fixes the wire format byte by byte. The expected strings are written out by hand instead of
// being built with the generated client, so a change in the encoding cannot alter both sides
// together.
TEST_F(RecordingPeer, CallsAreTheExactBytesOfTheBinaryProtocolInOneFrame) {
  Session session = connect(false);
  ASSERT_TRUE(session);
  // Each call with a status of its own: the peer's empty results fail some of them.
  auto fresh = [] { return std::make_unique<OwnedStatus>(); };
  // The temporary status lives until the end of the full statement, so the pointer stays valid
  // throughout the call. Reusing one status would let the first error stop every later call.
  zusarnapi_reserveRoute(session.get(), 7, fresh().get());
  zusarnapi_isDebug(session.get(), fresh().get());
  zusarnapi_reserveRoute(session.get(), 7, fresh().get());
  zusarnapi_calculateRoute(session.get(), "/D/a", "/D/b", nullptr, fresh().get());
  // A list holding just its terminator. It must give the same bytes as passing no list at all,
  // which the comparison of the last two frames confirms.
  const char* const noNames[] = {nullptr};
  // The peer's empty result may leave no container to return. The destroy function accepts null,
  // so the result can be handed to it without a check.
  zusarnapi_TerminalContainer_destroy(
      zusarnapi_getTerminalNamesAndAttributesForDevice(session.get(), "D", nullptr, fresh().get()));
  zusarnapi_TerminalContainer_destroy(
      zusarnapi_getTerminalNamesAndAttributesForDevice(session.get(), "D", noNames, fresh().get()));

  using zusarn_test::fromHex;
  // The name is preceded by 8 bytes and followed by 12, so the message is 8 + 12 + 12 = 32 bytes
  // long. The count 0c is the 12 letters of reserveRoute, and the 07 near the end is the ticket
  // passed above.
  const std::string reserve7 = fromHex("80 01 00 01 00 00 00 0c") + "reserveRoute" +
                               fromHex("00 00 00 00 08 00 01 00 00 00 07 00");
  const std::string isDebug =
      fromHex("80 01 00 01 00 00 00 07") + "isDebug" + fromHex("00 00 00 00 00");
  // The null attributes are not left out: they travel as field 3, a struct that ends at once. The
  // first of the last two zero bytes closes that struct and the second closes the argument list.
  const std::string calculate = fromHex("80 01 00 01 00 00 00 0e") + "calculateRoute" +
                                fromHex("00 00 00 00 0b 00 01 00 00 00 04") + "/D/a" +
                                fromHex("0b 00 02 00 00 00 04") + "/D/b" +
                                fromHex("0c 00 03 00 00");
  // The name is 38 characters long, hence the 26 in hex. The missing list of names is still sent
  // as field 2, a list of strings with a count of zero.
  const std::string terminals =
      fromHex("80 01 00 01 00 00 00 26") + "getTerminalNamesAndAttributesForDevice" +
      fromHex("00 00 00 00 0b 00 01 00 00 00 01") + "D" + fromHex("0f 00 02 0b 00 00 00 00 00");
  const std::vector<std::string> sent = calls();
  ASSERT_EQ(sent.size(), 6u);
  // The header is rebuilt from the size of the recorded frame and compared with one for 32 bytes.
  // Comparing hex text keeps a mismatch readable in the test output.
  EXPECT_EQ(zusarn_test::toHex(zusarn_test::frameHeader(sent[0].size()) + sent[0]),
            zusarn_test::toHex(zusarn_test::frameHeader(32) + reserve7));
  EXPECT_EQ(zusarn_test::frameHeader(sent[0].size()).size() + sent[0].size(), 36u);
  EXPECT_EQ(zusarn_test::toHex(sent[1]), zusarn_test::toHex(isDebug));
  // 8 bytes, the 7 letters of isDebug and 5 closing bytes make 20, and the 4-byte frame header
  // brings the total to 24.
  EXPECT_EQ(sent[1].size() + 4, 24u);
  EXPECT_EQ(sent[2], sent[0]) << "every call carries sequence id 0";
  EXPECT_EQ(zusarn_test::toHex(sent[3]), zusarn_test::toHex(calculate));
  EXPECT_EQ(zusarn_test::toHex(sent[4]), zusarn_test::toHex(terminals));
  EXPECT_EQ(sent[5], sent[4]);
}

// showRoute needs neither a daemon nor a real session. Its result does not depend on the ticket,
// be it zero, negative or unknown.
TEST(ShowRoute, HandsOutAnEmptyListTextWhateverItIsGiven) {
  int anything = 0;
  for (intptr_t ticket : {intptr_t{0}, intptr_t{-1}, intptr_t{12345}}) {
    OwnedStatus status;
    // The session pointer really points to an int, so this holds only as long as showRoute does
    // not look into the session. The text belongs to the caller and is released with
    // zusarnapi_destroyString.
    char* text =
        zusarnapi_showRoute(reinterpret_cast<zusarnapi_Session*>(&anything), ticket, &status);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "[]");
    EXPECT_EQ(status.code, 0);
    zusarnapi_destroyString(text);
  }
  // The destroy functions must accept null, so that callers can clean up after a failed call
  // without a check. Coming through without a crash is the whole test.
  zusarnapi_destroyString(nullptr);
  zusarnapi_destroyStringArray(nullptr);
  zusarnapi_destroySession(nullptr);
}

// The generated processor over a recording handler.
class FakeDaemon : public ::testing::Test {
 protected:
  // The leading NUL puts the socket in Linux's abstract namespace, so no file is left behind. It
  // is added as a one-character string because a "\0" literal would convert to an empty
  // std::string and lose the byte.
  FakeDaemon()
      : handler_(std::make_shared<StubAPIv1Handler>()),
        path_(std::string(1, '\0') + zusarn_test::uniqueName("zusarnapi-fake")),
        server_(handler_, path_) {}

  Session connect(bool isImmediate) {
    OwnedStatus status;
    Session session = connectTo(path_, isImmediate, &status);
    EXPECT_EQ(status.code, 0) << zuerr_testing::payloadOf(status);
    return session;
  }

  // Shared by the test and the server: the tests script results through it and read back the
  // arguments it recorded. It and path_ must stay declared before server_, since members are
  // initialised in declaration order and the server is built from both.
  std::shared_ptr<StubAPIv1Handler> handler_;
  std::string path_;
  zusarn_test::ThreadedApiServer server_;
};

// Sends calls through the real encoding in both directions. Each row names the arguments the
// handler must have seen and the value the C function must return.
TEST_F(FakeDaemon, ArgumentsReachTheDaemonAndResultsComeBack) {
  Session normal = connect(false);
  Session immediate = connect(true);
  ASSERT_TRUE(normal && immediate);
  zusarnapi_Session* n = normal.get();
  zusarnapi_Session* i = immediate.get();
  // The scripted results differ from what the C functions return on failure, so a lost answer
  // cannot pass. That is why isDebug is set to false: it answers true when it fails.
  handler_->setI32Result("calculateRoute", 41);
  handler_->setI32Result("getSystemChangeNumber", -3);
  handler_->setI32Result("calculateResetTerminal", 8);
  handler_->setBoolResult("hasTerminalInformationChanged", true);
  handler_->setBoolResult("validateTerminalURI", true);
  handler_->setBoolResult("areTerminalURIsEqual", true);
  handler_->setBoolResult("isDebug", false);

  // One row for each method. Booleans are turned into 1 or 0 and calls without a result yield 0,
  // so all rows can be compared as int64_t.
  struct Case {
    const char* method;
    std::function<int64_t(zuerr_Status*)> call;  // the result as a number
    int64_t result;
    std::vector<std::string> strings;
    std::vector<int32_t> integers;
  };
  // completeDeviceReset and validateTerminalURI run on the immediate session although they are not
  // limited to it, which shows that such calls work there too.
  const std::vector<Case> cases = {
      {"calculateRoute",
       [n](zuerr_Status* s) { return zusarnapi_calculateRoute(n, "/A/x", "/B/y", nullptr, s); },
       41,
       {"/A/x", "/B/y"},
       {}},
      {"reserveRoute",
       [n](zuerr_Status* s) { return zusarnapi_reserveRoute(n, 5, s), 0; },
       0,
       {},
       {5}},
      {"programRoute",
       [n](zuerr_Status* s) { return zusarnapi_programRoute(n, 6, s), 0; },
       0,
       {},
       {6}},
      {"unprogramRoute",
       [n](zuerr_Status* s) { return zusarnapi_unprogramRoute(n, 7, s), 0; },
       0,
       {},
       {7}},
      {"unreserveRoute",
       [n](zuerr_Status* s) { return zusarnapi_unreserveRoute(n, 8, s), 0; },
       0,
       {},
       {8}},
      {"destroyRoute",
       [n](zuerr_Status* s) { return zusarnapi_destroyRoute(n, -9, s), 0; },
       0,
       {},
       {-9}},
      {"destroyImmediateRoute",
       [i](zuerr_Status* s) { return zusarnapi_destroyImmediateRoute(i, "/A/x", "/B/y", s), 0; },
       0,
       {"/A/x", "/B/y"},
       {}},
      {"destroyImmediateRoutesFromSource",
       [i](zuerr_Status* s) { return zusarnapi_destroyImmediateRoutesFromSource(i, "/A/x", s), 0; },
       0,
       {"/A/x"},
       {}},
      {"destroyImmediateRoutesToDest",
       [i](zuerr_Status* s) { return zusarnapi_destroyImmediateRoutesToDest(i, "/B/y", s), 0; },
       0,
       {"/B/y"},
       {}},
      {"destroyAllImmediateRoutes",
       [i](zuerr_Status* s) { return zusarnapi_destroyAllImmediateRoutes(i, s), 0; },
       0,
       {},
       {}},
      {"getSystemChangeNumber",
       [n](zuerr_Status* s) { return zusarnapi_getSystemChangeNumber(n, s); },
       -3,
       {},
       {}},
      {"hasTerminalInformationChanged",
       [n](zuerr_Status* s) { return zusarnapi_hasTerminalInformationChanged(n, 12, s) ? 1 : 0; },
       1,
       {},
       {12}},
      {"resetTerminal",
       [n](zuerr_Status* s) { return zusarnapi_resetTerminal(n, "/A/x", "soft", s), 0; },
       0,
       {"/A/x", "soft"},
       {}},
      {"calculateResetTerminal",
       [n](zuerr_Status* s) { return zusarnapi_calculateResetTerminal(n, "/A/x", "soft", s); },
       8,
       {"/A/x", "soft"},
       {}},
      {"initiateDeviceReset",
       [n](zuerr_Status* s) { return zusarnapi_initiateDeviceReset(n, "A", s), 0; },
       0,
       {"A"},
       {}},
      {"completeDeviceReset",
       [i](zuerr_Status* s) { return zusarnapi_completeDeviceReset(i, "A", s), 0; },
       0,
       {"A"},
       {}},
      {"validateTerminalURI",
       [i](zuerr_Status* s) { return zusarnapi_validateTerminalURI(i, "/A/x", s) ? 1 : 0; },
       1,
       {"/A/x"},
       {}},
      {"areTerminalURIsEqual",
       [n](zuerr_Status* s) {
         // The two spellings differ only in case and must arrive exactly as typed. The client does
         // not compare them itself: the true comes from the scripted handler.
         return zusarnapi_areTerminalURIsEqual(n, "/A/x", "/a/X", s) ? 1 : 0;
       },
       1,
       {"/A/x", "/a/X"},
       {}},
      {"isDebug", [n](zuerr_Status* s) { return zusarnapi_isDebug(n, s) ? 1 : 0; }, 0, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    OwnedStatus status;
    EXPECT_EQ(c.call(&status), c.result);
    EXPECT_EQ(status.code, 0) << zuerr_testing::payloadOf(status);
    // Exactly one call is expected, so a method may appear in only one row. The counter belongs to
    // the handler and is not reset between rows.
    EXPECT_EQ(handler_->calls(c.method), 1);
    const zusarn_test::StubArguments arguments = handler_->lastArguments(c.method);
    EXPECT_EQ(arguments.strings, c.strings);
    EXPECT_EQ(arguments.integers, c.integers);
  }
}

// A field that was not set must be absent from the message, not sent with a default. The same
// attributes object is sent twice, first untouched and then with some of its fields filled.
TEST_F(FakeDaemon, RouteAttributesGoOutWithExactlyTheFieldsThatWereSet) {
  Session session = connect(false);
  ASSERT_TRUE(session);
  OwnedStatus status;
  zusarnapi_RouteAttributes* attributes = zusarnapi_RouteAttributes_new(&status);
  ASSERT_NE(attributes, nullptr);

  zusarnapi_calculateRoute(session.get(), "/A/x", "/B/y", attributes, &status);
  zusarn::RouteAttributes sent = handler_->lastArguments("calculateRoute").attrs;
  EXPECT_FALSE(sent.__isset.lifetime || sent.__isset.force_multi_device_route ||
               sent.__isset.owner_name || sent.__isset.constraints ||
               sent.__isset.source_constraints || sent.__isset.destination_constraints ||
               sent.__isset.optional_modifiers || sent.__isset.required_modifiers);

  zusarnapi_RouteAttributes_setLifetime(attributes, ZUSARNAPI_LIFETIME_IMMEDIATE, &status);
  zusarnapi_RouteAttributes_setOwnerName(attributes, "bench 3", &status);
  zusarnapi_RouteConstraints_setBoolConstraint(
      zusarnapi_RouteAttributes_getDestinationConstraints(attributes), "inversionNeeded", true,
      &status);
  zusarnapi_RouteModifiers_setStringModifier(
      zusarnapi_RouteAttributes_getOptionalModifiers(attributes), "useTriggerBusType", "PXI_Trig",
      &status);
  // The handle is taken but nothing is stored through it. Taking it is enough to mark the map as
  // set, which the last two checks of this test confirm.
  zusarnapi_RouteAttributes_getRequiredModifiers(attributes);
  // An error left by a setter would make the next call send nothing, and the handler would still
  // hold the arguments of the first call. Stopping here avoids comparing those.
  ASSERT_EQ(status.code, 0);
  zusarnapi_calculateRoute(session.get(), "/A/x", "/B/y", attributes, &status);
  zusarnapi_RouteAttributes_destroy(attributes);
  EXPECT_EQ(status.code, 0);

  sent = handler_->lastArguments("calculateRoute").attrs;
  EXPECT_TRUE(sent.__isset.lifetime);
  EXPECT_EQ(sent.lifetime, zusarn::RouteLifetime::IMMEDIATE);
  EXPECT_FALSE(sent.__isset.force_multi_device_route);
  EXPECT_TRUE(sent.__isset.owner_name);
  EXPECT_EQ(sent.owner_name, "bench 3");
  EXPECT_FALSE(sent.__isset.constraints || sent.__isset.source_constraints);
  ASSERT_TRUE(sent.__isset.destination_constraints);
  // The entry is checked first because operator[] on the map would add a default attribute for a
  // missing name.
  ASSERT_EQ(sent.destination_constraints.count("inversionNeeded"), 1u);
  EXPECT_EQ(sent.destination_constraints["inversionNeeded"].attr_type, zusarn::AttributeType::BOOL);
  EXPECT_TRUE(sent.destination_constraints["inversionNeeded"].bool_attr);
  ASSERT_TRUE(sent.__isset.optional_modifiers);
  EXPECT_EQ(sent.optional_modifiers["useTriggerBusType"].str_attr, "PXI_Trig");
  EXPECT_TRUE(sent.__isset.required_modifiers) << "a handle taken sends its empty map";
  EXPECT_TRUE(sent.required_modifiers.empty());
}

// Covers two kinds of failure: a status thrown by the handler, which passes through with its code
// and text, and any other exception, which the client reports under a code of its own.
TEST_F(FakeDaemon, DaemonErrorsReachTheCallerUnchanged) {
  Session session = connect(false);
  ASSERT_TRUE(session);
  const std::string description =
      "{\"error_constant\":\"zusarn::kErrorInvalidTicket\",\"file\":\"routeDatabase\","
      "\"line\":12,\"component\":\"zusarn\"}";
  handler_->script("reserveRoute", {StubAction::kThrowStatus, -89110, description});
  // The generated processor turns an unexpected exception into a TApplicationException. The client
  // reports that as -52024 and keeps the message under the exception's name in the payload.
  handler_->script("isDebug", {StubAction::kThrowRuntimeError, 0, "no debug today"});
  OwnedStatus status;
  zusarnapi_reserveRoute(session.get(), 4, &status);
  EXPECT_EQ(status.code, -89110);
  EXPECT_EQ(zuerr_testing::payloadOf(status), description);

  // A second status is needed because the first now holds -89110, and a call given that error
  // would not be sent.
  OwnedStatus debugStatus;
  EXPECT_TRUE(zusarnapi_isDebug(session.get(), &debugStatus)) << "isDebug answers true on failure";
  EXPECT_EQ(debugStatus.code, -52024);
  EXPECT_EQ(payloadJson(debugStatus).value("Thrift::TApplicationException", ""), "no debug today");
  // An exception message is read whole: the session goes on.
  handler_->setI32Result("getSystemChangeNumber", 5);
  OwnedStatus next;
  EXPECT_EQ(zusarnapi_getSystemChangeNumber(session.get(), &next), 5);
  EXPECT_EQ(next.code, 0);
}

// Walks a result of two devices, the first with one terminal and the second with none, so both the
// normal path and the empty container are covered.
TEST_F(FakeDaemon, RouteInfoIsWalkedThroughIteratorsAndAccessors) {
  Session session = connect(false);
  ASSERT_TRUE(session);
  // The generated __set_ methods store the value and mark the optional field as present. Plain
  // assignment would leave the mark unset.
  zusarn::Attribute name;
  name.__set_attr_type(zusarn::AttributeType::STRING);
  name.__set_str_attr("PFI0");
  zusarn::Attribute external;
  external.__set_attr_type(zusarn::AttributeType::BOOL);
  external.__set_bool_attr(true);
  zusarn::DeviceInfo first;
  first.deviceName = "PXI1Slot2";
  first.terminals = {{{"name", name}, {"isExternal", external}}};
  zusarn::DeviceInfo second;
  second.deviceName = "PXI1Slot3";
  handler_->setRouteInfo({first, second});

  OwnedStatus status;
  zusarnapi_DeviceContainer* devices = zusarnapi_getRouteInfo(session.get(), 2, &status);
  ASSERT_NE(devices, nullptr);
  EXPECT_EQ(handler_->lastArguments("getRouteInfo").integers, std::vector<int32_t>{2});
  std::vector<std::string> names;
  zusarnapi_DeviceIterator it = zusarnapi_DeviceContainer_begin(devices);
  // An iterator is just an index, so it has to be passed along with its container, and next takes
  // its address to advance it.
  for (; !zusarnapi_DeviceIterator_isEnd(devices, it); zusarnapi_DeviceIterator_next(&it)) {
    names.push_back(zusarnapi_DeviceIterator_getDeviceName(devices, it));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"PXI1Slot2", "PXI1Slot3"}));
  // After the loop the iterator stands at the end, index 2. The device accessors take no status
  // and answer null there.
  EXPECT_EQ(zusarnapi_DeviceIterator_getDeviceName(devices, it), nullptr);
  EXPECT_EQ(zusarnapi_DeviceIterator_getTerminalContainer(devices, it), nullptr);

  // Borrowed from devices and not released on its own. It must not be used after
  // zusarnapi_DeviceContainer_destroy.
  const zusarnapi_TerminalContainer* terminals =
      zusarnapi_DeviceIterator_getTerminalContainer(devices, 0);
  zusarnapi_TerminalIterator t = zusarnapi_TerminalContainer_begin(terminals);
  ASSERT_FALSE(zusarnapi_TerminalIterator_isEnd(terminals, t));
  EXPECT_STREQ(zusarnapi_TerminalIterator_getStringAttribute(terminals, t, "name", &status),
               "PFI0");
  EXPECT_TRUE(zusarnapi_TerminalIterator_getBoolAttribute(terminals, t, "isExternal", &status));
  zusarnapi_TerminalIterator_next(&t);
  EXPECT_TRUE(zusarnapi_TerminalIterator_isEnd(terminals, t));
  EXPECT_TRUE(zusarnapi_TerminalIterator_isEnd(
      zusarnapi_DeviceIterator_getTerminalContainer(devices, 1), 0));
  EXPECT_EQ(status.code, 0);
  zusarnapi_DeviceContainer_destroy(devices);
}

TEST_F(FakeDaemon, TerminalQueriesSendTheNamesUpToTheFirstNull) {
  Session session = connect(false);
  ASSERT_TRUE(session);
  zusarn::Attribute alias;
  alias.__set_attr_type(zusarn::AttributeType::BOOL);
  alias.__set_bool_attr(false);
  handler_->setTerminals({{{"isAlias", alias}}, {}});
  // The list has no length argument, so the first null ends it. Of these four entries only isAlias
  // and busType may be sent.
  const char* const names[] = {"isAlias", "busType", nullptr, "never"};
  OwnedStatus status;
  zusarnapi_TerminalContainer* terminals =
      zusarnapi_getTerminalNamesAndAttributesForDevice(session.get(), "PXI1Slot4", names, &status);
  ASSERT_NE(terminals, nullptr);
  const zusarn_test::StubArguments arguments =
      handler_->lastArguments("getTerminalNamesAndAttributesForDevice");
  EXPECT_EQ(arguments.strings, std::vector<std::string>{"PXI1Slot4"});
  EXPECT_EQ(arguments.attributeNames, (std::vector<std::string>{"isAlias", "busType"}));
  // False is also the answer on failure, so only the status check that follows proves that the
  // attribute was found.
  EXPECT_FALSE(zusarnapi_TerminalIterator_getBoolAttribute(terminals, 0, "isAlias", &status));
  EXPECT_EQ(status.code, 0);
  // Two terminals were scripted, the second without attributes. It still counts as an element, so
  // the end is at index 2.
  EXPECT_TRUE(zusarnapi_TerminalIterator_isEnd(terminals, 2));
  zusarnapi_TerminalContainer_destroy(terminals);
}

// Checks the memory layout of the result: pointers first, then the texts packed behind them, all
// in one block that a single call releases.
TEST_F(FakeDaemon, RoutableDevicesComeAsOneBlockOfPointersAndTexts) {
  Session session = connect(false);
  ASSERT_TRUE(session);
  struct Case {
    std::vector<std::string> names;
  };
  for (const Case& c : {Case{{"a", "bc"}}, Case{{}}, Case{{"PXI1Slot2", "", "PXIChassis1"}}}) {
    SCOPED_TRACE(testing::PrintToString(c.names));
    handler_->setRoutableDevices(c.names);
    OwnedStatus status;
    char** block = zusarnapi_getRoutableDevices(session.get(), &status);
    ASSERT_NE(block, nullptr) << "an empty list is a block with the NULL entry alone";
    EXPECT_EQ(status.code, 0);
    const char* base = reinterpret_cast<const char*>(block);
    // The texts start right after the pointers, including the closing null. With 8-byte pointers
    // and the names a and bc, that is 3 * 8 = 24 for the first text and 24 + 1 + 1 = 26 for the
    // second.
    size_t offset = (c.names.size() + 1) * sizeof(char*);
    for (size_t i = 0; i < c.names.size(); ++i) {
      EXPECT_EQ(block[i] - base, static_cast<ptrdiff_t>(offset)) << "entry " << i;
      EXPECT_EQ(std::string(block[i]), c.names[i]);
      // Adds one for the terminating NUL, so an empty name still takes one byte. In the third case
      // the offsets are 32, 42 and 43 with 8-byte pointers.
      offset += c.names[i].size() + 1;
    }
    EXPECT_EQ(block[c.names.size()], nullptr);
    zusarnapi_destroyStringArray(block);
  }
}

}  // namespace
}  // namespace zusarn_client_test
