/*
 * Follows one payload buffer through creation, release, moves and a throw. Buffer addresses show
 * that ownership changed hands without a copy, and null pointers show that the old owner let go,
 * which is what prevents a double free.
 */
#include "status/ownedStatus.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "status/exception.h"
#include "status/tests/statusChecks.h"

namespace {

using zuerr::OwnedStatus;
using zuerr_testing::payloadOf;

// The leak checker of the sanitizer build shows a payload that is not freed.
TEST(OwnedStatus, StartsEmptyAndFreesItsPayload) {
  OwnedStatus empty;
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(empty.json, nullptr);
  EXPECT_EQ(empty.reallocate, &zuerr_defaultReallocate);

  OwnedStatus filled(-7, "{\"earlier\":true}");
  EXPECT_EQ(filled.code, -7);
  EXPECT_EQ(payloadOf(filled), "{\"earlier\":true}");

  filled.release();
  EXPECT_EQ(filled.code, 0);
  EXPECT_EQ(filled.json, nullptr);
}

TEST(OwnedStatus, MovingHandsTheBufferOverAndLeavesTheSourceEmpty) {
  OwnedStatus source(-3, "{\"a\":1}");
  const char* buffer = source.json;
  OwnedStatus moved(std::move(source));
  EXPECT_EQ(moved.json, buffer);
  EXPECT_EQ(moved.code, -3);
  EXPECT_EQ(source.json, nullptr);
  EXPECT_EQ(source.code, 0);

  // Starts with a payload of its own, so the assignment has to free one buffer before it takes the
  // other.
  OwnedStatus target(-9, "{\"replaced\":1}");
  target = std::move(moved);
  EXPECT_EQ(target.json, buffer);
  EXPECT_EQ(payloadOf(target), "{\"a\":1}");
  EXPECT_EQ(moved.json, nullptr);

  // Growing the vector relocates its elements, which can only happen by moving since copying is
  // deleted; the first payload has to survive that.
  std::vector<OwnedStatus> kept;
  kept.emplace_back(-1, "{\"first\":1}");
  kept.emplace_back(-2, "{\"second\":2}");
  kept.emplace_back(-3, "{\"third\":3}");
  EXPECT_EQ(payloadOf(kept.front()), "{\"first\":1}");
}

TEST(OwnedStatus, OnlyAnErrorIsThrownAndItsPayloadMovesIntoTheException) {
  for (int32_t code : {0, 5}) {
    SCOPED_TRACE(code);
    OwnedStatus status(code, "{\"kept\":1}");
    EXPECT_NO_THROW(status.throwIfFailed());
    EXPECT_EQ(payloadOf(status), "{\"kept\":1}");
  }
  OwnedStatus failure(-52005, "{\"failed\":1}");
  try {
    failure.throwIfFailed();
  } catch (const zuerr::Exception& error) {
    EXPECT_EQ(error.status()->code, -52005);
    EXPECT_STREQ(error.what(), "{\"failed\":1}");
    // Throwing takes the buffer but leaves the code, so the source still reports failure
    // afterwards, unlike a moved-from status, whose code is 0.
    EXPECT_EQ(failure.json, nullptr);
    EXPECT_EQ(failure.code, -52005);
    return;
  }
  FAIL() << "nothing thrown";
}

}  // namespace
