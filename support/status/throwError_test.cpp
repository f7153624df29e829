/*
 * Checks how an error is written into a status as a code plus a JSON payload, and how it travels
 * on as an exception. The setError tests compare exact payload text, the severity rule and buffer
 * growth. The throwError test takes setError's result as its expected value, so it leans on those
 * tests for the payload's content. The last test hands a filled status to throwStatus and looks at
 * which side holds the JSON afterwards.
 */
#include "status/throwError.h"

#include <gtest/gtest.h>

#include <string>

#include "status/exception.h"
#include "status/tests/statusChecks.h"

namespace {

using zuerr::ErrorDetails;
using zuerr_testing::holdsValidBuffer;
using zuerr_testing::OwnedStatus;
using zuerr_testing::payloadOf;

constexpr zuerr::Unit kUnit{"lua-c/unit", "zusarn"};
// The quote inside has to come out escaped, or it would end the JSON string early.
const std::string kDevice = "//lib/libra.so(Dev\"1)";
// Goes through raw(), which adds no quotes or escapes, so the text must already be valid JSON.
const std::string kRawObject = "{\"a\":[1,2]}";
// Details keep pointers to their texts: the table needs texts that outlive it.
const std::string kRawNumber = "-5";

TEST(SetError, WritesConstantLocationAndDetailsInOrder) {
  struct Case {
    const char* name;
    zuerr::ErrorCode error;
    ErrorDetails details;
    const char* payload;
  };
  // 4294967295 is the largest 32-bit unsigned value and would print as -1 if it passed through a
  // signed 32-bit number. The caller never closes the object that debug() opens, yet the expected
  // text ends in "}}". The last case adds nine members and expects m1 to m8; its null constant
  // name leaves out error_constant.
  const Case cases[] = {
      {"location only", zuerr::errors::kOutOfMemory, ErrorDetails(),
       R"p({"file":"lua-c/unit","line":42,"component":"zusarn"})p"},
      {"constant", zuerr::errors::kErrorInvalidTicket, ErrorDetails(),
       R"p({"error_constant":"zusarn::kErrorInvalidTicket","file":"lua-c/unit","line":42,)p"
       R"p("component":"zusarn"})p"},
      {"debug object with every kind of member", zuerr::errors::kErrorDevAbsentOrUnavailable,
       ErrorDetails::debug(zuerr::members::kZusarnDebug, "Device being reset")
           .text("requestedDeviceId", kDevice)
           .text("none", static_cast<const char*>(nullptr))
           .raw("json", kRawObject)
           .number("hresultCode", -2147024882)
           .unsignedNumber("raVersion", 4294967295u),
       R"p({"error_constant":"zusarn::errors::kErrorDevAbsentOrUnavailable","file":"lua-c/unit",)p"
       R"p("line":42,"component":"zusarn","zusarn_debug":{"msg":"Device being reset",)p"
       R"p("requestedDeviceId":"//lib/libra.so(Dev\"1)","none":null,"json":{"a":[1,2]},)p"
       R"p("hresultCode":-2147024882,"raVersion":4294967295}})p"},
      {"members after a closed object", zuerr::errors::kSoftwareFault,
       ErrorDetails()
           .text("sarn_debug", "Failed")
           .open("inner")
           .number("n", 1)
           .close()
           .raw("sarn_hr", kRawNumber),
       R"p({"error_constant":"nZUORSAS100::tStatus::kSoftwareFault","file":"lua-c/unit",)p"
       R"p("line":42,"component":"zusarn","sarn_debug":"Failed","inner":{"n":1},"sarn_hr":-5})p"},
      {"members beyond the limit are dropped", zuerr::ErrorCode{-1, nullptr},
       ErrorDetails()
           .number("m1", 1)
           .number("m2", 2)
           .number("m3", 3)
           .number("m4", 4)
           .number("m5", 5)
           .number("m6", 6)
           .number("m7", 7)
           .number("m8", 8)
           .number("m9", 9),
       R"p({"file":"lua-c/unit","line":42,"component":"zusarn","m1":1,"m2":2,"m3":3,"m4":4,)p"
       R"p("m5":5,"m6":6,"m7":7,"m8":8})p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OwnedStatus status;
    EXPECT_TRUE(zuerr::setError(&status, c.error, kUnit.at(42), c.details));
    EXPECT_EQ(status.code, c.error.code);
    EXPECT_EQ(payloadOf(status), c.payload);
    EXPECT_TRUE(holdsValidBuffer(status));
  }
}

TEST(SetError, KeepsToTheSeverityRule) {
  struct Case {
    const char* name;
    int32_t before;
    const char* payloadBefore;
    int32_t code;
    bool set;
    const char* payloadAfter;
  };
  // A negative code already present keeps its payload too, a positive one is replaced together
  // with its payload, and a new code of 0 counts as nothing to set.
  const Case cases[] = {
      {"an error stays", -52000, "{\"first\":1}", -89110, false, "{\"first\":1}"},
      {"a warning gives way", 5, "{\"warning\":1}", -89110, true,
       R"p({"error_constant":"c","file":"lua-c/unit","line":7,"component":"zusarn"})p"},
      {"success sets nothing", 0, nullptr, 0, false, zuerr_testing::kNoPayload},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OwnedStatus status(c.before, c.payloadBefore);
    EXPECT_EQ(zuerr::setError(&status, c.code, "c", kUnit.at(7)), c.set);
    EXPECT_EQ(status.code, c.set ? c.code : c.before);
    EXPECT_EQ(payloadOf(status), c.payloadAfter);
  }
}

TEST(SetError, AnOutgrownBufferGrowsAndKeepsEveryMember) {
  const std::string longText(3000, 'x');
  OwnedStatus status;
  zuerr::setError(&status, zuerr::errors::kSoftwareFault, kUnit.at(1),
                  ErrorDetails::debug(zuerr::members::kZusarnDebug, "long").text("text", longText));
  EXPECT_EQ(status.capacity, 4096u);
  EXPECT_TRUE(holdsValidBuffer(status));
  // The closing braces are part of the searched text, so a payload cut off at its end, or an
  // object left open, fails here.
  EXPECT_NE(payloadOf(status).find("\"text\":\"" + longText + "\"}}"), std::string::npos);
}

TEST(ThrowError, ThrowsWhatSetErrorWrites) {
  OwnedStatus expected;
  zuerr::setError(
      &expected, zuerr::errors::kErrorInvalidTerm, kUnit.at(55),
      ErrorDetails::debug(zuerr::members::kZusarnDebug, "Terminal not found").text("uri", kDevice));
  try {
    zuerr::throwError(zuerr::errors::kErrorInvalidTerm, kUnit.at(55),
                      ErrorDetails::debug(zuerr::members::kZusarnDebug, "Terminal not found")
                          .text("uri", kDevice));
  } catch (const zuerr::Exception& error) {
    EXPECT_EQ(error.status()->code, -89129);
    EXPECT_EQ(payloadOf(*error.status()), payloadOf(expected));
    // Leaves the test on the expected exception; only a call that threw nothing reaches FAIL
    // below.
    return;
  }
  FAIL() << "nothing thrown";
}

// Behaves like the default function but has another address, which is all that sets the two cases
// apart.
bool otherReallocate(zuerr::Status* status, uint32_t newCapacity) {
  return zuerr_defaultReallocate(status, newCapacity);
}

TEST(ThrowStatus, PassesTheCodeAndPayloadOnAndMovesABufferOfTheDefaultAllocator) {
  struct Case {
    const char* name;
    bool defaultAllocator;
  };
  for (const Case& c : {Case{"default allocator", true}, Case{"another allocator", false}}) {
    SCOPED_TRACE(c.name);
    OwnedStatus adaptor;
    if (!c.defaultAllocator) adaptor.reallocate = otherReallocate;
    zuerr_setCode(&adaptor, -4711);
    zuerr_setJson(&adaptor, "{\"what\":\"adaptor\"}");
    try {
      zuerr::throwStatus(&adaptor);
    } catch (const zuerr::Exception& error) {
      EXPECT_EQ(error.status()->code, -4711);
      EXPECT_STREQ(error.what(), "{\"what\":\"adaptor\"}");
      EXPECT_EQ(adaptor.code, -4711);
      // With the default allocator the buffer moves into the exception and the adaptor's json
      // becomes null. With another allocator the adaptor keeps its buffer, while the exception
      // still carries the same text.
      EXPECT_EQ(adaptor.json == nullptr, c.defaultAllocator);
      // Skips the failure below. ADD_FAILURE, unlike FAIL, does not return, so the second
      // allocator is tried even if the first case fails.
      continue;
    }
    ADD_FAILURE() << "nothing thrown";
  }
}

}  // namespace
