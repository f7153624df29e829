// The description reader and the UTF-8 to UTF-32 conversion behind the
// library's strings.
#include "systemDescription.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "sysapiString.h"

namespace {

using zusysapi::DescriptionResult;
using zusysapi::parseDescription;

TEST(SystemDescriptionTest, ReadsEveryServedMemberAndIgnoresTheAdaptorsOnes) {
  const DescriptionResult result = parseDescription(R"({
    "name": "bench",
    "devices": [
      {"deviceName": "Chassis", "adaptor": "libra.so", "userVisibleName": "", "secondName": "C",
       "private": false, "handledConstraints": ["x"], "terminals": [{"name": "T"}],
       "connections": [], "providedBuses": [{"type": "PXI_Star", "name": "S"}],
       "connectedBuses": [{"type": "PXI_Trig", "name": "T1"}, {"type": "PXI_Trig", "name": "T1"}]},
      {"deviceName": "Chassis", "adaptor": "other.so", "private": true}
    ]})");
  ASSERT_TRUE(result.ok) << result.error;
  ASSERT_EQ(result.devices.size(), 2u);
  const auto& first = result.devices[0];
  EXPECT_EQ(first.deviceName, "Chassis");
  EXPECT_EQ(first.adaptorLibraryPath, "libra.so");
  EXPECT_TRUE(first.hasUserVisibleName);
  EXPECT_EQ(first.userVisibleName, "");
  EXPECT_TRUE(first.hasSecondName);
  EXPECT_EQ(first.secondName, "C");
  EXPECT_FALSE(first.isPrivate);
  ASSERT_EQ(first.providedBuses.size(), 1u);
  EXPECT_EQ(first.providedBuses[0].type, "PXI_Star");
  EXPECT_EQ(first.providedBuses[0].name, "S");
  // Duplicates are the configuration's to keep; the daemon decides what they mean.
  ASSERT_EQ(first.connectedBuses.size(), 2u);
  EXPECT_EQ(first.connectedBuses[1].name, "T1");
  const auto& second = result.devices[1];
  EXPECT_FALSE(second.hasUserVisibleName);
  EXPECT_FALSE(second.hasSecondName);
  EXPECT_TRUE(second.isPrivate);
  EXPECT_TRUE(second.connectedBuses.empty());
}

TEST(SystemDescriptionTest, RefusalsNameTheOffendingMember) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"{", "description: not well-formed JSON"},
      {"[]", "description: must be an object"},
      {"{}", "description: needs \"devices\""},
      {R"({"devices": {}})", "devices: must be an array"},
      {R"({"devices": [1]})", "devices[0]: must be an object"},
      {R"({"devices": [{"adaptor": "a"}]})", "devices[0]: needs \"deviceName\""},
      {R"({"devices": [{"deviceName": "d"}]})", "devices[0]: needs \"adaptor\""},
      {R"({"devices": [{"deviceName": "d", "adaptor": ""}]})",
       "devices[0].adaptor: must not be empty"},
      {R"({"devices": [{"deviceName": "d", "adaptor": "a", "secondName": 3}]})",
       "devices[0].secondName: must be a string"},
      {R"({"devices": [{"deviceName": "d", "adaptor": "a", "userVisibleName": "x\u0000"}]})",
       "devices[0].userVisibleName: must not contain NUL"},
      {R"({"devices": [{"deviceName": "d", "adaptor": "a", "private": 1}]})",
       "devices[0].private: must be true or false"},
      {R"({"devices": [{"deviceName": "d", "adaptor": "a", "connectedBuses": {}}]})",
       "devices[0].connectedBuses: must be an array"},
      {R"({"devices": [{"deviceName": "d", "adaptor": "a", "providedBuses": [{"type": "T"}]}]})",
       "devices[0].providedBuses[0]: needs \"type\" and \"name\""},
      {R"({"devices": [{"deviceName": "d", "adaptor": "a", "providedBuses": [{"type": "T", "name": ""}]}]})",
       "devices[0].providedBuses[0].name: must not be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const DescriptionResult result = parseDescription(c.text);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, c.error);
    EXPECT_TRUE(result.devices.empty());
  }
}

TEST(SystemDescriptionTest, LoadingTellsAMissingFileFromAnUnreadableOne) {
  char pattern[] = "/tmp/zusysapi-description-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string directory = pattern;

  const DescriptionResult missing = zusysapi::loadDescription(directory + "/absent.json");
  EXPECT_TRUE(missing.ok);
  EXPECT_TRUE(missing.devices.empty());
  EXPECT_TRUE(zusysapi::loadDescription(directory + "/absent/below.json").ok);

  const DescriptionResult aDirectory = zusysapi::loadDescription(directory);
  EXPECT_FALSE(aDirectory.ok);
  EXPECT_EQ(aDirectory.error, directory + ": not a regular file");

  // A FIFO must be refused, not waited on.
  const std::string fifo = directory + "/fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(zusysapi::loadDescription(fifo).ok);

  const std::string good = directory + "/system.json";
  std::ofstream(good) << R"({"devices": [{"deviceName": "d", "adaptor": "a"}]})";
  const DescriptionResult loaded = zusysapi::loadDescription(good);
  EXPECT_TRUE(loaded.ok) << loaded.error;
  EXPECT_EQ(loaded.devices.size(), 1u);

  std::ofstream(good, std::ios::trunc) << R"({"devices": 1})";
  EXPECT_EQ(zusysapi::loadDescription(good).error, good + ": devices: must be an array");
  std::filesystem::remove_all(directory);
}

TEST(SysapiStringTest, DecodesUtf8AndReplacesEachMalformedSequence) {
  struct Case {
    const char* what;
    std::string input;
    std::u32string expected;
  };
  const Case cases[] = {
      {"ASCII", "abc", U"abc"},
      {"two to four bytes", "\xC3\x9F\xE2\x82\xAC\xF0\x9D\x84\x9E", U"\u00DF\u20AC\U0001D11E"},
      {"lone continuation", "a\x80z", U"a\uFFFDz"},
      {"overlong", "\xC0\xAF\xE0\x80\xAF", U"\uFFFD\uFFFD\uFFFD"},
      {"surrogate", "\xED\xA0\x80", U"\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", U"\uFFFD"},
      {"cut at the end", "ok\xE2\x82", U"ok\uFFFD"},
      {"cut by a new lead",
       "\xE2\x82"
       "A",
       U"\uFFFDA"},
      {"invalid lead", "\xFF\xF8", U"\uFFFD\uFFFD"},
      {"empty", "", U""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(zusysapi::decodeUtf8(c.input), c.expected);
  }
}

TEST(SysapiStringTest, TheBlockStartsFourBytesBeforeTheTextAndHoldsItsByteLength) {
  for (const std::string& text : {std::string(""), std::string("Stra\xC3\x9F"
                                                               "e")}) {
    char32_t* string = zusysapi::newSysapiString(text);
    ASSERT_NE(string, nullptr);
    const std::u32string expected = zusysapi::decodeUtf8(text);
    EXPECT_EQ(std::u32string(string), expected);
    uint32_t prefix = 0;
    std::memcpy(&prefix, reinterpret_cast<char*>(string) - 4, 4);
    EXPECT_EQ(prefix, expected.size() * sizeof(char32_t));
    std::free(reinterpret_cast<char*>(string) - 4);
  }
}

}  // namespace
