/*
 * Exercises the status functions and the JSON builder against exact payload texts, capacities and
 * buffer pointers. Tests mostly start from an OwnedStatus, run a few operations, then compare code
 * and payload, and often check the buffer's shape with holdsValidBuffer. Failure paths are reached
 * by replacing status.reallocate with a local allocator that refuses, stops at a limit, claims a
 * success it did not deliver or leaves out the guard byte. Those used with an OwnedStatus still
 * honour a request of 0, which frees the buffer. The log g_requests is global and starts afresh
 * with each ClaimedStatus.
 */
#include "status/status.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "status/tests/statusChecks.h"

using zuerr::SourceLocation;
using zuerr::Status;
using zuerr::StatusJsonBuilder;
using zuerr_testing::holdsValidBuffer;
using zuerr_testing::OwnedStatus;
using zuerr_testing::payloadOf;

// Needs C linkage so that the unmangled name links; the last test takes 0 as success.
extern "C" int zuerr_statusFromC(void);

namespace {

// Differs both from "{}" and from no payload, so a test can tell a kept payload from a reset one.
constexpr char kOld[] = "{\"old\":1}";

// ---- severity ---------------------------------------------------------------

struct SeverityCase {
  // Code the status holds before the call.
  int32_t current;
  int32_t next;
  // Expected return value: whether next replaced current.
  bool set;
  int32_t result;
};

// An error is negative, a warning positive, success 0. A code is taken only if it is more severe
// in kind: 5 gives way to -1 but not to 7, and -52000 gives way to nothing, so the first error
// stays the reported one. A taken code turns an existing payload into "{}", because the old
// members described the old code; a refused one leaves the payload untouched.
TEST(StatusSeverity, FirstErrorWinsAndResetsPayload) {
  const SeverityCase cases[] = {
      {0, 0, false, 0},
      {0, 7, true, 7},
      {0, -1, true, -1},
      {5, 0, false, 5},
      {5, 7, false, 5},
      {5, -1, true, -1},
      {-52000, 0, false, -52000},
      {-52000, 7, false, -52000},
      {-52000, -89110, false, -52000},
  };
  for (const SeverityCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.current << " <- " << c.next);
    OwnedStatus withPayload(c.current, kOld);
    EXPECT_EQ(zuerr_setCode(&withPayload, c.next), c.set);
    EXPECT_EQ(withPayload.code, c.result);
    EXPECT_EQ(payloadOf(withPayload), c.set ? "{}" : kOld);
    EXPECT_TRUE(holdsValidBuffer(withPayload));

    // The same row without a buffer: the code changes by the same rule.
    OwnedStatus bare(c.current, nullptr);
    EXPECT_EQ(zuerr_setCode(&bare, c.next), c.set);
    EXPECT_EQ(bare.code, c.result);
    EXPECT_EQ(bare.json, nullptr) << "setting a code allocates nothing";
  }
}

// The initializer alone must give a usable status: no buffer, capacity 0, and an allocator already
// in place so that the first write can allocate.
TEST(StatusSeverity, DeclaredEmpty) {
  Status plain = ZUERR_STATUS_INIT;
  EXPECT_EQ(plain.code, 0);
  EXPECT_EQ(plain.capacity, 0u);
  EXPECT_EQ(plain.reallocate, zuerr_defaultReallocate);
  EXPECT_EQ(plain.json, nullptr);
}

// A null status is reported through the return value, false or null, and is not dereferenced.
TEST(StatusSeverity, NullStatusIsNeverSet) {
  EXPECT_FALSE(zuerr_setCode(nullptr, -1));
  EXPECT_EQ(zuerr_reserveJson(nullptr, 2), nullptr);
  EXPECT_EQ(zuerr_setJson(nullptr, "{}"), nullptr);
}

// ---- default allocator and growth ---------------------------------------------

TEST(StatusAllocator, RoundsToPowersOfTwoFrom512) {
  // The request counts the whole buffer including its last byte, so 512 fits exactly and 513
  // already needs 1024. Even a request of 1 yields a buffer that holds "{}".
  const struct {
    uint32_t request;
    uint32_t capacity;
  } cases[] = {{1, 512}, {4, 512}, {512, 512}, {513, 1024}, {1000, 1024}, {4097, 8192}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    OwnedStatus status;
    ASSERT_TRUE(zuerr_defaultReallocate(&status, c.request));
    EXPECT_EQ(status.capacity, c.capacity);
    EXPECT_EQ(payloadOf(status), "{}");
    EXPECT_TRUE(holdsValidBuffer(status));
  }
}

