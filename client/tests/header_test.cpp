// zusarnapi.h compiles as C++ on its own, without the library's internal
// headers, and its status record matches the library's.
#include "zusarnapi.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

extern "C" int zusarnapiFromC_showRoute(zuerr_Status* status, char** text);

namespace {

static_assert(sizeof(zuerr_Status) == 24, "the status record is 24 bytes");
static_assert(offsetof(zuerr_Status, json) == 16, "the payload pointer comes last");

bool growOrFree(zuerr_Status* status, uint32_t capacity) {
  if (capacity == 0) {
    std::free(status->json);
    status->json = nullptr;
    status->capacity = 0;
  }
  return capacity == 0;
}

TEST(PublicHeader, DeclaresACallableInterfaceForCAndCpp) {
  zuerr_Status status = {0, 0, growOrFree, nullptr};
  char* text = nullptr;
  ASSERT_EQ(zusarnapiFromC_showRoute(&status, &text), 1);
  EXPECT_STREQ(text, "[]");
  zusarnapi_destroyString(text);
  EXPECT_EQ(status.code, 0);
}

}  // namespace
