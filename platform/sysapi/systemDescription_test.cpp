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

TEST(ZusysapiDescriptionTest, ServesTheAdaptorNamesAndBusesOfEachDeviceInFileOrder) {
  const DescriptionResult result = parseDescription(R"({
    "name": "bench",
    "devices": [
      {"deviceName": "Chassis", "adaptor": "libra.so", "userVisibleName": "", "secondName": "C",
       "private": false, "handledConstraints": ["x"], "terminals": [{"name": "T"}],
       "providedBuses": [{"type": "PXI_Star", "name": "S"}],
       "connectedBuses": [{"type": "PXI_Trig", "name": "T1"}, {"type": "PXI_Trig", "name": "T1"}]},
      {"deviceName": "Slot", "adaptor": "other.so", "private": true, "terminals": []}
    ]})");
  ASSERT_TRUE(result.ok) << result.error;
  ASSERT_EQ(result.devices.size(), 2u);
  const auto& first = result.devices[0];
  EXPECT_EQ(first.deviceName, "Chassis");
  EXPECT_EQ(first.adaptorLibraryPath, "libra.so");
  // The input has an empty userVisibleName; parseDescription sets the flag from the text being
  // non-empty, so this reads as no name.
  EXPECT_FALSE(first.hasUserVisibleName);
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
  EXPECT_EQ(second.deviceName, "Slot");
  // Here the member is left out altogether, with the same outcome as an empty one.
  EXPECT_FALSE(second.hasSecondName);
  EXPECT_TRUE(second.isPrivate);
  EXPECT_TRUE(second.connectedBuses.empty());
}

TEST(ZusysapiDescriptionTest, ARefusedFileHasNoDevicesAndSaysWhy) {
  // Builds two devices and gives the buses to the second, so that a refusal has to name index 1
  // and not just the first device.
  auto withBuses = [](const char* member, uint32_t count) {
    std::string buses;
    for (uint32_t i = 0; i < count; ++i) {
      // The raw string stops inside the name, and the number and closing quote follow: a count of
      // 2 gives buses named B0 and B1, with a comma before the second only.
      buses += std::string(i ? "," : "") + R"({"type":"T","name":"B)" + std::to_string(i) + "\"}";
    }
    return std::string(R"({"devices":[{"deviceName":"A","adaptor":"a","terminals":[]},)") +
           R"({"deviceName":"D","adaptor":"a","terminals":[],")" + member + "\":[" + buses + "]}]}";
  };
  struct Case {
    std::string text;
    std::string error;  // a part of the reason
  };
  // The first four texts are refused by the simulated system's reader, whose exception
  // parseDescription turns into an error. The last two are well-formed and meet the bus limit in
  // parseDescription itself: 0x1001 is 4097, one more than the 4096 allowed.
  const Case cases[] = {
      {"{", "not well-formed JSON"},
      {R"({"devices": [{"deviceName": "d", "adaptor": "a", "terminals": [], "colour": 1}]})",
       "devices[0]: unknown member \"colour\""},
      {R"({"devices": [{"deviceName": "d", "adaptor": "a"}]})", "devices[0]"},
      {R"({"devices": [{"deviceName": "d", "adaptor": "a", "terminals": [], "secondName": 3}]})",
       "devices[0].secondName"},
      {withBuses("connectedBuses", 0x1001), "devices[1].connectedBuses: more than 4096 buses"},
      {withBuses("providedBuses", 0x1001), "devices[1].providedBuses: more than 4096 buses"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const DescriptionResult result = parseDescription(c.text);
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.error.find(c.error), std::string::npos) << result.error;
    EXPECT_TRUE(result.devices.empty());
  }
  // The last index that has an id of its own.
  const DescriptionResult atLimit = parseDescription(withBuses("providedBuses", 0x1000));
  ASSERT_TRUE(atLimit.ok) << atLimit.error;
  // 0x1000 is 4096, which passes because only a larger count is refused.
  EXPECT_EQ(atLimit.devices[1].providedBuses.size(), 0x1000u);
}

