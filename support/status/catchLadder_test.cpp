/*
 * Runs functions that throw through the ladder's entry points and compares the resulting code and
 * JSON text exactly. The table of cases is used twice: the plain ladder runs it against an empty,
 * a warning and an error status, and the variant that catches everything runs it against an empty
 * one. The location constants feed both the calls and the expected strings, so they have to change
 * together. The other tests cover what the table can't show: no active exception, no exception
 * thrown, types outside the ladder, and a payload that must survive.
 */
#include "status/catchLadder.h"

#include <gtest/gtest.h>

#include <thrift/TApplicationException.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TTransportException.h>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "APIv1_types.h"
#include "status/exception.h"
#include "status/tests/statusChecks.h"

using zuerr::SourceLocation;
using zuerr_testing::OwnedStatus;
using zuerr_testing::payloadOf;

namespace {

const SourceLocation kWhere{"ladderUnit", 77, "zusarn"};
const std::string kLocation = "\"file\":\"ladderUnit\",\"line\":77,\"component\":\"zusarn\"";
// Left without its closing brace: each case appends its own member and then the brace, as in
// kCommunications + ",\"Thrift::TApplicationException\":\"app text\"}".
const std::string kCommunications =
    "{\"error_constant\":\"nZUORSAS100::tStatus::kCommunicationsFault\"," + kLocation;

zusarn::ThriftStatus thriftStatus(int32_t code, const std::string& description) {
  zusarn::ThriftStatus e;
  e.__set_code(code);
  e.__set_description(description);
  return e;
}

// As the daemon's command exceptions are.
struct DerivedThriftStatus : virtual zusarn::ThriftStatus {
  // Assigns the inherited fields directly, where thriftStatus() goes through the generated
  // setters; the table expects both to convert. The thrown type differs from ThriftStatus, so only
  // a handler that accepts the base can match it.
  DerivedThriftStatus() {
    code = -89129;
    description = "{\"derived\":1}";
  }
};

zuerr::Exception statusException() {
  zuerr::Exception e;
  zuerr_setCode(e.status(), -89110);
  zuerr_setJson(e.status(), "{\"error_constant\":\"zusarn::kErrorBadParam\"}");
  return e;
}

struct LadderCase {
  const char* name;
  // Builds a new exception on each call. Cases run several times, and a zuerr::Exception gives its
  // payload away when it is copied, so one shared object would not do.
  std::function<void()> raise;
  int32_t code;  // when the boundary status was empty or held a warning
  std::string payload;
};

// Must stay below kLocation and kCommunications: these are initialised at run time in order of
// definition, and the expected texts are built from them. Several kinds here also derive from
// std::exception, yet expect a code other than the general -52003, so the specific kinds have to
// be recognised first. bad_alloc gets -52000 and a payload with the location alone, without an
// error_constant.
const LadderCase kCases[] = {
    {"ThriftStatus", [] { throw thriftStatus(-89129, "{\"error_constant\":\"daemon's\"}"); },
     -89129, "{\"error_constant\":\"daemon's\"}"},
    {"derived ThriftStatus", [] { throw DerivedThriftStatus(); }, -89129, "{\"derived\":1}"},
    {"TApplicationException",
     [] {
       throw apache::thrift::TApplicationException(
           apache::thrift::TApplicationException::UNKNOWN_METHOD, "app text");
     },
     -52024, kCommunications + ",\"Thrift::TApplicationException\":\"app text\"}"},
    {"TTransportException",
     [] {
       // The quotes in the message must arrive escaped, or the payload would stop being valid
       // JSON.
       throw apache::thrift::transport::TTransportException(
           apache::thrift::transport::TTransportException::NOT_OPEN, "no \"socket\"");
     },
     -52024, kCommunications + ",\"Thrift::TTransportException\":\"no \\\"socket\\\"\"}"},
    {"TProtocolException",
     [] {
       // The tab is one control character here and the two characters \t in the expected payload.
       throw apache::thrift::protocol::TProtocolException(
           apache::thrift::protocol::TProtocolException::INVALID_DATA, "bad\tdata");
     },
     -52024, kCommunications + ",\"Thrift::TProtocolException\":\"bad\\tdata\"}"},
    {"zuerr::Exception", [] { throw statusException(); }, -89110,
     "{\"error_constant\":\"zusarn::kErrorBadParam\"}"},
    {"bad_alloc", [] { throw std::bad_alloc(); }, -52000, "{" + kLocation + "}"},
    {"runtime_error", [] { throw std::runtime_error("boom\n"); }, -52003,
     "{\"error_constant\":\"nZUORSAS100::tStatus::kSoftwareFault\"," + kLocation +
         ",\"std_exception_what\":\"boom\\n\"}"},
};

TEST(CatchLadder, EachKindIntoEmptyWarningAndErrorStatus) {
  for (const LadderCase& c : kCases) {
    SCOPED_TRACE(c.name);
    {
      OwnedStatus empty;
      zuerr::runWithCatchLadder(&empty, kWhere, c.raise);
      EXPECT_EQ(empty.code, c.code);
      EXPECT_EQ(payloadOf(empty), c.payload);
    }
    {
      // A warning gives way completely: code 5 is replaced, and its member must not be merged into
      // the new payload.
      OwnedStatus warning(5, "{\"warning\":1}");
      zuerr::runWithCatchLadder(&warning, kWhere, c.raise);
      EXPECT_EQ(warning.code, c.code);
      EXPECT_EQ(payloadOf(warning), c.payload) << "the warning's members are gone";
    }
    {
      // The first error wins. The bad_alloc case raises this same code, -52000, so there only the
      // payload check can tell whether the status was overwritten.
      OwnedStatus error(-52000, "{\"first\":1}");
      zuerr::runWithCatchLadder(&error, kWhere, c.raise);
      EXPECT_EQ(error.code, -52000);
      EXPECT_EQ(payloadOf(error), "{\"first\":1}");
    }
  }
}

// An empty description still replaces the warning's payload, with "{}" rather than null or empty
// text, so that members can be added afterwards.
TEST(CatchLadder, ThriftStatusWithoutDescriptionLeavesAnAppendablePayload) {
  OwnedStatus status(5, "{\"warning\":1}");
  zuerr::runWithCatchLadder(&status, kWhere, [] { throw thriftStatus(-89130, ""); });
  EXPECT_EQ(status.code, -89130);
  EXPECT_EQ(payloadOf(status), "{}");
}

// With no exception being handled, the call has to return early: a bare rethrow would end the
// process through std::terminate.
TEST(CatchLadder, OutsideACatchBlockDoesNothing) {
  OwnedStatus status;
  zuerr::applyCatchLadder(&status, kWhere);
  EXPECT_EQ(status.code, 0);
}

// std::out_of_range reaches std::exception by way of std::logic_error, so it counts as a software
// fault like the table's runtime_error.
TEST(CatchLadder, ApplyInsideACatchBlock) {
  OwnedStatus status;
  try {
    throw std::out_of_range("index");
  } catch (...) {
    zuerr::applyCatchLadder(&status, kWhere);
  }
  EXPECT_EQ(status.code, -52003);
}

TEST(CatchLadder, NoExceptionLeavesTheStatus) {
  OwnedStatus status(5, "{\"w\":1}");
  zuerr::runWithCatchLadder(&status, kWhere, [] {});
  EXPECT_EQ(status.code, 5);
  EXPECT_EQ(payloadOf(status), "{\"w\":1}");
}

// Has no base class, so a handler for std::exception can't match it.
struct NotAStdException {};

TEST(CatchLadder, OtherExceptionsPropagateUntouched) {
  OwnedStatus status;
  EXPECT_THROW(zuerr::runWithCatchLadder(&status, kWhere, [] { throw NotAStdException(); }),
               NotAStdException);
  EXPECT_THROW(zuerr::runWithCatchLadder(&status, kWhere, [] { throw 42; }), int);
  EXPECT_EQ(status.code, 0);
  // A null payload shows that nothing was written before the exception went on its way.
  EXPECT_EQ(status.json, nullptr);
}

// A C boundary lets nothing pass: what the ladder does not catch becomes a
// software fault at the boundary's own location; the rest is the ladder's.
TEST(CatchLadder, ToAllTurnsEveryOtherExceptionIntoASoftwareFault) {
  // Differs from kWhere in file and line, so a payload reveals which of the two locations was
  // used.
  const SourceLocation other{"otherUnit", 96, "zusarn"};
  const zuerr::ErrorDetails details =
      zuerr::ErrorDetails::debug(zuerr::members::kZusarnDebug, "unknown exception");
  auto convert = [&](zuerr::Status* status, const std::function<void()>& raise) {
    try {
      raise();
    } catch (...) {
      // Works on the exception currently being handled, so it has to be called from inside the
      // handler.
      zuerr::applyCatchLadderToAll(status, kWhere, other, details);
    }
  };
  for (const LadderCase& c : kCases) {
    SCOPED_TRACE(c.name);
    OwnedStatus status;
    convert(&status, c.raise);
    EXPECT_EQ(status.code, c.code);
    EXPECT_EQ(payloadOf(status), c.payload);
  }
  OwnedStatus status;
  convert(&status, [] { throw NotAStdException(); });
  EXPECT_EQ(status.code, -52003);
  EXPECT_EQ(
      payloadOf(status),
      "{\"error_constant\":\"nZUORSAS100::tStatus::kSoftwareFault\",\"file\":\"otherUnit\","
      "\"line\":96,\"component\":\"zusarn\",\"zusarn_debug\":{\"msg\":\"unknown exception\"}}");
  // The first error also wins over an exception that only the catch-all handles: -1 stays, not
  // -52003.
  OwnedStatus failed(-1, "{\"first\":1}");
  convert(&failed, [] { throw 42; });
  EXPECT_EQ(failed.code, -1);
  EXPECT_EQ(payloadOf(failed), "{\"first\":1}");
}

TEST(CatchLadder, BoundaryMayNameItsOwnCommunicationsFault) {
  // Takes the place of -52024 and its constant for Thrift failures; the location and the member
  // named after the exception type are still written.
  const zuerr::CommunicationsFault unreachable{-89168,
                                               "zusarn::errors::kErrorSarnServiceNotAvailable"};
  OwnedStatus status;
  zuerr::runWithCatchLadder(&status, SourceLocation{"api", 9, "zusarnapi"}, unreachable, [] {
    throw apache::thrift::transport::TTransportException(
        apache::thrift::transport::TTransportException::NOT_OPEN, "refused");
  });
  EXPECT_EQ(status.code, -89168);
  EXPECT_EQ(
      payloadOf(status),
      "{\"error_constant\":\"zusarn::errors::kErrorSarnServiceNotAvailable\",\"file\":\"api\","
      "\"line\":9,\"component\":\"zusarnapi\",\"Thrift::TTransportException\":\"refused\"}");

  // A failure that isn't a communications one ignores the boundary's own fault and keeps the usual
  // -52003.
  OwnedStatus other;
  zuerr::runWithCatchLadder(&other, kWhere, unreachable,
                            [] { throw std::runtime_error("not an RPC failure"); });
  EXPECT_EQ(other.code, -52003);
}

TEST(CatchLadder, ExceptionKeepsItsPayloadWhenTheBoundaryAlreadyFailed) {
  OwnedStatus status(-1, "{\"first\":1}");
  try {
    throw statusException();
  } catch (...) {
    zuerr::applyCatchLadder(&status, kWhere);
    try {
      // Rethrows the same exception object, so what() shows whether the ladder took its payload
      // even though the status had no use for it.
      throw;
    } catch (const zuerr::ExceptionBase& e) {
      EXPECT_STREQ(e.what(), "{\"error_constant\":\"zusarn::kErrorBadParam\"}");
    }
  }
}

}  // namespace
