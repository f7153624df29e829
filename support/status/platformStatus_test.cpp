/*
 * Checks setCode through the record it leaves behind: which pairs of old and new code are
 * accepted, how names are cut to their fields, and what a record declared too small keeps. Marker
 * text or bytes are planted before each call, so that overwritten, cleared and untouched bytes can
 * be told apart.
 */
#include "status/platformStatus.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using nZUORSAS100::makePlatformStatus;
using nZUORSAS100::tStatus;

namespace {

TEST(PlatformStatus, SeverityRuleAsForStatus) {
  // The nine rows pair an empty, a warning and an error record with a zero, a positive and a
  // negative code.
  const struct {
    int64_t current;
    int64_t next;
    bool set;
  } cases[] = {
      {0, 0, false}, {0, 3, true},   {0, -3, true},  {2, 0, false},   {2, 3, false},
      {2, -3, true}, {-2, 0, false}, {-2, 3, false}, {-2, -3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.current << " <- " << c.next);
    tStatus status = makePlatformStatus();
    status.code = c.current;
    std::strcpy(status.file, "before");
    EXPECT_EQ(status.setCode(c.next, "zusarn", "after", 9), c.set);
    EXPECT_EQ(status.code, c.set ? c.next : c.current);
    EXPECT_STREQ(status.file, c.set ? "after" : "before");
  }
}

TEST(PlatformStatus, StoresLocationCutToItsFields) {
  const std::string head(49, 'h');
  const std::string tail(49, 't');
  // 49 + 52 + 49 = 150 characters, so the whole run of 'm' must give way to the two dots.
  const std::string longPath = head + std::string(52, 'm') + tail;
  ASSERT_EQ(longPath.size(), 150u);
  const std::string hundred(100, 'p');

  // Exactly 100 characters are stored whole. One more already drops three from the middle, since
  // 101 becomes 49 + 2 + 49.
  const struct {
    const char* component;
    std::string file;
    const char* storedComponent;
    std::string storedFile;
  } cases[] = {
      {"zusarn", "quarks/synchronization", "zusarn", "quarks/synchronization"},
      {"0123456789", hundred, "012345678", hundred},
      {"zusarnapi", longPath, "zusarnapi", head + ".." + tail},
      {nullptr, hundred + "x", "", std::string(49, 'p') + ".." + std::string(48, 'p') + "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    tStatus status = makePlatformStatus();
    // With no NUL left in either field, the comparisons below hold only if setCode terminates and
    // pads them itself.
    std::memset(status.component, '#', sizeof status.component);
    std::memset(status.file, '#', sizeof status.file);
    status.extra = 77;
    ASSERT_TRUE(status.setCode(-52003, c.component, c.file.c_str(), 655));
    EXPECT_EQ(std::string(status.component), c.storedComponent);
    EXPECT_EQ(std::string(status.file), c.storedFile);
    EXPECT_EQ(status.line, 655u);
    EXPECT_EQ(status.extra, 0u);
    for (size_t i = std::strlen(status.component); i < sizeof status.component; ++i) {
      EXPECT_EQ(status.component[i], '\0') << i;
    }
    for (size_t i = std::strlen(status.file); i < sizeof status.file; ++i) {
      EXPECT_EQ(status.file[i], '\0') << i;
    }
  }
}

TEST(PlatformStatus, ShortRecordGetsTheCodeOnly) {
  tStatus status{};
  std::memset(&status, '#', sizeof status);
  // Sixteen bytes cover just structSize and code, so everything from offset 16 on must stay as it
  // was.
  status.structSize = 16;
  status.code = 0;
  tStatus before = status;
  EXPECT_TRUE(status.setCode(-5, "zusarn", "file", 1));
  EXPECT_EQ(status.code, -5);
  EXPECT_EQ(std::memcmp(reinterpret_cast<const char*>(&status) + 16,
                        reinterpret_cast<const char*>(&before) + 16, sizeof status - 16),
            0);
}

}  // namespace
