// Replies that break the rules, from a peer that sends whatever bytes a case
// needs. Each broken reply fails its call with -52024 at once, and the next
// call either works or fails the same way: it never reads what an earlier
// call left behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "clientHarness.h"
#include "operations.h"
#include "support/daemonProcess.h"
#include "support/uniqueName.h"

namespace zusarn_client_test {
namespace {

using zusarn_test::frameOf;
using zusarn_test::RawFramedPeer;
using zusarn_test::replyFrame;

// The "error_constant" expected in the payload of a first call that fails with -52024.
constexpr char kCommunicationsFault[] = "nZUORSAS100::tStatus::kCommunicationsFault";
// A client that waits for a frame that never comes is cut off after this long
// without a call: far beyond what a working reply takes.
constexpr auto kIdleLimit = std::chrono::seconds(10);
// Differs from 0, which a failed getSystemChangeNumber returns, so reading 77 shows that the
// second call got the reply meant for it.
constexpr int32_t kSecondCallResult = 77;

// How the call after the broken one must end.
enum class Then { kWorks, kFails };

// One row of the table: what the peer sends for the first call, and how that call and the next
// must end.
struct BrokenReply {
  const char* name;
  // The bytes answering the first call (a getRoutableDevices, or the call below).
  std::string bytes;
  // True makes the peer close the connection after its bytes, so the client meets an end of stream
  // where it would otherwise go on waiting for the rest of the frame.
  bool closeAfterwards;
  // kWorks goes with replies that can be read to their end, such as an error reply with code 12.
  // Being whole is not enough, though: a reply naming another method, or an exception of unknown
  // type, still expects kFails.
  Then then;
  // Text expected inside the payload.
  const char* payloadMentions;
};

// The start of a list<string> result: field type 0x0f, field id 0 in two bytes, element type 0x0b,
// then the count. The elements and the closing zero byte are left out, so a caller can announce
// more than it sends.
std::string listHeader(uint32_t count) {
  // The explicit length 4 keeps the zero bytes; built from the literal alone, the string would end
  // at the first of them.
  return std::string("\x0f\x00\x00\x0b", 4) + bigEndian32(count);
}

// The cuts are counted on the reply after its 4-byte length: version 4, name length 4,
// "getRoutableDevices" 18, sequence id 4, so 30 bytes before the result. The first row announces
// 64 bytes and sends 20, ending inside the name after "getRoutableD". The second sends exactly
// those 30 in a frame of matching length, so the header reads well and the result is missing.
// 0x10000001 is 268435457, one above the limit the payload must name, and 0x80000000 as a signed
// count is -2147483648.
std::vector<BrokenReply> brokenReplies() {
  const std::string devices = stringListResult({"PXI1Slot2", "PXI1Slot3"});
  return {
      {"frame shorter than announced, then closed",
       bigEndian32(64) + replyFrame("getRoutableDevices", devices).substr(4, 20), true,
       Then::kFails, "No more data"},
      {"reply longer than its frame",
       frameOf(replyFrame("getRoutableDevices", devices).substr(4, 30)), false, Then::kFails,
       "longer than its frame"},
      {"frame above the limit", bigEndian32(0x10000001), false, Then::kFails, "268435456"},
      {"message of type CALL", replyFrame("getRoutableDevices", devices, 1), false, Then::kFails,
       "message type 1"},
      {"message of type ONEWAY", replyFrame("getRoutableDevices", devices, 4), false, Then::kFails,
       "message type 4"},
      {"reply to another method", replyFrame("getRouteInfo", devices), false, Then::kFails,
       "getRouteInfo"},
      {"list of 2^31-1 names in ten bytes",
       replyFrame("getRoutableDevices", listHeader(0x7fffffff)), false, Then::kFails, "bytes left"},
      {"name of 2^31-1 bytes",
       replyFrame("getRoutableDevices", listHeader(1) + bigEndian32(0x7fffffff) + "abc"), false,
       Then::kFails, "bytes left"},
      {"negative list count", replyFrame("getRoutableDevices", listHeader(0x80000000)), false,
       Then::kFails, "Thrift::TProtocolException"},
      {"error reply with code 0",
       replyFrame("getRoutableDevices", errResult(0, "{\"said\":\"fine\"}")), false, Then::kWorks,
       "{\\\"said\\\":\\\"fine\\\"}"},
      {"error reply with a warning code", replyFrame("getRoutableDevices", errResult(12, "{}")),
       false, Then::kWorks, "non-negative code 12"},
      {"exception message", replyFrame("getRoutableDevices", applicationException("nope", 1), 3),
       false, Then::kWorks, "nope"},
      {"exception of a type the RPC library does not know",
       replyFrame("getRoutableDevices", applicationException("", 28271), 3), false, Then::kFails,
       "unknown type 28271"},
      {"result missing", replyFrame("getRoutableDevices", emptyResult()), false, Then::kWorks,
       "getRoutableDevices failed: unknown result"},
      {"connection closed before the reply", "", true, Then::kFails, "No more data"},
  };
}

TEST(MalformedReplies, EachFailsAtOnceAndTheNextCallNeverReadsItsRemains) {
  for (const BrokenReply& c : brokenReplies()) {
    SCOPED_TRACE(c.name);
    // Copies for the responder to capture by value, so that it doesn't refer back to the row.
    const std::string bytes = c.bytes;
    const bool close = c.closeAfterwards;
    RawFramedPeer peer(
        zusarn_test::uniqueName("zusarnapi-broken"),
        handshakeThen([bytes, close](const std::string& method, size_t call) {
          // The handshake is not counted, so call 0 is getRoutableDevices. The peer would answer a
          // later call properly, so a kFails row doesn't depend on a second bad reply.
          if (call == 0) return RawFramedPeer::Answer{bytes, close};
          return RawFramedPeer::Answer{replyFrame(method, i32Result(kSecondCallResult))};
        }));
    // Set before connecting, so a client stuck on a missing frame is cut off after 10 seconds
    // instead of hanging the test.
    peer.setIdleLimit(kIdleLimit);
    OwnedStatus connectStatus;
    Session session = connectTo(peer.socketPath(), false, &connectStatus);
    ASSERT_TRUE(session) << zuerr_testing::payloadOf(connectStatus);

    OwnedStatus first;
    char** names = zusarnapi_getRoutableDevices(session.get(), &first);
    EXPECT_EQ(names, nullptr);
    zusarnapi_destroyStringArray(names);
    EXPECT_EQ(first.code, -52024);
    EXPECT_EQ(payloadJson(first).value("error_constant", ""), kCommunicationsFault);
    // The broken replies share one code, so the text is what shows that the call failed for this
    // row's reason.
    EXPECT_NE(zuerr_testing::payloadOf(first).find(c.payloadMentions), std::string::npos)
        << zuerr_testing::payloadOf(first);
    // Being cut off by the limit ends the call as well, so an error code alone would not prove
    // that it failed at once.
    EXPECT_FALSE(peer.idleLimitHit()) << "the call waited for a frame that never came";

    // A fresh status, so that the code checked below can't be the one left by the first call.
    OwnedStatus second;
    const int32_t changeNumber = zusarnapi_getSystemChangeNumber(session.get(), &second);
    if (c.then == Then::kWorks) {
      EXPECT_EQ(second.code, 0) << zuerr_testing::payloadOf(second);
      EXPECT_EQ(changeNumber, kSecondCallResult);
    } else {
      EXPECT_EQ(second.code, -52024);
      EXPECT_EQ(changeNumber, 0);
    }
  }
}

std::string repeated(const std::string& bytes, uint32_t count) {
  std::string out;
  out.reserve(bytes.size() * count);
  for (uint32_t i = 0; i < count; ++i) out += bytes;
  return out;
}

// Finds an operation by its exported name. An unknown name throws, so a misspelt row fails the
// test instead of being passed over.
const Operation& operationNamed(const std::string& name) {
  for (const Operation& operation : allOperations()) {
    if (name == operation.name) return operation;
  }
  throw std::invalid_argument("no operation " + name);
}

TEST(MalformedReplies, ContainersDeclaringOtherElementTypesFailBeforeTheirElementsExist) {
  // Each result reads whole as the field's own type, so only the declared
  // types tell it from a reply of many empty elements; the "bools" would
  // make the library reserve a field element for each byte.
  constexpr uint32_t kCount = 1 << 16;
  // Four zero bytes read equally well as an empty string's length or as the i32 0, which is how a
  // mistyped list can still match the field's own type.
  const std::string kEmptyString(4, '\0');
  // A zero byte ends a struct. Alone it is also an empty struct, or a bool that is false.
  const std::string kStop(1, '\0');
  auto list = [](char elementType, uint32_t count) {
    return std::string("\x0f\x00\x00", 3) + std::string(1, elementType) + bigEndian32(count);
  };
  // A map as a list element, so without a field header: key type, value type 0x0c (struct), count.
  // With count 0 it is a whole empty map of 6 bytes.
  auto map = [](char keyType, uint32_t count) {
    return std::string(1, keyType) + std::string("\x0c", 1) + bigEndian32(count);
  };
  // The operation is the exported function to look up, the method the name its reply must carry on
  // the wire. In the last row each pair takes 5 bytes, four for the key and one for an empty
  // struct, whether the key is read as an i32 or as an empty string.
  const struct {
    const char* name;
    const char* operation;
    const char* method;
    std::string result;
  } cases[] = {
      {"device names declared as i32", "zusarnapi_getRoutableDevices", "getRoutableDevices",
       list('\x08', kCount) + repeated(kEmptyString, kCount) + kStop},
      {"a million device names declared as bools", "zusarnapi_getRoutableDevices",
       "getRoutableDevices", list('\x02', 1 << 20) + std::string(1 << 20, '\0') + kStop},
      {"route devices declared as bools", "zusarnapi_getRouteInfo", "getRouteInfo",
       list('\x02', kCount) + repeated(kStop, kCount) + kStop},
      {"terminals declared as structs", "zusarnapi_getTerminalNamesAndAttributesForDevice",
       "getTerminalNamesAndAttributesForDevice",
       list('\x0c', kCount) + repeated(map('\x0b', 0), kCount) + kStop},
      {"terminal attribute names declared as i32",
       "zusarnapi_getTerminalNamesAndAttributesForDevice", "getTerminalNamesAndAttributesForDevice",
       list('\x0d', 1) + map('\x08', kCount) + repeated(kEmptyString + kStop, kCount) + kStop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sent for whatever call follows the handshake, which is enough because each session makes
    // just one.
    const std::string reply = replyFrame(c.method, c.result);
    RawFramedPeer peer(zusarn_test::uniqueName("zusarnapi-mistyped"),
                       handshakeThen([reply](const std::string&, size_t) {
                         return RawFramedPeer::Answer{reply};
                       }));
    peer.setIdleLimit(kIdleLimit);
    OwnedStatus connectStatus;
    Session session = connectTo(peer.socketPath(), false, &connectStatus);
    ASSERT_TRUE(session) << zuerr_testing::payloadOf(connectStatus);
    OwnedStatus status;
    EXPECT_TRUE(operationNamed(c.operation).runReturnsNeutral(session.get(), &status));
    EXPECT_EQ(status.code, -52024);
    // Without the check on declared types another refusal could give the same code, so the text
    // has to name this one.
    EXPECT_NE(zuerr_testing::payloadOf(status).find("Container declares elements of type"),
              std::string::npos)
        << zuerr_testing::payloadOf(status);
  }
}

TEST(MalformedReplies, RepliesDecodingToManyTimesTheirFrameFailBeforeTheirValuesExist) {
  // Each is of the result's own types; the refused ones would hold 72 and 25
  // times their bytes, the accepted one as its bytes ask.
  constexpr uint32_t kCount = 1 << 16;
  const std::string kStop(1, '\0');
  auto list = [](char elementType, uint32_t count) {
    return std::string("\x0f\x00\x00", 3) + std::string(1, elementType) + bigEndian32(count);
  };
  // Here the key type is the right one, 0x0b for a string, so the check on declared types passes
  // and the memory budget has to refuse the reply.
  auto map = [](uint32_t count) { return std::string("\x0b\x0c", 2) + bigEndian32(count); };
  // 262144 distinct names, from "Dev0" at 8 bytes with its length to "Dev262143" at 13.
  std::string names;
  for (uint32_t i = 0; i < 4 * kCount; ++i) {
    const std::string name = "Dev" + std::to_string(i);
    names += bigEndian32(static_cast<uint32_t>(name.size())) + name;
  }
  // The refused rows are small on the wire: 65536 devices of 1 byte each, and 65536 attributes of
  // 5 bytes, or 327680 in all. At 72 and 25 times that, they would decode to about 4.7 and 8.2
  // million bytes.
  const struct {
    const char* name;
    const char* operation;
    const char* method;
    std::string result;
    // The accepted row holds four times as many elements as either refused one, so a budget that
    // merely capped the count would fail here.
    bool accepted;
  } cases[] = {
      {"devices that are each an end byte", "zusarnapi_getRouteInfo", "getRouteInfo",
       list('\x0c', kCount) + repeated(kStop, kCount) + kStop, false},
      {"attributes that are each an empty name and an end byte",
       "zusarnapi_getTerminalNamesAndAttributesForDevice", "getTerminalNamesAndAttributesForDevice",
       list('\x0d', 1) + map(kCount) + repeated(std::string(4, '\0') + kStop, kCount) + kStop,
       false},
      {"a quarter of a million device names", "zusarnapi_getRoutableDevices", "getRoutableDevices",
       list('\x0b', 4 * kCount) + names + kStop, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = replyFrame(c.method, c.result);
    RawFramedPeer peer(zusarn_test::uniqueName("zusarnapi-inflating"),
                       handshakeThen([reply](const std::string&, size_t) {
                         return RawFramedPeer::Answer{reply};
                       }));
    peer.setIdleLimit(kIdleLimit);
    OwnedStatus connectStatus;
    Session session = connectTo(peer.socketPath(), false, &connectStatus);
    ASSERT_TRUE(session) << zuerr_testing::payloadOf(connectStatus);
    OwnedStatus status;
    const bool neutral = operationNamed(c.operation).runReturnsNeutral(session.get(), &status);
    if (c.accepted) {
      EXPECT_FALSE(neutral);
      EXPECT_EQ(status.code, 0) << zuerr_testing::payloadOf(status);
      // The checks below are for refused replies only.
      continue;
    }
    EXPECT_TRUE(neutral);
    EXPECT_EQ(status.code, -52024);
    EXPECT_NE(zuerr_testing::payloadOf(status).find("Decoded values would pass the memory budget"),
              std::string::npos)
        << zuerr_testing::payloadOf(status);
  }
}

TEST(MalformedReplies, BytesAfterAReplyInItsFrameAreDropped) {
  // The first reply's frame also holds a whole second reply, which the next
  // call must not take for its own.
  const std::string stale = replyFrame("getSystemChangeNumber", i32Result(99)).substr(4);
  // Both replies lose their own 4-byte length, and frameOf puts them under a single new one, so
  // the second lies inside the first one's frame.
  const std::string first =
      frameOf(replyFrame("getSystemChangeNumber", i32Result(1)).substr(4) + stale);
  RawFramedPeer peer(zusarn_test::uniqueName("zusarnapi-trailing"),
                     handshakeThen([first](const std::string& method, size_t call) {
                       if (call == 0) return RawFramedPeer::Answer{first};
                       return RawFramedPeer::Answer{replyFrame(method, i32Result(2))};
                     }));
  OwnedStatus status;
  Session session = connectTo(peer.socketPath(), false, &status);
  ASSERT_TRUE(session);
  EXPECT_EQ(zusarnapi_getSystemChangeNumber(session.get(), &status), 1);
  // The leftover reply names the right method and is well formed, so nothing in it would be
  // refused: a client that kept it would return 99 here instead of 2.
  EXPECT_EQ(zusarnapi_getSystemChangeNumber(session.get(), &status), 2);
  EXPECT_EQ(status.code, 0);
}

TEST(MalformedReplies, ASequenceIdOtherThanZeroIsAccepted) {
  RawFramedPeer peer(zusarn_test::uniqueName("zusarnapi-seqid"),
                     handshakeThen([](const std::string& method, size_t) {
                       // The last two arguments are the message type, 2 for a reply, and the
                       // sequence id, 5.
                       return RawFramedPeer::Answer{replyFrame(method, i32Result(6), 2, 5)};
                     }));
  OwnedStatus status;
  Session session = connectTo(peer.socketPath(), false, &status);
  ASSERT_TRUE(session);
  EXPECT_EQ(zusarnapi_getSystemChangeNumber(session.get(), &status), 6);
  EXPECT_EQ(status.code, 0);
}

TEST(MalformedReplies, RepliesAboveTheRpcLibraryDefaultLimitsWork) {
  // Larger than the RPC library's default frame limit of 16384000 bytes.
  const std::string big(17 * 1000 * 1000, 'n');
  const std::string reply = replyFrame("getRoutableDevices", stringListResult({big, "x"}));
  RawFramedPeer peer(
      zusarn_test::uniqueName("zusarnapi-big"),
      handshakeThen([reply](const std::string&, size_t) { return RawFramedPeer::Answer{reply}; }));
  OwnedStatus status;
  Session session = connectTo(peer.socketPath(), false, &status);
  ASSERT_TRUE(session);
  char** names = zusarnapi_getRoutableDevices(session.get(), &status);
  ASSERT_NE(names, nullptr) << zuerr_testing::payloadOf(status);
  // The size is measured up to the first NUL, so it also shows that the copy has no zero byte
  // within the name.
  EXPECT_EQ(std::string(names[0]).size(), big.size());
  // A short name after the big one shows that reading went on at the right byte.
  EXPECT_STREQ(names[1], "x");
  EXPECT_EQ(names[2], nullptr);
  zusarnapi_destroyStringArray(names);
}

TEST(MalformedReplies, WritingToADaemonThatWentAwayRaisesNoSignal) {
  // The default disposition: a SIGPIPE would end this test's process.
  struct sigaction defaultAction {};
  // Set explicitly, because a process that had inherited an ignored SIGPIPE would pass without
  // proving anything.
  defaultAction.sa_handler = SIG_DFL;
  struct sigaction saved {};
  sigaction(SIGPIPE, &defaultAction, &saved);
  // Answers the handshake and closes at once, which handshakeThen can't do as it leaves the
  // connection open.
  RawFramedPeer peer(zusarn_test::uniqueName("zusarnapi-gone"), [](const std::string&, size_t) {
    return RawFramedPeer::Answer{replyFrame("version", emptyResult()), true};
  });
  OwnedStatus status;
  Session session = connectTo(peer.socketPath(), false, &status);
  ASSERT_TRUE(session);
  // The close has to have happened before the first call, or its write could still reach an open
  // socket and the case would not be tested.
  ASSERT_TRUE(zusarn_test::waitUntil([&peer] { return peer.closedConnections() == 1; },
                                     std::chrono::seconds(20)));
  // The later rounds use a session whose connection has already failed, and they must report the
  // same code rather than crash or raise the signal.
  for (int call = 0; call < 3; ++call) {
    OwnedStatus callStatus;
    zusarnapi_reserveRoute(session.get(), 1, &callStatus);
    EXPECT_EQ(callStatus.code, -52024);
  }
  // Puts back the earlier disposition, so that other tests in this process keep theirs.
  sigaction(SIGPIPE, &saved, nullptr);
}

}  // namespace
}  // namespace zusarn_client_test