// A request from 0x80000000 upward is refused, since rounding 0xFFFFFFFF up to a power of two
// would need 33 bits. A refusal must leave text and capacity as they were, so the caller still has
// a valid payload.
TEST(StatusAllocator, KeepsTextOnGrowthAndRefusesTopBit) {
  OwnedStatus status(0, "{\"a\":\"b\"}");
  char* before = status.json;
  EXPECT_TRUE(zuerr_defaultReallocate(&status, 100)) << "below capacity: nothing to do";
  EXPECT_EQ(status.json, before);
  ASSERT_TRUE(zuerr_defaultReallocate(&status, 600));
  EXPECT_EQ(status.capacity, 1024u);
  EXPECT_EQ(payloadOf(status), "{\"a\":\"b\"}");
  EXPECT_TRUE(holdsValidBuffer(status));

  for (uint32_t request : {0x80000000u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(zuerr_defaultReallocate(&status, request));
    EXPECT_EQ(status.capacity, 1024u);
    EXPECT_EQ(payloadOf(status), "{\"a\":\"b\"}");
  }
  // Zero is the request to free: it succeeds and leads back to the state without a buffer.
  EXPECT_TRUE(zuerr_defaultReallocate(&status, 0));
  EXPECT_EQ(status.json, nullptr);
  EXPECT_EQ(status.capacity, 0u);
}

// Appends members of 23 or more characters until the text has passed two growth steps, comparing
// the whole payload after every one. A text that outgrows 512 bytes moves to 1024, then to 2048.
TEST(StatusGrowth, FirstMemberAllocates512ThenDoubles) {
  OwnedStatus status;
  char* end = zuerr_reserveJson(&status, 2);
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(status.capacity, 512u);
  EXPECT_EQ(payloadOf(status), "{}");
  // The returned position is that of the closing brace, where the first member goes.
  EXPECT_EQ(end, status.json + 1);

  std::vector<uint32_t> capacities{status.capacity};
  std::string expected = "{";
  // Goes on after 2048 is reached until the text has 1500 characters, so that writes into the
  // grown buffer are checked too.
  for (int i = 0; status.capacity < 2048 || expected.size() < 1500; ++i) {
    std::string name = "m" + std::to_string(i);
    // A new builder each time has to find the end of the existing payload again.
    StatusJsonBuilder(&status).addString(name.c_str(), "0123456789abcdef");
    // Kept without the closing brace so that the next member can be appended; the comparison adds
    // the brace.
    expected += (i ? "," : "") + ("\"" + name + "\":\"0123456789abcdef\"");
    ASSERT_EQ(payloadOf(status), expected + "}");
    ASSERT_TRUE(holdsValidBuffer(status));
    if (capacities.back() != status.capacity) capacities.push_back(status.capacity);
    // Ends the loop if the capacity never grows, so the test fails instead of hanging.
    if (i > 200) break;
  }
  EXPECT_EQ(capacities, (std::vector<uint32_t>{512, 1024, 2048}));
}

// The 700 characters do not fit into 512 bytes, so the buffer may move while the builder stands
// inside "outer". Its position has to be carried over to the new buffer: "after" must still land
// inside "outer", and "tail" behind it once end() has left the object.
TEST(StatusGrowth, RebasesAPositionInsideNestedObject) {
  OwnedStatus status;
  StatusJsonBuilder builder(&status);
  builder.beginObject("outer");
  const std::string big(700, 'x');
  builder.addStdString("big", big).addString("after", "y").end().addString("tail", "z");
  EXPECT_EQ(status.capacity, 1024u);
  EXPECT_EQ(payloadOf(status),
            "{\"outer\":{\"big\":\"" + big + "\",\"after\":\"y\"},\"tail\":\"z\"}");
  EXPECT_TRUE(holdsValidBuffer(status));
}

// A stand-in allocator that records requests and refuses them, over a small
// real buffer whose claimed capacity is larger than the memory behind it.
std::vector<uint64_t> g_requests;
// Receives the size already converted to 32 bits, so a wrapped request would be recorded as 0 or
// as a small number.
bool recordAndRefuse(Status*, uint32_t newCapacity) {
  g_requests.push_back(newCapacity);
  return false;
}

// The status points into the object's own buffer, so it must not be freed, and a copy of the
// object would still point at the original's bytes. The constructor empties g_requests, so each
// instance sees its own requests only.
struct ClaimedStatus {
  explicit ClaimedStatus(uint32_t claimedCapacity) {
    std::memset(buffer, 0, sizeof buffer);
    std::memcpy(buffer, "{}", 2);
    status.code = 0;
    status.capacity = claimedCapacity;
    status.reallocate = recordAndRefuse;
    status.json = buffer;
    g_requests.clear();
  }
  char buffer[16];
  Status status;
};

// Growing asks for twice the capacity less 2. A result that reaches the top bit has to be rejected
// before the allocator is called, and the buffer must stay in place.
TEST(StatusGrowth, HugeCapacitiesNeverWrapTo32Bits) {
  // With 32-bit arithmetic these would request 0 (freeing the buffer) or a
  // tiny size that counts as already satisfied.
  for (uint32_t claimed : {0x80000000u, 0x80000001u, 0x80000002u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(claimed);
    // Twice 0x80000001 less 2 is 0x100000000, which is 0 in 32 bits; 0x80000002 would give 2.
    ClaimedStatus s(claimed);
    EXPECT_EQ(zuerr_growStatusJson(s.buffer + 1, &s.status), nullptr);
    EXPECT_TRUE(g_requests.empty());
    EXPECT_EQ(s.status.json, s.buffer);
  }

  // Here 2 x 0x40000000 - 2 is 0x7FFFFFFE, just below the top bit, so the allocator is asked once
  // and its refusal becomes the null result.
  ClaimedStatus s(0x40000000u);
  EXPECT_EQ(zuerr_growStatusJson(s.buffer + 1, &s.status), nullptr);
  EXPECT_EQ(g_requests, (std::vector<uint64_t>{0x7FFFFFFEu})) << "2 x capacity - 2";
}

// The request is the reservation plus 2. From 0x7FFFFFFE that reaches 0x80000000, and 0xFFFFFFFE
// would wrap to 0, so both fail early; 0x7FFFFFFD gives 0x7FFFFFFF, the largest request that still
// gets through to the allocator.
TEST(StatusGrowth, OversizedReservationsFailWithoutCallingTheAllocator) {
  for (uint32_t n : {0x7FFFFFFEu, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
    SCOPED_TRACE(n);
    ClaimedStatus s(16);
    EXPECT_EQ(zuerr_reserveJson(&s.status, n), nullptr);
    EXPECT_TRUE(g_requests.empty());
  }
  ClaimedStatus s(16);
  EXPECT_EQ(zuerr_reserveJson(&s.status, 0x7FFFFFFDu), nullptr);
  EXPECT_EQ(g_requests, (std::vector<uint64_t>{0x7FFFFFFFu}));
}

TEST(StatusGrowth, GrowRejectsPositionOutsideTheBuffer) {
  OwnedStatus status(0, "{}");
  // Same text as the payload but another address: what counts is where the position points, not
  // what it points at.
  char elsewhere[4] = "{}";
  EXPECT_EQ(zuerr_growStatusJson(elsewhere, &status), nullptr);
  EXPECT_EQ(zuerr_growStatusJson(nullptr, &status), nullptr);
  EXPECT_EQ(status.capacity, 512u);
}

// Allocators that break the contract must not make a writer run past the
// buffer or loop for ever.
bool claimSuccessWithoutGrowing(Status* status, uint32_t newCapacity) {
  // Has to release with free, because the buffer below comes from calloc.
  if (newCapacity == 0) {
    std::free(status->json);
    status->json = nullptr;
    status->capacity = 0;
    return true;
  }
  // The first request gets a well-formed buffer of 32 bytes, whatever size was asked for, so that
  // writing can begin.
  if (!status->json) {
    status->json = static_cast<char*>(std::calloc(32, 1));
    std::memcpy(status->json, "{}", 2);
    status->json[31] = 'J';
    status->capacity = 32;
  }
  // Later requests change nothing and still report success; a caller notices only by looking at
  // the capacity again.
  return true;
}

// Grows to the exact size asked for, but the last byte stays 0 from calloc where the guard 'J'
// belongs.
bool growWithoutGuard(Status* status, uint32_t newCapacity) {
  if (newCapacity == 0) return claimSuccessWithoutGrowing(status, 0);
  if (newCapacity <= status->capacity && status->json) return true;
  char* buffer = static_cast<char*>(std::calloc(newCapacity, 1));
  if (status->json)
    std::strcpy(buffer, status->json);
  else
    std::memcpy(buffer, "{}", 2);
  std::free(status->json);
  status->json = buffer;
  status->capacity = newCapacity;
  return true;
}

// A return value of true is not enough: the writer has to look at the buffer it got. One allocator
// fails at the first reservation, the other only when a member needs more than its 32 bytes.
TEST(StatusGrowth, ForeignAllocatorBreakingTheContractFailsCleanly) {
  for (auto* reallocate : {claimSuccessWithoutGrowing, growWithoutGuard}) {
    OwnedStatus status;
    status.reallocate = reallocate;
    if (reallocate == growWithoutGuard) {
      EXPECT_EQ(zuerr_reserveJson(&status, 2), nullptr) << "a buffer without guard is refused";
      continue;
    }
    StatusJsonBuilder builder(&status);
    ASSERT_TRUE(builder.ok());
    // The member "a" fits into 32 bytes, the 100 characters do not. "c" would fit again but has to
    // be skipped, because the builder has already failed.
    builder.addString("a", "b").addStdString("big", std::string(100, 'x')).addString("c", "d");
    EXPECT_FALSE(builder.ok());
    EXPECT_EQ(payloadOf(status), "{\"a\":\"b\"}");
    // 40 characters cannot fit either, and a failed setJson must leave the earlier text whole.
    EXPECT_EQ(zuerr_setJson(&status, std::string(40, ' ').c_str()), nullptr);
    EXPECT_EQ(payloadOf(status), "{\"a\":\"b\"}");
  }
}

// ---- setJson, merge, copy, assign ---------------------------------------------

TEST(StatusSetJson, ReplacesTextGrowsAndKeepsCode) {
  OwnedStatus status(-3, nullptr);
  // A null text stands for the empty object.
  ASSERT_NE(zuerr_setJson(&status, nullptr), nullptr);
  EXPECT_EQ(payloadOf(status), "{}");
  EXPECT_EQ(status.capacity, 512u);

  // 510 characters, the NUL and the guard fill 512 bytes exactly; 511 need 513 and therefore 1024.
  // The text is stored without being parsed: a row of letters is no JSON.
  const std::string fits(510, 'a');
  ASSERT_NE(zuerr_setJson(&status, fits.c_str()), nullptr);
  EXPECT_EQ(status.capacity, 512u);
  const std::string grows(511, 'b');
  ASSERT_NE(zuerr_setJson(&status, grows.c_str()), nullptr);
  EXPECT_EQ(status.capacity, 1024u);
  EXPECT_EQ(payloadOf(status), grows);

  ASSERT_NE(zuerr_setJson(&status, "{\"short\":1}"), nullptr);
  EXPECT_EQ(payloadOf(status), "{\"short\":1}");
  EXPECT_TRUE(holdsValidBuffer(status)) << "the longer text's tail is cleared";
  EXPECT_EQ(status.code, -3);
}

// Source and destination overlap, so clearing or overwriting the buffer before the text has been
// read would destroy it. Starting at json + 2 moves the text two bytes to the left, and the bytes
// it leaves behind must become NUL.
TEST(StatusSetJson, AcceptsTextFromItsOwnBuffer) {
  OwnedStatus status(0, "xx{\"a\":1}");
  ASSERT_NE(zuerr_setJson(&status, status.json), nullptr);
  EXPECT_EQ(payloadOf(status), "xx{\"a\":1}");
  ASSERT_NE(zuerr_setJson(&status, status.json + 2), nullptr);
  EXPECT_EQ(payloadOf(status), "{\"a\":1}");
  EXPECT_TRUE(holdsValidBuffer(status));
}

// Acts like the default allocator and differs only in its address, which is enough to make a merge
// copy instead of move.
bool otherAllocator(Status* status, uint32_t newCapacity) {
  return zuerr_defaultReallocate(status, newCapacity);
}

// Frees, and accepts sizes the buffer already has, but refuses all growth; a status without a
// buffer therefore never gets one.
bool failingAllocator(Status* status, uint32_t newCapacity) {
  if (newCapacity == 0) return zuerr_defaultReallocate(status, 0);
  return newCapacity <= status->capacity && status->json;
}

// With equal reallocate pointers the buffer itself changes hands, shown by the same address in
// dst, and the source is left without payload. With different pointers the text is copied and the
// source keeps its own buffer, since each buffer has to go back to its own allocator.
TEST(StatusMerge, MovesWithSameAllocatorCopiesWithAnother) {
  OwnedStatus src(-7, "{\"src\":1}");
  char* srcBuffer = src.json;
  OwnedStatus dst(4, "{\"warning\":1}");
  EXPECT_TRUE(zuerr_mergeStatus(&dst, &src, nullptr));
  EXPECT_EQ(dst.code, -7);
  EXPECT_EQ(dst.json, srcBuffer);
  EXPECT_EQ(src.code, -7) << "the source keeps its code";
  EXPECT_EQ(src.json, nullptr);
  EXPECT_EQ(src.capacity, 0u);

  OwnedStatus foreign(-8, "{\"foreign\":1}");
  foreign.reallocate = otherAllocator;
  OwnedStatus target;
  bool ok = true;
  EXPECT_TRUE(zuerr_mergeStatus(&target, &foreign, &ok));
  EXPECT_TRUE(ok);
  EXPECT_EQ(payloadOf(target), "{\"foreign\":1}");
  EXPECT_NE(target.json, foreign.json);
  EXPECT_EQ(payloadOf(foreign), "{\"foreign\":1}");
}

// The destination already holds an error, so the source's payload must not be moved out before the
// severity rule has decided.
TEST(StatusMerge, NotSetLeavesBothAlone) {
  OwnedStatus src(-7, "{\"src\":1}");
  OwnedStatus dst(-1, "{\"first\":1}");
  EXPECT_FALSE(zuerr_mergeStatus(&dst, &src, nullptr));
  EXPECT_EQ(payloadOf(dst), "{\"first\":1}");
  EXPECT_EQ(payloadOf(src), "{\"src\":1}");
  // Merging a status into itself is refused by the same rule, as -7 is already an error, and must
  // not drop the payload.
  EXPECT_FALSE(zuerr_mergeStatus(&src, &src, nullptr));
  EXPECT_EQ(payloadOf(src), "{\"src\":1}");
}

// The return value says whether the code was set, ok whether the payload came along; here the
// first holds and the second does not.
TEST(StatusMerge, FailedCopyClearsOk) {
  OwnedStatus src(-7, "{\"src\":1}");
  OwnedStatus dst;
  dst.reallocate = failingAllocator;
  bool ok = true;
  EXPECT_TRUE(zuerr_mergeStatus(&dst, &src, &ok));
  EXPECT_FALSE(ok);
  EXPECT_EQ(dst.code, -7) << "the code survives without its payload";
  EXPECT_EQ(dst.json, nullptr);
}

// Copies even between equal allocators, where a merge would move, so the source stays usable.
TEST(StatusCopy, AlwaysCopiesAndKeepsBracesWithoutSource) {
  OwnedStatus src(-7, "{\"src\":1}");
  OwnedStatus dst;
  bool ok = true;
  EXPECT_TRUE(zuerr_copyStatus(&dst, &src, &ok));
  EXPECT_TRUE(ok);
  EXPECT_EQ(payloadOf(dst), "{\"src\":1}");
  EXPECT_EQ(payloadOf(src), "{\"src\":1}");
  EXPECT_NE(dst.json, src.json);

  // The source has no payload but the destination has a buffer: the old member "w" goes, and "{}"
  // remains.
  OwnedStatus bareSource(-2, nullptr);
  OwnedStatus warned(3, "{\"w\":1}");
  EXPECT_TRUE(zuerr_copyStatus(&warned, &bareSource, nullptr));
  EXPECT_EQ(warned.code, -2);
  EXPECT_EQ(payloadOf(warned), "{}");
}

// Assigning ignores the severity rule: warning 5 replaces error -1, and success then replaces the
// warning.
TEST(StatusAssign, IsUnconditional) {
  OwnedStatus dst(-1, "{\"error\":1}");
  OwnedStatus warning(5, "{\"w\":1}");
  EXPECT_TRUE(zuerr_assignStatus(&dst, &warning));
  EXPECT_EQ(dst.code, 5);
  EXPECT_EQ(payloadOf(dst), "{\"w\":1}");

  // A source without payload frees the destination's buffer, whereas a copy leaves "{}" there.
  OwnedStatus success;
  EXPECT_TRUE(zuerr_assignStatus(&dst, &success));
  EXPECT_EQ(dst.code, 0);
  EXPECT_EQ(dst.json, nullptr);
  EXPECT_EQ(dst.capacity, 0u);

  // Unlike a merge, which keeps the new code when the payload is lost, a failed assignment changes
  // no code.
  OwnedStatus refusing(-1, nullptr);
  refusing.reallocate = failingAllocator;
  EXPECT_FALSE(zuerr_assignStatus(&refusing, &warning));
  EXPECT_EQ(refusing.code, -1) << "a failed copy leaves the code";
}

// ---- reserveJson and the builder -----------------------------------------------

TEST(StatusReserve, FindsTheEndOnlyOfCompleteCompounds) {
  // The end is the index of the closing bracket: {"a":[1,2]} has 11 characters, so it is 10.
  // Cut-off text, plain strings, empty text and even a leading space give no insertion point.
  const struct {
    const char* text;
    ptrdiff_t end;  // -1: no insertion point
  } cases[] = {
      {"{}", 1},       {"{\"a\":[1,2]}", 10}, {"[1,2]", 4},     {"not json", -1},
      {"{\"a\":", -1}, {" {}", -1},           {"\"text\"", -1}, {"", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    OwnedStatus status(0, c.text);
    char* end = zuerr_reserveJson(&status, 2);
    if (c.end < 0) {
      EXPECT_EQ(end, nullptr);
    } else {
      EXPECT_EQ(end, status.json + c.end);
    }
  }
}

// "[1,2]" is refused here although zuerr_reserveJson finds its end: the builder writes named
// members, which an array cannot hold. The payload must stay exactly as it was.
TEST(StatusReserve, MembersThatCannotBeAppendedAreLostNotTheCode) {
  for (const char* text : {"not json", "[1,2]", "{\"open\":"}) {
    SCOPED_TRACE(text);
    OwnedStatus status(-5, text);
    StatusJsonBuilder builder(&status);
    builder.addString("a", "b").addSourceLocation(SourceLocation{"unit", 1, "zusarn"});
    EXPECT_FALSE(builder.ok());
    EXPECT_EQ(payloadOf(status), text);
    EXPECT_EQ(status.code, -5);
  }
}

// The error replaces warning 3 and resets the payload to "{}" first, so the unusable old text is
// gone before the location is appended.
TEST(StatusReserve, SettingACodeMakesAnyPayloadAppendableAgain) {
  OwnedStatus status(3, "not json");
  bool ok = true;
  EXPECT_TRUE(zuerr_setCodeWithLocation(&status, -5, SourceLocation{"unit", 1, "zusarn"}, &ok));
  EXPECT_TRUE(ok);
  EXPECT_EQ(payloadOf(status), "{\"file\":\"unit\",\"line\":1,\"component\":\"zusarn\"}");
}

// Covers escaping of quotes and newline, a null value written as null, a null component left out,
// and raw JSON inserted unchanged. After end() members go to the outer object again. Repeated
// names are not merged: "file" and "line" appear twice, in the order they were added.
TEST(StatusBuilder, ChainsEveryKindOfMember) {
  OwnedStatus status;
  StatusJsonBuilder(&status)
      .addString("error_constant", "zusarn::errors::kErrorInvalidTerm")
      .addSourceLocation(SourceLocation{"routeState", -12, "zusarn"})
      .addString({"quoted", "say \"hi\"\n"})
      .addStdString("std", std::string("s"))
      .addRaw("raw", "[1,{\"x\":true}]")
      .beginObject("zusarn_debug")
      .addString("msg", "m")
      .addString("none", nullptr)
      .end()
      .addSourceLocation(SourceLocation{"utils", 3, nullptr});
  EXPECT_EQ(payloadOf(status),
            "{\"error_constant\":\"zusarn::errors::kErrorInvalidTerm\",\"file\":\"routeState\","
            "\"line\":-12,\"component\":\"zusarn\",\"quoted\":\"say \\\"hi\\\"\\n\","
            "\"std\":\"s\",\"raw\":[1,{\"x\":true}],\"zusarn_debug\":{\"msg\":\"m\",\"none\":null},"
            "\"file\":\"utils\",\"line\":3}");
}

// Grows to 512 bytes and no further.
bool cappedAllocator(Status* status, uint32_t newCapacity) {
  // A request of 0 still gets through, so the buffer can be freed.
  if (newCapacity > 512) return false;
  return zuerr_defaultReallocate(status, newCapacity);
}

// The 600 characters need more than 512 bytes, so the builder loses its position. "small" would
// fit into the space left, but once a step has failed all later ones are skipped, and no part of
// the failed member may remain in the text.
TEST(StatusBuilder, FailedStepSkipsEveryLaterWrite) {
  OwnedStatus status;
  status.reallocate = cappedAllocator;
  zuerr_setCode(&status, -1);
  StatusJsonBuilder builder(&status);
  builder.addString("first", "1").addStdString("huge", std::string(600, 'h'));
  EXPECT_FALSE(builder.ok());
  builder.addString("small", "fits").beginObject("o").end();
  EXPECT_FALSE(builder.ok());
  EXPECT_EQ(payloadOf(status), "{\"first\":\"1\"}");
  EXPECT_EQ(status.code, -1);
  EXPECT_TRUE(holdsValidBuffer(status));
}

// A builder on a null status can be built and chained; its calls do nothing and ok() is false.
TEST(StatusBuilder, WithoutStatusHasNoPosition) {
  StatusJsonBuilder builder(nullptr);
  EXPECT_FALSE(builder.addString("a", "b").ok());
}

// Covers an empty status, a null component, a warning that is replaced, and an older error that
// refuses the new code and keeps its payload without a second location.
TEST(StatusLocation, AppendsLocationOnlyWhenSet) {
  const struct {
    int32_t current;
    const char* before;
    SourceLocation where;
    bool set;
    const char* after;
  } cases[] = {
      {0,
       nullptr,
       {"unit", 42, "zusarn"},
       true,
       "{\"file\":\"unit\",\"line\":42,\"component\":\"zusarn\"}"},
      {0, nullptr, {"unit", -1, nullptr}, true, "{\"file\":\"unit\",\"line\":-1}"},
      {5,
       "{\"w\":1}",
       {"unit", 7, "zusarnapi"},
       true,
       "{\"file\":\"unit\",\"line\":7,\"component\":\"zusarnapi\"}"},
      {-52000, "{\"e\":1}", {"unit", 7, "zusarn"}, false, "{\"e\":1}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after);
    OwnedStatus status(c.current, c.before);
    bool ok = true;
    EXPECT_EQ(zuerr_setCodeWithLocation(&status, -9, c.where, &ok), c.set);
    // ok reports lost members only, so it stays true when the code was refused and nothing was to
    // be written.
    EXPECT_TRUE(ok);
    EXPECT_EQ(payloadOf(status), c.after);
    EXPECT_EQ(status.code, c.set ? -9 : c.current);
  }
}

// The first allocation is refused, so the location is lost, but the code is set and the call still
// returns true.
TEST(StatusLocation, UnwritableMembersClearOk) {
  OwnedStatus status;
  status.reallocate = failingAllocator;
  bool ok = true;
  EXPECT_TRUE(zuerr_setCodeWithLocation(&status, -9, SourceLocation{"unit", 1, "zusarn"}, &ok));
  EXPECT_FALSE(ok);
  EXPECT_EQ(status.code, -9);
}

TEST(StatusLocation, MacroTakesTheBuildsComponent) {
  // The expected line is counted back from the last check, three lines below the macro. A line
  // inserted between the two needs a new offset there.
  const SourceLocation where = ZUERR_SOURCE_LOCATION("api");
  EXPECT_STREQ(where.file, "api");
  EXPECT_STREQ(where.component, ZU_COMPONENT);
  EXPECT_EQ(where.line, __LINE__ - 3);
}

// ---- translator section ---------------------------------------------------------

constexpr char kTranslator[] = "vekator_zusarn";

// Appends one element {"n":value} to ordered_data. No closing call follows, because the payload is
// complete JSON after each step.
void annotate(Status* status, const char* value) {
  StatusJsonBuilder builder = zuerr::openTranslatorOrderedData(kTranslator, status);
  // An array element has no name, hence the null. The call can move the buffer through
  // builder.grow, so its result must become the new position.
  builder.position = jsonz_beginObjectGrow(builder.position, nullptr, builder.grow);
  builder.addString("n", value);
}

// The second call has to find the section the first one wrote and go to the end of its array, not
// write another "translator" member.
TEST(StatusTranslator, SecondCallAppendsToTheSameSection) {
  OwnedStatus status(-89110, "{\"error_constant\":\"x\"}");
  annotate(&status, "1");
  annotate(&status, "2");
  EXPECT_EQ(payloadOf(status),
            "{\"error_constant\":\"x\",\"translator\":\"vekator_zusarn\",\"translator_info\":"
            "{\"is_debug\":\"0\",\"version\":1,\"ordered_data\":[{\"n\":\"1\"},{\"n\":\"2\"}]}}");
}

// Only missing parts are added. A new ordered_data brings "is_debug" and "version" along and goes
// in front of existing members, such as "own"; where the array already exists, the element goes
// behind its last one and nothing else is added.
TEST(StatusTranslator, CompletesWhateverPartOfTheSectionExists) {
  const struct {
    const char* before;
    const char* after;
  } cases[] = {
      {"{}",
       "{\"translator\":\"vekator_zusarn\",\"translator_info\":{\"is_debug\":\"0\","
       "\"version\":1,\"ordered_data\":[{\"n\":\"a\"}]}}"},
      {"{\"translator\":\"vekator_zusarn\",\"x\":1}",
       "{\"translator\":\"vekator_zusarn\",\"x\":1,\"translator_info\":{\"is_debug\":\"0\","
       "\"version\":1,\"ordered_data\":[{\"n\":\"a\"}]}}"},
      {"{\"translator\":\"vekator_zusarn\",\"translator_info\":{\"own\":2}}",
       "{\"translator\":\"vekator_zusarn\",\"translator_info\":{\"is_debug\":\"0\","
       "\"version\":1,\"ordered_data\":[{\"n\":\"a\"}],\"own\":2}}"},
      {"{\"translator\":\"vekator_zusarn\",\"translator_info\":{\"ordered_data\":[1]}}",
       "{\"translator\":\"vekator_zusarn\",\"translator_info\":{\"ordered_data\":[1,"
       "{\"n\":\"a\"}]}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    OwnedStatus status(-1, c.before);
    annotate(&status, "a");
    EXPECT_EQ(payloadOf(status), c.after);
  }
}

// The section belongs to the caller only if "translator" is exactly its name: another name, a
// longer one that merely starts the same, or a number does not count. A translator_info or
// ordered_data of the wrong type also stops it, as does a payload that is no object.
TEST(StatusTranslator, WritesNothingWhereItCannotOwnTheSection) {
  const char* cases[] = {
      "{\"translator\":\"other_translator\",\"a\":1}",
      "{\"translator\":\"vekator_zusarn_longer\"}",
      "{\"translator\":7}",
      "{\"translator\":\"vekator_zusarn\",\"translator_info\":[]}",
      "{\"translator\":\"vekator_zusarn\",\"translator_info\":{\"ordered_data\":{}}}",
      "[1,2]",
      "not json",
  };
  for (const char* before : cases) {
    SCOPED_TRACE(before);
    OwnedStatus status(-1, before);
    StatusJsonBuilder builder = zuerr::openTranslatorOrderedData(kTranslator, &status);
    EXPECT_FALSE(builder.ok());
    // Writing through the builder without a position must leave the text as it was, with no
    // half-opened section.
    builder.addString("n", "a");
    EXPECT_EQ(payloadOf(status), before);
  }
}

TEST(StatusTranslator, CustomFillRunsOnceInsideTheNewInfoObject) {
  // Static, so the lambda can count without a capture; it is set to 0 separately because it would
  // keep its value if the test ran again in the same process.
  static int calls;
  calls = 0;
  auto fill = [](StatusJsonBuilder builder) {
    ++calls;
    return builder.addString("custom", "yes");
  };
  OwnedStatus status;
  zuerr::openTranslatorSection(&status, kTranslator, fill);
  // The section exists by now, so fill is not called again. Its member stands in place of the
  // default "is_debug" and "version".
  zuerr::openTranslatorSection(&status, kTranslator, fill);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(payloadOf(status),
            "{\"translator\":\"vekator_zusarn\",\"translator_info\":{\"custom\":\"yes\","
            "\"ordered_data\":[]}}");
}

// ---- C callers ------------------------------------------------------------------

TEST(StatusFromC, HeaderAndOperationsWorkFromC) { EXPECT_EQ(zuerr_statusFromC(), 0); }

}  // namespace