TEST(ZusysapiDescriptionTest, LoadingTellsAMissingFileFromAnUnreadableOne) {
  char pattern[] = "/tmp/zusysapi-description-XXXXXX";
  // mkdtemp writes the directory's real name over the X's, so the pattern has to be a writable
  // array and is read only afterwards.
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string directory = pattern;

  const DescriptionResult missing = zusysapi::loadDescription(directory + "/absent.json");
  EXPECT_TRUE(missing.ok);
  EXPECT_TRUE(missing.devices.empty());
  // The parent is absent as well; open answers ENOENT for this as for a missing file, and both
  // mean an empty system.
  EXPECT_TRUE(zusysapi::loadDescription(directory + "/absent/below.json").ok);

  // A directory can be opened for reading, so it is the file type check after fstat that refuses
  // it, which the exact message confirms.
  const DescriptionResult aDirectory = zusysapi::loadDescription(directory);
  EXPECT_FALSE(aDirectory.ok);
  EXPECT_EQ(aDirectory.error, directory + ": not a regular file");

  // A FIFO must be refused, not waited on.
  const std::string fifo = directory + "/fifo.json";
  // Nobody writes to this FIFO, so a blocking open for reading would never return.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(zusysapi::loadDescription(fifo).ok);

  const std::string good = directory + "/system.json";
  // The temporary stream closes at the end of the statement, so the text is in the file before it
  // is loaded.
  std::ofstream(good) << R"({"devices": [{"deviceName": "d", "adaptor": "a", "terminals": []}]})";
  const DescriptionResult loaded = zusysapi::loadDescription(good);
  EXPECT_TRUE(loaded.ok) << loaded.error;
  EXPECT_EQ(loaded.devices.size(), 1u);

  std::ofstream(good, std::ios::trunc) << R"({"devices": 1})";
  const DescriptionResult malformed = zusysapi::loadDescription(good);
  EXPECT_FALSE(malformed.ok);
  // rfind from position 0 can match only at the start: loadDescription puts the path before the
  // reason that parseDescription gave.
  EXPECT_EQ(malformed.error.rfind(good + ": ", 0), 0u) << malformed.error;
  std::filesystem::remove_all(directory);
}

TEST(ZusysapiStringTest, DecodesUtf8AndReplacesEachMalformedSequence) {
  struct Case {
    const char* what;
    std::string input;
    std::u32string expected;
  };
  // The expected counts fix how much input one U+FFFD stands for: the three bytes of the surrogate
  // and the four above U+10FFFF give one each, while the five overlong bytes give three. A
  // sequence cut by a new lead must not swallow it, so the A survives. That literal is split
  // because \x82A would be read as one hex escape.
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

TEST(ZusysapiStringTest, TheBlockStartsFourBytesBeforeTheTextAndHoldsItsByteLength) {
  // The second text is 7 bytes of UTF-8 but 6 characters, so its prefix must be 24; the empty text
  // still needs a block, with prefix 0. The literal is split to keep the e out of the hex escape.
  for (const std::string& text : {std::string(""), std::string("Stra\xC3\x9F"
                                                               "e")}) {
    char32_t* string = zusysapi::newSysapiString(text);
    ASSERT_NE(string, nullptr);
    const std::u32string expected = zusysapi::decodeUtf8(text);
    EXPECT_EQ(std::u32string(string), expected);
    uint32_t prefix = 0;
    std::memcpy(&prefix, reinterpret_cast<char*>(string) - 4, 4);
    EXPECT_EQ(prefix, expected.size() * sizeof(char32_t));
    // malloc returned the address of the prefix, so that address, not the first character's, is
    // the one to free.
    std::free(reinterpret_cast<char*>(string) - 4);
  }
}

}  // namespace
