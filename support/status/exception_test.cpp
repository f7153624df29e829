/*
 * Checks how a status travels inside exceptions and when the two guards throw. Payload moves are
 * proved by comparing buffer addresses, not just text. Guard tests put the guard inside a try
 * block, because its destructor does the throwing when that block ends; reaching the FAIL after
 * the handlers means nothing was thrown. Platform cases go through platformFailure(), which
 * returns the payload and reports the narrowed code separately.
 */
#include "status/exception.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "status/tests/statusChecks.h"

using zuerr::Exception;
using zuerr::ExceptionBase;
using zuerr::PlatformStatusGuard;
using zuerr::StatusGuard;
using zuerr_testing::payloadOf;

namespace {

static_assert(std::is_base_of<ExceptionBase, Exception>::value, "");
static_assert(std::is_base_of<std::exception, Exception>::value, "");

Exception makeException(int32_t code, const char* text) {
  Exception e;
  zuerr_setCode(e.status(), code);
  zuerr_setJson(e.status(), text);
  return e;
}

TEST(Exception, CopyMovesThePayload) {
  Exception original = makeException(-5, "{\"a\":1}");
  const char* buffer = original.status()->json;
  // Copying from a const reference shows that even a const source gives up its buffer.
  const Exception& constRef = original;
  Exception copy(constRef);
  EXPECT_EQ(copy.status()->json, buffer);
  EXPECT_STREQ(copy.what(), "{\"a\":1}");
  EXPECT_EQ(copy.status()->code, -5);
  EXPECT_STREQ(original.what(), "");
  EXPECT_EQ(original.status()->code, -5) << "the source keeps its code";
}

TEST(Exception, WhatIsThePayloadThroughEveryBase) {
  Exception e = makeException(-5, "{\"b\":2}");
  // The two bases are unrelated and each has its own virtual what(), so both routes are checked.
  const std::exception& asStd = e;
  const ExceptionBase& asBase = e;
  EXPECT_STREQ(asStd.what(), "{\"b\":2}");
  EXPECT_STREQ(asBase.what(), "{\"b\":2}");
  EXPECT_STREQ(Exception().what(), "");
}

TEST(Exception, ThrownPayloadReachesTheCatchSite) {
  try {
    throw makeException(-52005, "{\"thrown\":true}");
  } catch (const ExceptionBase& e) {
    EXPECT_EQ(e.status()->code, -52005);
    EXPECT_STREQ(e.what(), "{\"thrown\":true}");
    return;
  }
  FAIL() << "not caught as ExceptionBase";
}

// ---- StatusGuard ----------------------------------------------------------------

TEST(StatusGuard, SuccessAndWarningAreDiscarded) {
  for (int32_t code : {0, 5}) {
    SCOPED_TRACE(code);
    // The guard's scope lies inside the macro's block, so its destructor runs where a throw would
    // be noticed.
    EXPECT_NO_THROW({
      StatusGuard guard;
      zuerr_setCode(&guard, code);
      zuerr::StatusJsonBuilder(&guard).addString("warning", "dropped");
    });
  }
}

TEST(StatusGuard, ErrorThrowsWithThePayloadMoved) {
  // Declared outside the try block because the guard is already destroyed when the handler
  // compares addresses.
  const char* buffer = nullptr;
  try {
    StatusGuard guard;
    zuerr_setCode(&guard, -52005);
    zuerr::StatusJsonBuilder(&guard).addString("error_constant", "zuorsaerr_invalidParameter");
    buffer = guard.json;
  } catch (const Exception& e) {
    EXPECT_EQ(e.status()->code, -52005);
    EXPECT_STREQ(e.what(), "{\"error_constant\":\"zuorsaerr_invalidParameter\"}");
    EXPECT_EQ(e.status()->json, buffer) << "moved, not copied";
    return;
  }
  FAIL() << "no exception";
}

TEST(StatusGuard, ErrorWithoutPayloadThrowsTheCode) {
  try {
    StatusGuard guard;
    zuerr_setCode(&guard, -1);
  } catch (const Exception& e) {
    EXPECT_EQ(e.status()->code, -1);
    EXPECT_STREQ(e.what(), "");
    return;
  }
  FAIL() << "no exception";
}

// The guard holds an error of its own, -3, while "first" unwinds past it. A second exception
// leaving a destructor at that moment would end the process.
TEST(StatusGuard, PropagatingExceptionWins) {
  try {
    StatusGuard guard;
    zuerr_setCode(&guard, -3);
    zuerr::StatusJsonBuilder(&guard).addString("lost", "yes");
    throw std::runtime_error("first");
  } catch (const Exception&) {
    FAIL() << "the guard threw during unwinding";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "first");
  }
}

// A guard that lives entirely inside a destructor run by unwinding still
// throws into its own try block.
struct GuardedCleanup {
  // Destructors are noexcept by default, so the guard's exception has to be caught in here; it may
  // not leave.
  ~GuardedCleanup() {
    try {
      StatusGuard guard;
      zuerr_setCode(&guard, -7);
    } catch (const Exception& e) {
      innerCode = e.status()->code;
    }
  }
  static int32_t innerCode;
};
int32_t GuardedCleanup::innerCode = 0;

// The guard is built and destroyed with one exception already in flight. The count doesn't rise
// during its life, so it throws, and -7 reaches the inner handler.
TEST(StatusGuard, GuardCreatedDuringUnwindingStillThrows) {
  // The field is static, so it is reset in case the test runs more than once in a process.
  GuardedCleanup::innerCode = 0;
  EXPECT_THROW(
      {
        GuardedCleanup cleanup;
        throw std::runtime_error("outer");
      },
      std::runtime_error);
  EXPECT_EQ(GuardedCleanup::innerCode, -7);
}

