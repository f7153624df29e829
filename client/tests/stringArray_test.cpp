/*
 * Checks the layout and failure behaviour of the single memory block that holds a string array.
 * Allocators passed to buildStringArray either record the requested size or return null, so the
 * tests can compare that size with stringArrayBlockSize and provoke a failed allocation. The
 * recorded block comes from malloc and is therefore released with free.
 */
#include "stringArray.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>

namespace zusarn {
namespace client {
namespace {

size_t lastRequest = 0;
void* recordingAllocate(size_t size) {
  lastRequest = size;
  return std::malloc(size);
}
void* failingAllocate(size_t) { return nullptr; }

TEST(StringArray, BlockIsTheTableThenThePackedTexts) {
  struct Case {
    std::vector<std::string> names;
    size_t size;
  };
  // With 8-byte pointers, {"a", "bc"} needs three table entries including the closing null, 24
  // bytes, plus 2 and 3 bytes of text with their NULs: 29. An empty list still needs the closing
  // entry.
  const Case cases[] = {{{}, 8}, {{"a", "bc"}, 29}, {{"", ""}, 26}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.names));
    EXPECT_EQ(stringArrayBlockSize(c.names), c.size);
    char** block = buildStringArray(c.names, recordingAllocate);
    EXPECT_EQ(lastRequest, c.size);
    for (size_t i = 0; i < c.names.size(); ++i) EXPECT_EQ(block[i], c.names[i]);
    EXPECT_EQ(block[c.names.size()], nullptr);
    if (c.names.size() == 2 && c.names[0] == "a") {
      const char* base = reinterpret_cast<const char*>(block);
      EXPECT_EQ(block[0] - base, 24);
      EXPECT_EQ(block[1] - base, 26);
      EXPECT_EQ(std::string(base + 24, 5), std::string("a\0bc\0", 5));
    }
    std::free(block);
  }
}

TEST(StringArray, AFailedAllocationIsOutOfMemoryAndAnOverflowIsCaught) {
  EXPECT_THROW(buildStringArray({"x"}, failingAllocate), std::bad_alloc);
  const size_t most = std::numeric_limits<size_t>::max();
  // A sum that exactly reaches the maximum is still valid; one more must throw.
  EXPECT_EQ(addSizes(most - 1, 1), most);
  try {
    addSizes(most, 1);
    FAIL() << "no overflow reported";
  } catch (const std::overflow_error& error) {
    EXPECT_STREQ(error.what(), "overflow while operating on SafeInt");
  }
}

}  // namespace
}  // namespace client
}  // namespace zusarn