// ---- PlatformStatusGuard ------------------------------------------------------------

std::string platformFailure(int64_t code, const char* component, const char* file, uint64_t line,
                            uint64_t structSize, int32_t* thrownCode) {
  try {
    PlatformStatusGuard guard;
    // Confirms the full record size before the next line replaces it with the case's own.
    EXPECT_EQ(guard.structSize, 216u);
    guard.structSize = structSize;
    guard.setCode(code, component, file, line);
  } catch (const Exception& e) {
    *thrownCode = e.status()->code;
    return payloadOf(*e.status());
  }
  return "<no throw>";
}

// A missing file also drops the line, since a line number alone locates nothing, whereas a missing
// component drops only itself. The line is cut to 32 bits: 0x100000007 comes out as 7. A record
// size of 24 leaves no payload even though a location was passed.
TEST(PlatformStatusGuard, ErrorThrowsWithTheRecordsLocation) {
  const struct {
    const char* component;
    const char* file;
    uint64_t line;
    uint64_t structSize;
    const char* payload;
  } cases[] = {
      {"zusarn", "synchronization", 655, 216,
       "{\"file\":\"synchronization\",\"line\":655,\"component\":\"zusarn\"}"},
      {nullptr, "synchronization", 655, 216, "{\"file\":\"synchronization\",\"line\":655}"},
      {"zusarn", nullptr, 655, 216, "{\"component\":\"zusarn\"}"},
      {"zusarn", "thread", 0x100000007ull, 216,
       "{\"file\":\"thread\",\"line\":7,\"component\":\"zusarn\"}"},
      {nullptr, nullptr, 1, 216, zuerr_testing::kNoPayload},
      {"zusarn", "synchronization", 655, 24, zuerr_testing::kNoPayload},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    int32_t thrown = 0;
    EXPECT_EQ(platformFailure(-52003, c.component, c.file, c.line, c.structSize, &thrown),
              c.payload);
    EXPECT_EQ(thrown, -52003);
  }
}

// The wide values are those that truncation would disguise: INT32_MIN - 1 would become INT32_MAX,
// a warning; -0x100000000 would become 0, a success; and -0x100000001 would become -1, a different
// error. Each must give -52003, while INT32_MIN itself still fits and is kept.
TEST(PlatformStatusGuard, NarrowedCodeStaysAnError) {
  const struct {
    int64_t code;
    int32_t thrown;
  } cases[] = {
      {-1, -1},
      {INT32_MIN, INT32_MIN},
      {int64_t{INT32_MIN} - 1, -52003},
      {-0x100000000ll, -52003},
      {-0x100000001ll, -52003},
      {INT64_MIN, -52003},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    int32_t thrown = 0;
    platformFailure(c.code, nullptr, nullptr, 0, 216, &thrown);
    EXPECT_EQ(thrown, c.thrown);
  }
  EXPECT_EQ(zuerr::narrowPlatformCode(0x100000000ll), INT32_MAX) << "a wide warning stays one";
}

TEST(PlatformStatusGuard, SuccessAndWarningsDoNotThrow) {
  // 0x100000000 has zero in its low 32 bits and INT64_MAX has all of them set, so the sign has to
  // be judged on the full 64-bit code.
  for (int64_t code : {int64_t{0}, int64_t{3}, int64_t{0x100000000ll}, INT64_MAX}) {
    int32_t thrown = 0;
    EXPECT_EQ(platformFailure(code, "zusarn", "f", 1, 216, &thrown), "<no throw>") << code;
  }
}

TEST(PlatformStatusGuard, UnterminatedFieldsAreReadWithinTheRecord) {
  try {
    PlatformStatusGuard guard;
    guard.code = -2;
    // Fills the field to its last byte with no terminator. The payload must hold exactly 101 and
    // 10 characters, so reading on into the neighbouring field would show up as extra text.
    std::memset(guard.file, 'f', sizeof guard.file);
    std::memset(guard.component, 'c', sizeof guard.component);
    guard.line = 1;
  } catch (const Exception& e) {
    EXPECT_EQ(payloadOf(*e.status()), "{\"file\":\"" + std::string(101, 'f') +
                                          "\",\"line\":1,\"component\":\"" + std::string(10, 'c') +
                                          "\"}");
    return;
  }
  FAIL() << "no exception";
}

// The record holds a real error, yet the logic_error already on its way out must be the one that
// arrives.
TEST(PlatformStatusGuard, LeftAloneWhileUnwinding) {
  EXPECT_THROW(
      {
        PlatformStatusGuard guard;
        guard.setCode(-52003, "zusarn", "synchronization", 655);
        throw std::logic_error("first");
      },
      std::logic_error);
}

// A set-up failure that a platform primitive reported leaves as the guard
// would throw it; anything else is not a failure.
TEST(PlatformStatusGuard, AFailedRecordIsThrownAsTheGuardThrowsIt) {
  nZUORSAS100::tStatus failed = nZUORSAS100::makePlatformStatus();
  failed.setCode(-52003, "zusarn", "synchronization", 655);
  try {
    zuerr::throwIfFailed(failed);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.status()->code, -52003);
    EXPECT_EQ(payloadOf(*e.status()),
              "{\"file\":\"synchronization\",\"line\":655,\"component\":\"zusarn\"}");
  }
  // Zero and a positive code are both accepted, so a warning from a platform primitive doesn't
  // stop its set-up.
  for (int64_t code : {int64_t{0}, int64_t{4}}) {
    nZUORSAS100::tStatus fine = nZUORSAS100::makePlatformStatus();
    fine.code = code;
    EXPECT_NO_THROW(zuerr::throwIfFailed(fine)) << code;
  }
}

}  // namespace
